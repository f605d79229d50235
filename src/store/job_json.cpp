#include "store/job_json.h"

#include <fmt/format.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <utility>

#include "base/format.h"

namespace tp::jobjson {

namespace {

// Reading goes straight from the text into Job records, with no document
// tree in between: a store of many jobs is hundreds of megabytes of JSON,
// and building a tree of it first costs more than the rest of opening the
// store. The rules are the system's JSON rules (base/json_reader.h): member
// names match without regard to ASCII case (an exact match wins), unknown
// members are skipped, null leaves a field as it is, and a value of the
// wrong type is an error that names the member.

// What a value in the document is read into.
enum class Slot : uint8_t {
  kSkip,      // an unknown member (objects and lists in it are skipped whole)
  kRoot,      // the document
  kStore,     // the {"next_id", "jobs"} object
  kJobs,      // "jobs": a list of jobs
  kJobItem,   // an element of "jobs"
  kJob,       // one job (a level)
  kHistory,   // a job's "history": a list of events
  kEventItem, // an element of "history"
  kEvent,     // one history entry (a level)
  kText,      // a string member
  kInt64,     // an integer member
  kInt,       // an integer member that fits 32 bits
  kTime,      // a time member (a string)
  kJobsList,     // inside "jobs" (a level, never the slot of a value)
  kHistoryList,  // inside "history" (likewise)
};

// The members of each object, in one table per object.
enum class Field : uint8_t {
  kNextId, kJobs,
  kId, kQueue, kOwner, kHost, kName, kFormat, kFamily, kBytes, kPages, kCopies, kSides, kColourMode, kState,
  kPrinter, kRemoteId, kError, kCreated, kReleased, kDone, kHistory,
  kAt, kWhat,
};

struct Member {
  std::string_view name;
  Field field;
  Slot slot;
};

constexpr std::array<Member, 2> kStoreMembers{{
    {"next_id", Field::kNextId, Slot::kInt64},
    {"jobs", Field::kJobs, Slot::kJobs},
}};

constexpr std::array<Member, 20> kJobMembers{{
    {"id", Field::kId, Slot::kInt64},
    {"queue", Field::kQueue, Slot::kText},
    {"owner", Field::kOwner, Slot::kText},
    {"host", Field::kHost, Slot::kText},
    {"name", Field::kName, Slot::kText},
    {"format", Field::kFormat, Slot::kText},
    {"family", Field::kFamily, Slot::kText},
    {"bytes", Field::kBytes, Slot::kInt64},
    {"pages", Field::kPages, Slot::kInt},
    {"copies", Field::kCopies, Slot::kInt},
    {"sides", Field::kSides, Slot::kText},
    {"colour_mode", Field::kColourMode, Slot::kText},
    {"state", Field::kState, Slot::kText},
    {"printer", Field::kPrinter, Slot::kText},
    {"remote_id", Field::kRemoteId, Slot::kInt64},
    {"error", Field::kError, Slot::kText},
    {"created", Field::kCreated, Slot::kTime},
    {"released", Field::kReleased, Slot::kTime},
    {"done", Field::kDone, Slot::kTime},
    {"history", Field::kHistory, Slot::kHistory},
}};

constexpr std::array<Member, 2> kEventMembers{{
    {"at", Field::kAt, Slot::kTime},
    {"what", Field::kWhat, Slot::kText},
}};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member a key names (its index in the table), and whether the name
// matched exactly; none for an unknown key.
template <size_t N>
std::optional<std::pair<size_t, bool>> findMember(const std::array<Member, N>& table, std::string_view key) {
  for (size_t i = 0; i < N; i++)
    if (table[i].name == key) return std::pair{i, true};
  for (size_t i = 0; i < N; i++)
    if (sameIgnoringCase(table[i].name, key)) return std::pair{i, false};
  return std::nullopt;
}

constexpr std::string_view kNotAJob = "json: a job record is not an object";

// The error every handler returns with: the reader's own message is kept
// aside and replaces the parser's.
const boost::system::error_code& stopped() {
  static const boost::system::error_code ec = boost::json::make_error_code(boost::json::error::exception);
  return ec;
}

// The SAX handler. Objects the reader knows are one level each on a small
// stack; an unknown member's value is skipped by depth.
class Handler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // rootIsJob: the document is one job record (a journal record) rather
  // than a whole store.
  Handler(bool rootIsJob, std::function<void(Job&&)> each) : rootIsJob_(rootIsJob), each_(std::move(each)) {}

  int64_t nextId = 0;
  std::optional<Error> error;
  bool sawJob = false;

