// Writing jobs.json. Every change rewrites the whole file, so this is the
// store's hot path: each job is encoded through a raw pointer into a buffer
// sized for it in advance, fixed text goes in whole pieces, plain ASCII
// texts are copied as they are, and only texts that need escaping go
// through the JSON writer's own escaping. The layout is exactly that of
// JsonWriter with an indent of one space (a job sits at depth 2, inside
// "jobs"); the tests hold the two to the same bytes.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "store/job_json.h"

namespace tp::jobjson {

namespace {

// How much encoded text is handed to the writer at a time.
constexpr size_t kBatch = 1 << 20;
// The encoded size of a typical job, for sizing the batch.
constexpr size_t kJobGuess = 2048;

// The most bytes JsonWriter's escaping makes of one input byte (\u003c,
// and \ufffd for each invalid UTF-8 byte).
constexpr size_t kEscapeGrowth = 6;

// Bytes a JSON string may hold as they are: printable ASCII except the
// quote, the backslash and the three characters the system always escapes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool plain(std::string_view s) {
  for (char c : s)
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  return true;
}

// "00" to "99".
constexpr std::array<char, 200> kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

inline char* put2(char* p, unsigned v) {
  std::memcpy(p, &kPairs[2 * v], 2);
  return p + 2;
}

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
struct Civil {
  int64_t y;
  unsigned m, d;
};
constexpr Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

// The longest quoted time: "2026-12-15T10:00:00.123456789Z".
constexpr size_t kMaxTime = 32;

// Formats times as formatTime does, remembering the last day's date: a
// job's times, and jobs saved one after another, mostly fall on few days.
class TimeFormatter {
 public:
  char* put(char* p, Time t) {
    if (isZero(t)) {
      constexpr std::string_view zero = "\"0001-01-01T00:00:00Z\"";
      std::memcpy(p, zero.data(), zero.size());
      return p + zero.size();
    }
    int64_t ns = t.time_since_epoch().count();
    int64_t secs = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    if (frac < 0) {
      frac += 1000000000;
      secs -= 1;
    }
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
      rem += 86400;
      days -= 1;
    }
    if (days != day_) {
      day_ = days;
      Civil c = civilFromDays(days);
      auto y = static_cast<unsigned>(c.y);  // 1677 to 2262: four digits
      char* d = date_;
      *d++ = '"';
      d = put2(d, y / 100);
      d = put2(d, y % 100);
      *d++ = '-';
      d = put2(d, c.m);
      *d++ = '-';
      d = put2(d, c.d);
      *d = 'T';
    }
    std::memcpy(p, date_, sizeof date_);
    p += sizeof date_;
    auto r = static_cast<unsigned>(rem);
    p = put2(p, r / 3600);
    *p++ = ':';
    p = put2(p, (r / 60) % 60);
    *p++ = ':';
    p = put2(p, r % 60);
    if (frac != 0) {
      *p++ = '.';
      auto f = static_cast<uint32_t>(frac);
      int digits = 9;
      while (f % 10 == 0) {
        f /= 10;
        digits--;
      }
      for (int i = digits - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + f % 10);
        f /= 10;
      }
      p += digits;
    }
    *p++ = 'Z';
    *p++ = '"';
    return p;
  }

 private:
  int64_t day_ = INT64_MIN;
  char date_[12] = {};  // "2026-12-15T with the opening quote
};

// Fixed text of a job, in order. Each piece starts with the separator of
// the member before it.
constexpr std::string_view kId = "{\n   \"id\": ";
constexpr std::string_view kQueue = ",\n   \"queue\": ";
constexpr std::string_view kOwner = ",\n   \"owner\": ";
constexpr std::string_view kHost = ",\n   \"host\": ";
constexpr std::string_view kName = ",\n   \"name\": ";
constexpr std::string_view kFormat = ",\n   \"format\": ";
constexpr std::string_view kFamily = ",\n   \"family\": ";
constexpr std::string_view kBytes = ",\n   \"bytes\": ";
constexpr std::string_view kPages = ",\n   \"pages\": ";
constexpr std::string_view kCopies = ",\n   \"copies\": ";
constexpr std::string_view kSides = ",\n   \"sides\": ";
constexpr std::string_view kColourMode = ",\n   \"colour_mode\": ";
constexpr std::string_view kState = ",\n   \"state\": ";
constexpr std::string_view kPrinter = ",\n   \"printer\": ";
constexpr std::string_view kRemoteId = ",\n   \"remote_id\": ";
constexpr std::string_view kError = ",\n   \"error\": ";
constexpr std::string_view kCreated = ",\n   \"created\": ";
constexpr std::string_view kReleased = ",\n   \"released\": ";
constexpr std::string_view kDone = ",\n   \"done\": ";
constexpr std::string_view kNoHistory = ",\n   \"history\": null\n  }";
constexpr std::string_view kHistory = ",\n   \"history\": [";
constexpr std::string_view kFirstAt = "\n    {\n     \"at\": ";
constexpr std::string_view kNextAt = ",\n    {\n     \"at\": ";
constexpr std::string_view kWhat = ",\n     \"what\": ";
constexpr std::string_view kEventEnd = "\n    }";
constexpr std::string_view kHistoryEnd = "\n   ]\n  }";