  bool on_document_begin(boost::system::error_code&) {
    pending_ = Slot::kRoot;
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    const Slot s = take();
    switch (s) {
      case Slot::kSkip: skip_ = 1; return true;
      case Slot::kRoot:
        push(rootIsJob_ ? Slot::kJob : Slot::kStore);
        if (rootIsJob_) startJob();
        return true;
      case Slot::kJobItem: push(Slot::kJob); startJob(); return true;
      case Slot::kEventItem: push(Slot::kEvent); event_ = JobEvent{}; return true;
      default: return typeError(s, "object", ec);
    }
  }

  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (skip_ > 0) return --skip_, true;
    const Slot s = pop();
    if (s == Slot::kJob) {
      sawJob = true;
      each_(std::move(job_));
    } else if (s == Slot::kEvent) {
      events_.push_back(std::move(event_));
    }
    // Inside a list, the next element is read as this one was.
    if (!stack_.empty() && (top().slot == Slot::kJobsList || top().slot == Slot::kHistoryList)) pending_ = listItem();
    return true;
  }

  bool on_array_begin(boost::system::error_code& ec) {
    if (skip_ > 0) return ++skip_, true;
    const Slot s = take();
    switch (s) {
      case Slot::kSkip: skip_ = 1; return true;
      case Slot::kJobs: pushList(Slot::kJobsList); return true;
      case Slot::kHistory: events_.clear(); pushList(Slot::kHistoryList); return true;
      default: return typeError(s, "array", ec);
    }
  }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (skip_ > 0) return --skip_, true;
    if (pop() == Slot::kHistoryList) {
      // Exactly as many entries as there are: no spare capacity per job.
      job_.history.assign(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
      events_.clear();
    }
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) part_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!part_.empty()) key = part_.append(s.data(), s.size());
    pending_ = Slot::kSkip;
    Level& l = top();
    switch (l.slot) {
      case Slot::kStore: choose(l, kStoreMembers, key); break;
      case Slot::kJob: choose(l, kJobMembers, key); break;
      case Slot::kEvent: choose(l, kEventMembers, key); break;
      default: break;
    }
    part_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_ == 0) part_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    std::string_view v(s.data(), s.size());
    if (!part_.empty()) v = part_.append(s.data(), s.size());
    const Slot slot = take();
    bool ok = true;
    if (slot == Slot::kText) {
      text(field_).assign(v);
    } else if (slot == Slot::kTime) {
      auto t = parseTime(v);
      if (!t) {
        error = Error(fmt::format("json: cannot parse {} as a time into job.{}", quote(v), memberName()),
                      ErrorKind::Invalid);
        ec = stopped();
        ok = false;
      } else {
        setTime(field_, *t);
      }
    } else if (slot != Slot::kSkip) {
      ok = typeError(slot, "string", ec);
    }
    part_.clear();
    return ok;
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }

  bool on_int64(int64_t i, boost::json::string_view, boost::system::error_code& ec) { return integer(i, true, ec); }

  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    return integer(static_cast<int64_t>(u), u <= static_cast<uint64_t>(INT64_MAX), ec);
  }

  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return other("number", ec); }
  bool on_bool(bool, boost::system::error_code& ec) { return other("bool", ec); }

  bool on_null(boost::system::error_code&) {
    if (skip_ == 0) take();  // null leaves the field (or the list element) as it is
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Level {
    Slot slot;
    uint32_t exact = 0;  // members set from an exactly matching name
  };

  void push(Slot s) { stack_.push_back(Level{s}); }
  void pushList(Slot s) {
    stack_.push_back(Level{s});
    pending_ = listItem();
  }
  Slot pop() {
    Slot s = stack_.back().slot;
    stack_.pop_back();
    return s;
  }
  Level& top() { return stack_.back(); }

  // The slot of the next element of the list on top.
  Slot listItem() const { return stack_.back().slot == Slot::kJobsList ? Slot::kJobItem : Slot::kEventItem; }

  // The slot the value now arriving fills; after it, the next element of a
  // list is read the same way.
  Slot take() {
    Slot s = pending_;
    pending_ = (!stack_.empty() && (stack_.back().slot == Slot::kJobsList || stack_.back().slot == Slot::kHistoryList))
                   ? listItem()
                   : Slot::kSkip;
    return s;
  }

  template <size_t N>
  void choose(Level& l, const std::array<Member, N>& table, std::string_view key) {
    auto m = findMember(table, key);
    if (!m) return;
    const auto bit = uint32_t{1} << m->first;
    if (m->second) {
      l.exact |= bit;
    } else if (l.exact & bit) {
      return;  // an exact match was already read
    }
    field_ = table[m->first].field;
    memberName_ = table[m->first].name;
    pending_ = table[m->first].slot;
  }

  void startJob() {
    job_ = Job{};
    events_.clear();
  }

  std::string& text(Field f) {
    switch (f) {
      case Field::kQueue: return job_.queue;
      case Field::kOwner: return job_.owner;
      case Field::kHost: return job_.host;
      case Field::kName: return job_.name;
      case Field::kFormat: return job_.format;
      case Field::kFamily: return job_.family;
      case Field::kSides: return job_.sides;
      case Field::kColourMode: return job_.colourMode;
      case Field::kState: return job_.state;
      case Field::kPrinter: return job_.printer;
      case Field::kError: return job_.error;
      default: return event_.what;
    }
  }

  void setTime(Field f, Time t) {
    switch (f) {
      case Field::kCreated: job_.created = t; break;
      case Field::kReleased: job_.released = t; break;
      case Field::kDone: job_.done = t; break;
      default: event_.at = t; break;
    }
  }

  bool integer(int64_t v, bool fits, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    const Slot slot = take();
    if (slot == Slot::kSkip) return true;
    if (slot == Slot::kInt64 && fits) {
      switch (field_) {
        case Field::kNextId: nextId = v; break;
        case Field::kId: job_.id = v; break;
        case Field::kBytes: job_.bytes = v; break;
        default: job_.remoteId = v; break;
      }
      return true;
    }
    if (slot == Slot::kInt && fits && v >= INT32_MIN && v <= INT32_MAX) {
      (field_ == Field::kPages ? job_.pages : job_.copies) = static_cast<int>(v);
      return true;
    }
    return typeError(slot, "number", ec);
  }

  bool other(const char* type, boost::system::error_code& ec) {
    if (skip_ > 0) return true;
    const Slot slot = take();
    return slot == Slot::kSkip ? true : typeError(slot, type, ec);
  }

  // Where the value sits, as the messages name it.
  std::string where() const {
    if (stack_.empty()) return rootIsJob_ ? "job" : "store";
    switch (stack_.back().slot) {
      case Slot::kStore: return "store";
      case Slot::kEvent: return "job.history";
      case Slot::kJobsList: return "store";
      case Slot::kHistoryList: return "job";
      default: return "job";
    }
  }
  std::string_view memberName() const { return memberName_; }

  // "json: cannot read <type> into <where>.<member> of type <want>", or
  // "json: cannot read <type> into store" for the document itself.
  bool typeError(Slot slot, const char* got, boost::system::error_code& ec) {
    std::string msg;
    switch (slot) {
      case Slot::kRoot:
        msg = rootIsJob_ ? std::string(kNotAJob) : fmt::format("json: cannot read {} into store", got);
        break;
      case Slot::kJobs: msg = fmt::format("json: cannot read {} into store.jobs of type list", got); break;
      case Slot::kJobItem:
        msg = fmt::format("json: cannot read {} into store.jobs of type list of objects", got);
        break;
      case Slot::kHistory: msg = fmt::format("json: cannot read {} into job.history of type list", got); break;
      case Slot::kEventItem:
        msg = fmt::format("json: cannot read {} into job.history of type list of objects", got);
        break;
      default:
        msg = fmt::format("json: cannot read {} into {}.{} of type {}", got, where(), memberName_,
                          slot == Slot::kText || slot == Slot::kTime ? "string" : "integer");
        break;
    }
    error = Error(std::move(msg), ErrorKind::Invalid);
    ec = stopped();
    return false;
  }

  const bool rootIsJob_;
  const std::function<void(Job&&)> each_;
  std::vector<Level> stack_;
  Slot pending_ = Slot::kRoot;
  Field field_ = Field::kId;
  std::string_view memberName_;
  int skip_ = 0;  // depth inside a skipped value
  std::string part_;  // a key or string that arrives in pieces
  Job job_;
  JobEvent event_;
  std::vector<JobEvent> events_;  // the history being read, reused from job to job
};

// Runs the reader over a whole text.
Status read(std::string_view text, Handler& h, boost::json::basic_parser<Handler>& p) {
  boost::system::error_code ec;
  const size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (h.error) return *h.error;
  if (!ec && used != text.size()) ec = boost::json::make_error_code(boost::json::error::extra_data);
  if (ec) return Error(ec.message(), ErrorKind::Invalid);
  return {};
}

}  // namespace

Result<int64_t> readStore(std::string_view text, const std::function<void(Job&&)>& each) {
  boost::json::basic_parser<Handler> p(boost::json::parse_options{}, false, each);
  if (Status st = read(text, p.handler(), p); !st) return st.error();
  return p.handler().nextId;
}

Result<StoreData> parseStore(std::string_view text) {
  StoreData data;
  auto next = readStore(text, [&](Job&& j) { data.jobs.push_back(std::move(j)); });
  if (!next) return next.error();
  data.nextId = *next;
  return data;
}

Result<Job> parseJob(std::string_view text) {
  Job out;
  boost::json::basic_parser<Handler> p(boost::json::parse_options{}, true, [&](Job&& j) { out = std::move(j); });
  if (Status st = read(text, p.handler(), p); !st) return st.error();
  if (!p.handler().sawJob) return Error(std::string(kNotAJob), ErrorKind::Invalid);
  return out;
}

}  // namespace tp::jobjson