// Room for every fixed piece and number of a job, its history aside.
constexpr size_t kJobFixed = 512;
// Room for one history entry's fixed pieces and time.
constexpr size_t kEventFixed = kNextAt.size() + kMaxTime + kWhat.size() + kEventEnd.size() + 2;

size_t textRoom(std::string_view s) { return s.size() * kEscapeGrowth + 2; }

// An append-only byte buffer written through a raw pointer; room() makes
// sure the next n bytes fit. Its memory is not cleared first: every byte
// read back was written, and a snapshot's 1 MiB batch would otherwise be
// zeroed (and every page of it touched) before its first job.
class Buffer {
 public:
  explicit Buffer(size_t cap) : data_(std::make_unique_for_overwrite<char[]>(cap)), cap_(cap) {}
  char* room(size_t n) {
    if (len_ + n > cap_) {
      size_t cap = std::max(cap_ * 2, len_ + n);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      std::memcpy(bigger.get(), data_.get(), len_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    return data_.get() + len_;
  }
  void setEnd(char* p) { len_ = static_cast<size_t>(p - data_.get()); }
  void append(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    setEnd(p + s.size());
  }
  std::string_view view() const { return {data_.get(), len_}; }
  size_t size() const { return len_; }
  void clear() { len_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_;
  size_t len_ = 0;
};

class JobEncoder {
 public:
  // Appends one job to out.
  void job(Buffer& out, const Job& j) {
    size_t need = kJobFixed + textRoom(j.queue) + textRoom(j.owner) + textRoom(j.host) + textRoom(j.name) +
                  textRoom(j.format) + textRoom(j.family) + textRoom(j.sides) + textRoom(j.colourMode) +
                  textRoom(j.state) + textRoom(j.printer) + textRoom(j.error) + 3 * kMaxTime;
    for (const JobEvent& e : j.history) need += kEventFixed + textRoom(e.what);
    char* p = out.room(need);

    p = lit(p, kId);
    p = num(p, j.id);
    p = text(p, kQueue, j.queue);
    p = text(p, kOwner, j.owner);
    p = text(p, kHost, j.host);
    p = text(p, kName, j.name);
    p = text(p, kFormat, j.format);
    if (!j.family.empty()) p = text(p, kFamily, j.family);
    p = num(lit(p, kBytes), j.bytes);
    p = num(lit(p, kPages), j.pages);
    p = num(lit(p, kCopies), j.copies);
    if (!j.sides.empty()) p = text(p, kSides, j.sides);
    if (!j.colourMode.empty()) p = text(p, kColourMode, j.colourMode);
    p = text(p, kState, j.state);
    if (!j.printer.empty()) p = text(p, kPrinter, j.printer);
    if (j.remoteId != 0) p = num(lit(p, kRemoteId), j.remoteId);
    if (!j.error.empty()) p = text(p, kError, j.error);
    p = times_.put(lit(p, kCreated), j.created);
    if (j.released) p = times_.put(lit(p, kReleased), *j.released);
    if (j.done) p = times_.put(lit(p, kDone), *j.done);
    if (j.history.empty()) {
      p = lit(p, kNoHistory);
    } else {
      p = lit(p, kHistory);
      bool first = true;
      for (const JobEvent& e : j.history) {
        p = times_.put(lit(p, first ? kFirstAt : kNextAt), e.at);
        p = lit(text(p, kWhat, e.what), kEventEnd);
        first = false;
      }
      p = lit(p, kHistoryEnd);
    }
    out.setEnd(p);
  }

 private:
  static char* lit(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  static char* num(char* p, int64_t v) { return std::to_chars(p, p + 24, v).ptr; }
  char* text(char* p, std::string_view prefix, std::string_view v) {
    p = lit(p, prefix);
    if (plain(v)) {
      *p++ = '"';
      p = lit(p, v);
      *p++ = '"';
      return p;
    }
    escaped_.clear();
    JsonWriter::appendString(escaped_, v);
    return lit(p, escaped_);
  }

  TimeFormatter times_;
  std::string escaped_;
};

}  // namespace

void appendQuotedTime(std::string& out, Time t) {
  char buf[kMaxTime];
  char* end = TimeFormatter().put(buf, t);
  out.append(buf, static_cast<size_t>(end - buf));
}

void appendJob(std::string& out, const Job& j) {
  Buffer buf(4096);
  JobEncoder().job(buf, j);
  out.append(buf.view());
}

void writeStore(JsonWriter& w, const std::map<int64_t, Job>& jobs, int64_t nextId) {
  w.beginObject();
  w.field("next_id", nextId);
  w.key("jobs");
  if (jobs.empty()) {
    w.null();
  } else {
    w.beginArray();
    // Sized for the store at hand (it grows if a record needs more): a
    // small store's snapshot takes no megabyte of memory.
    Buffer buf(std::min(kBatch, jobs.size() * kJobGuess) + 64 * 1024);
    JobEncoder enc;
    // Jobs go to the writer in batches: its framing puts ",\n  " before
    // every array element it is given, so a batch of several jobs carries
    // that separator between its own jobs.
    for (const auto& [id, job] : jobs) {
      if (buf.size() > 0) buf.append(",\n  ");
      enc.job(buf, job);
      if (buf.size() >= kBatch) {
        w.raw(buf.view());
        buf.clear();
      }
    }
    if (buf.size() > 0) w.raw(buf.view());
    w.endArray();
  }
  w.endObject();
}

}  // namespace tp::jobjson
