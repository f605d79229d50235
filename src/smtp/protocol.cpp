/*
 * Turns the bytes a client sends into an ordered run of events that the caller carries out one at
 * a time. receive() fills a buffer; next() cuts it into command lines, or into message text once
 * DATA is accepted, and returns a reply, a call, a close or a request for input. A call sets
 * pending_, and complete() turns its outcome into the reply and the next state. Events that must
 * follow another wait in out_, which next() empties before it looks at state or input. Message
 * bytes are paid for from a counter shared between connections, so paths that end a transaction go
 * through dropMessage() to pay them back.
 */
#include "smtp/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/format.h"

namespace tp::smtp {

// Bytes taken from the budget at a time, so that a message does not touch
// the shared counter for every line.
constexpr uint64_t kBudgetGrain = 64 * 1024;

bool MessageBudget::take(uint64_t n) {
  uint64_t cur = held_.load();
  do {
    // The first test keeps capacity_ - n from wrapping below zero, and comparing against that
    // difference avoids an overflow in cur + n. With capacity 100, 70 held and n = 40, 70 > 60
    // refuses.
    if (n > capacity_ || cur > capacity_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n));
  return true;
}

uint64_t MessageBudget::available() const {
  // One load serves both the test and the subtraction, so a change by another thread in between
  // cannot make the result wrap. The figure may be out of date once returned; take() is what
  // decides.
  uint64_t h = held_.load();
  return h >= capacity_ ? 0 : capacity_ - h;
}

Error replyError(int code, std::string text) {
  Error e(std::move(text));
  // The code travels as a payload beside the text, where complete() finds it when it builds the
  // refusal.
  e.with(ReplyCode{code});
  return e;
}

namespace {


std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One reply line; a text from a session operation cannot break the line.
std::string replyLine(int code, std::string_view enhanced, std::string_view text) {
  std::string clean(text);
  // CR and LF are among the characters replaced, so a text of several lines stays one reply. The
  // cast matters where char is signed: bytes above 127 would otherwise be negative and count as
  // control characters.
  std::replace_if(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; },
                  ' ');
  if (enhanced.empty()) return fmt::format("{} {}\r\n", code, clean);
  return fmt::format("{} {} {}\r\n", code, enhanced, clean);
}

}  // namespace

namespace {
Event kindEvent(Event::Kind k) {
  Event e;
  e.kind = k;
  return e;
}
}  // namespace

Event replyEvent(int code, std::string_view enhanced, std::string_view text) {
  Event e;
  e.kind = Event::Reply;
  e.text = replyLine(code, enhanced, text);
  return e;
}

namespace {

// The enhanced status code (RFC 3463) added to a session operation's
// refusal, by operation and reply class; X.0.0 when none is listed.
struct EnhancedRule {
  Event::CallKind call;
  int code;
  const char* enhanced;
};
constexpr std::array<EnhancedRule, 6> kEnhanced{{
    {Event::Hello, 554, "5.7.1"},  // client not admitted
    {Event::Rcpt, 550, "5.1.1"},   // no such recipient
    {Event::Data, 554, "5.6.0"},   // no usable content
    {Event::Data, 451, "4.3.0"},   // delivery failed: try again
    {Event::Data, 552, "5.3.4"},
    {Event::Hello, 421, "4.3.0"},  // cannot tell yet: try again later
}};

std::string enhancedFor(Event::CallKind call, int code) {
  for (const auto& r : kEnhanced) {
    if (r.call == call && r.code == code) return r.enhanced;
  }
  // The class digit is the first digit of the code: a Mail refusal with 550 has no row, so 550 /
  // 100 gives "5.0.0".
  return fmt::format("{}.0.0", code / 100);
}

// The path of "FROM:<path> params" or "TO:<path> params": the text inside
// the angle brackets (or the first word when there are none), and the
// parameters after it. False when the text is not of that form.
bool parsePath(std::string_view arg, std::string_view keyword, std::string& path, std::vector<std::string>& params) {
  if (!asciiStartsWithFold(arg, keyword)) return false;
  // Spaces between the colon and the path are accepted. For "FROM:<a@b> SIZE=10", rest becomes
  // "<a@b> SIZE=10", the bracket closes at index 4, path is "a@b" and params holds "SIZE=10".
  std::string_view rest = trimSpaces(arg.substr(keyword.size()));
  if (!rest.empty() && rest.front() == '<') {
    size_t close = rest.find('>');
    if (close == std::string_view::npos) return false;
    // "<>" gives an empty path and still succeeds, since MAIL uses it for the null sender; rcpt()
    // refuses it itself.
    path = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    // Parameters must be set off by a space, so "<a@b>SIZE=10" is a syntax error.
    if (!rest.empty() && rest.front() != ' ') return false;
  } else {
    size_t sp = rest.find(' ');
    path = std::string(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
    if (path.empty()) return false;
  }
  rest = trimSpaces(rest);
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    params.emplace_back(rest.substr(0, sp));
    // Trimming on each round keeps a run of spaces from producing empty parameters.
    rest = sp == std::string_view::npos ? std::string_view() : trimSpaces(rest.substr(sp));
  }
  return true;
}

}  // namespace

constexpr std::string_view kBusyText = "too many messages in progress; try again later";

Protocol::Protocol(Limits limits, MessageBudget* budget) : lim_(std::move(limits)), budget_(budget) {}

Protocol::~Protocol() { dropMessage(); }

std::string Protocol::greeting() const { return fmt::format("220 {} ESMTP ready\r\n", lim_.hostname); }

void Protocol::receive(std::string_view bytes) {
  // Consumed bytes are only skipped by head_ while events are produced and are erased here in one
  // go, which saves moving the buffer for each line. Views from pendingInput() do not survive this
  // call.
  if (head_ > 0) {
    in_.erase(0, head_);
    head_ = 0;
  }
  in_.append(bytes);
}

// Buffered input is still worked through: next() reports Close only where it would otherwise have
// asked for input. A last line without its LF is dropped.
void Protocol::endOfInput() { inputEnded_ = true; }

// Only builds the event. pending_ is set when next() hands the call out, so a queued call does not
// block the events ahead of it.
Event Protocol::call(Event::CallKind kind, std::string argument, std::vector<std::string> params) {
  Event e;
  e.kind = Event::Call;
  e.call = kind;
  e.argument = std::move(argument);
  e.params = std::move(params);
  return e;
}

Event Protocol::next() {
  if (!out_.empty()) {
    Event e = std::move(out_.front());
    out_.pop_front();
    // A queued call becomes pending only now; without this complete() would ignore its outcome.
    if (e.kind == Event::Call) pending_ = e.call;
    return e;
  }
  if (pending_) return kindEvent(Event::Close);  // misuse: a call was not completed
  Event idle;
  idle.kind = inputEnded_ ? Event::Close : Event::NeedInput;
  // Tested after the queue, so a last reply still goes out, and before the input, so commands
  // pipelined behind QUIT are not run.
  if (state_ == State::Closed) return kindEvent(Event::Close);

  if (state_ == State::Data) {
    if (!takeData()) return idle;
    // The state may already return to Greeted because the pending Data call holds back the next
    // command until complete().
    state_ = State::Greeted;
    recipients_ = 0;
    if (messageBytes_ > lim_.maxMessageBytes || overBudget_) {
      dropMessage();
      // dropMessage() leaves messageBytes_ alone, so it still tells which limit was passed. When
      // both were, the size refusal wins, as trying again later would not help.
      out_.push_back(messageBytes_ > lim_.maxMessageBytes
                         ? replyEvent(552, "5.3.4", "message size exceeds fixed maximum message size")
                         : replyEvent(452, "4.3.1", kBusyText));
      out_.push_back(call(Event::Reset));
      return next();
    }
    Event e = call(Event::Data);
    pending_ = Event::Data;
    return e;
  }

  for (;;) {
    std::string_view pending = pendingInput();
    size_t nl = pending.find('\n');
    if (skipping_) {
      // The line's end has not arrived: everything buffered belongs to the overlong line and goes,
      // and skipping_ stays set for the next input.
      if (nl == std::string_view::npos) {
        in_.clear();
        head_ = 0;
        return idle;
      }
      head_ += nl + 1;
      skipping_ = false;
      continue;
    }
    if (nl == std::string_view::npos) {
      // With a limit of 2000, 2001 bytes without an LF may still be a full line and its CR; 2002
      // cannot be. The 500 is given once here, and the rest of the line is then skipped without a
      // further reply.
      if (pending.size() > lim_.maxLineLength + 1) {  // room for the CR
        in_.clear();
        head_ = 0;
        skipping_ = true;
        return replyEvent(500, "5.5.6", "line too long");
      }
      return idle;
    }
    std::string_view line = pending.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string copy(line);
    head_ += nl + 1;
    // Here the whole line, LF included, is already consumed, so refusing it needs no skipping.
    if (copy.size() > lim_.maxLineLength) return replyEvent(500, "5.5.6", "line too long");
    Event e = command(copy);
    if (e.kind == Event::Call) pending_ = e.call;
    return e;
  }
}

// Works through the buffer in pieces, a line or part of one, and returns false when it needs more
// input. atLineStart_ carries the position within a line from one call to the next, so the result
// does not depend on how the bytes were split between reads.
bool Protocol::takeData() {
  constexpr std::string_view kEnd = ".\r\n";
  for (;;) {
    std::string_view p = pendingInput();
    if (p.empty()) return false;
    if (atLineStart_ && p.front() == '.') {
      // "." or ".\r" alone could still become the end line, so nothing is consumed until the next
      // bytes decide.
      if (p.size() < kEnd.size() && kEnd.starts_with(p)) return false;  // the end, perhaps
      if (p.starts_with(kEnd)) {
        head_ += kEnd.size();
        return true;
      }
      head_ += 1;  // a doubled dot loses its first one
      p.remove_prefix(1);
      // Clearing this makes the next character plain text: "..\r\n" loses one dot, and the
      // remaining ".\r\n" is kept instead of ending the message.
      atLineStart_ = false;
      continue;
    }
    // Only CRLF ends a line; a CR at the end of the input waits for what
    // follows it.
    size_t crlf = p.find("\r\n");
    // For "ab\r", two bytes are taken and the CR stays. If "\n" follows, the pair is found and
    // ends the line; if "c" follows, "\rc" is text.
    size_t take = crlf != std::string_view::npos ? crlf + 2 : p.size() - (p.back() == '\r' ? 1 : 0);
    if (take == 0) return false;
    keep(p.substr(0, take));
    head_ += take;
    // After a partial line the next bytes continue it, so a dot at the start of the next read is
    // not taken for a line's first dot.
    atLineStart_ = crlf != std::string_view::npos;
  }
}

void Protocol::keep(std::string_view bytes) {
  // Counted before any limit is tested, and after dot removal, so the verdict at the end covers
  // the full text even when nothing is stored.
  messageBytes_ += bytes.size();
  if (messageBytes_ > lim_.maxMessageBytes || overBudget_) {
    // The budget share goes back at once, so other connections can use it while this client is
    // still sending.
    dropMessage();  // over a limit: keep nothing
    return;
  }
  if (!reserve(message_.size() + bytes.size())) {
    overBudget_ = true;
    dropMessage();
    return;
  }
  message_.append(bytes);
}

// taken_ may run ahead of the bytes held, so most lines cost no access to the shared counter: a
// first line of 100 bytes takes 65536, and nothing more is taken until the total passes that.
bool Protocol::reserve(uint64_t total) {
  if (!budget_ || total <= taken_) return true;
  uint64_t need = total - taken_;
  // Near the end of the budget a whole grain may not fit while the bytes at hand do, so the exact
  // need is tried second.
  for (uint64_t n : {std::max(need, kBudgetGrain), need}) {
    if (budget_->take(n)) {
      taken_ += n;
      return true;
    }
  }
  return false;
}

void Protocol::dropMessage() {
  // Swapping with an empty string lets go of the storage too; clear() would normally keep the
  // capacity, which the budget would no longer cover.
  std::string().swap(message_);
  if (budget_ && taken_ > 0) budget_->give(taken_);
  // Zeroing makes a second call harmless: the same bytes are not given back twice. The amount does
  // not depend on message_, so it is right even after takeMessage() moved the text out.
  taken_ = 0;
}

Event Protocol::command(std::string_view line) {
  // Refuses NUL, DEL and bytes outside ASCII for the whole line, so addresses beyond ASCII do not
  // reach a handler.
  if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0' || static_cast<unsigned char>(c) > 126; })) {
    return replyEvent(500, "5.5.2", "syntax error");
  }
  size_t sp = line.find(' ');
  std::string_view verb = line.substr(0, sp);
  std::string_view arg = sp == std::string_view::npos ? std::string_view() : trimSpaces(line.substr(sp + 1));

  struct Row {
    std::string_view verb;
    Event (Protocol::*fn)(std::string_view verb, std::string_view arg);
  };
  static constexpr Row kCommands[] = {
      {"HELO", &Protocol::hello}, {"EHLO", &Protocol::hello}, {"MAIL", &Protocol::mail},
      {"RCPT", &Protocol::rcpt},  {"DATA", &Protocol::data},  {"RSET", &Protocol::rset},
      {"NOOP", &Protocol::noop},  {"QUIT", &Protocol::quit},  {"VRFY", &Protocol::notAvailable},
      {"EXPN", &Protocol::notAvailable}, {"HELP", &Protocol::help},
  };
  for (const auto& row : kCommands) {
    // The verb is passed along because HELO and EHLO share a handler and must be told apart there.
    if (asciiEqualFold(verb, row.verb)) return (this->*row.fn)(verb, arg);
  }
  return replyEvent(500, "5.5.2", "command not recognized");
}

Event Protocol::hello(std::string_view verb, std::string_view arg) {
  if (arg.empty()) return replyEvent(501, "5.5.4", "domain or address required");
  extended_ = asciiEqualFold(verb, "EHLO");
  if (extended_) {
    // Prepared now but held back: on a first greeting complete() sends it only if the client is
    // admitted.
    helloReply_ = fmt::format(
        "250-{} greets you\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250 SIZE {}\r\n",
        lim_.hostname, lim_.maxMessageBytes);
  } else {
    helloReply_ = fmt::format("250 {} greets you\r\n", lim_.hostname);
  }
  // A refused client stays Fresh, so unless the refusal was 421 it may greet again and causes a
  // new Hello call.
  if (state_ == State::Fresh) return call(Event::Hello, std::string(arg));
  // A new greeting ends the transaction; the session stays.
  state_ = State::Greeted;
  recipients_ = 0;
  dropMessage();
  Event e;
  e.kind = Event::Reply;
  e.text = helloReply_;
  out_.push_back(std::move(e));
  // The Reset call is returned first and the reply waits in out_, so the client hears 250 only
  // after the caller has ended the old transaction.
  return call(Event::Reset);
}

Event Protocol::mail(std::string_view, std::string_view arg) {
  if (state_ == State::Fresh) return replyEvent(503, "5.5.1", "say HELO or EHLO first");
  if (state_ != State::Greeted) return replyEvent(503, "5.5.1", "nested MAIL command");
  std::string path;
  std::vector<std::string> params;
  if (!parsePath(arg, "FROM:", path, params)) return replyEvent(501, "5.5.4", "syntax: MAIL FROM:<address>");
  if (!params.empty() && !extended_) return replyEvent(555, "5.5.4", "parameters need EHLO");
  uint64_t declared = 0;
  for (const auto& p : params) {
    std::string_view key = std::string_view(p).substr(0, p.find('='));
    std::string_view value = p.find('=') == std::string::npos ? std::string_view() : std::string_view(p).substr(p.find('=') + 1);
    if (asciiEqualFold(key, "SIZE")) {
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      // All of the value must be digits: "12x" stops early, a number too large for 64 bits sets
      // ec, and a bare "SIZE" has an empty value. Each is answered 501.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return replyEvent(501, "5.5.4", "invalid SIZE parameter");
      }
      if (size > lim_.maxMessageBytes) {
        return replyEvent(552, "5.3.4", "message size exceeds fixed maximum message size");
      }
      declared = size;
    } else if (asciiEqualFold(key, "BODY")) {
      if (!asciiEqualFold(value, "7BIT") && !asciiEqualFold(value, "8BITMIME")) {
        return replyEvent(501, "5.5.4", "invalid BODY parameter");
      }
    } else {
      return replyEvent(555, "5.5.4", "unsupported parameter");
    }
  }
  // A declared size is taken from the budget at once: a message let in
  // can be kept whole, and one that does not fit is told before it is sent.
  if (budget_ && declared > 0) {
    if (!budget_->take(declared)) return replyEvent(452, "4.3.1", kBusyText);
    // Plain assignment is right because taken_ is zero here: MAIL is accepted only in Greeted with
    // no call pending, and the earlier transaction has been dropped by then.
    taken_ = declared;
  }
  return call(Event::Mail, std::move(path), std::move(params));
}

Event Protocol::rcpt(std::string_view, std::string_view arg) {
  if (state_ != State::Mail && state_ != State::Rcpt) return replyEvent(503, "5.5.1", "MAIL first");
  std::string path;
  std::vector<std::string> params;
  if (!parsePath(arg, "TO:", path, params) || path.empty()) return replyEvent(501, "5.5.4", "syntax: RCPT TO:<address>");
  if (!params.empty()) return replyEvent(555, "5.5.4", "unsupported parameter");
  // Counts accepted recipients, as complete() adds one only on success. At the limit the earlier
  // recipients stay valid and DATA may follow.
  if (recipients_ >= lim_.maxRecipients) return replyEvent(452, "4.5.3", "too many recipients");
  return call(Event::Rcpt, std::move(path), std::move(params));
}

Event Protocol::data(std::string_view, std::string_view arg) {
  if (!arg.empty()) return replyEvent(501, "5.5.4", "DATA takes no parameters");
  if (state_ == State::Fresh || state_ == State::Greeted) return replyEvent(503, "5.5.1", "MAIL first");
  // State Mail means the sender was accepted but no recipient has been; the first accepted one
  // moves the state to Rcpt.
  if (state_ == State::Mail) return replyEvent(554, "5.5.1", "no valid recipients");
  // From here next() hands the input to takeData() instead of cutting commands, so bytes already
  // buffered behind the DATA line count as message text.
  state_ = State::Data;
  std::string().swap(message_);
  message_.reserve(taken_);  // the declared size, when there was one
  messageBytes_ = 0;
  overBudget_ = false;
  atLineStart_ = true;
  return replyEvent(354, "", "start mail input; end with <CRLF>.<CRLF>");
}

Event Protocol::rset(std::string_view, std::string_view arg) {
  if (!arg.empty()) return replyEvent(501, "5.5.4", "RSET takes no parameters");
  // Before a greeting is admitted there is no transaction to end, so the caller gets no Reset
  // call.
  if (state_ == State::Fresh) return replyEvent(250, "2.0.0", "OK");
  state_ = State::Greeted;
  recipients_ = 0;
  dropMessage();
  out_.push_back(replyEvent(250, "2.0.0", "OK"));
  return call(Event::Reset);
}

Event Protocol::noop(std::string_view, std::string_view) { return replyEvent(250, "2.0.0", "OK"); }

Event Protocol::quit(std::string_view, std::string_view) {
  state_ = State::Closed;
  // Queued behind the 221, which is returned directly, so the client gets its answer before the
  // connection closes.
  out_.push_back(kindEvent(Event::Close));
  return replyEvent(221, "2.0.0", "bye");
}

Event Protocol::notAvailable(std::string_view, std::string_view) {
  return replyEvent(502, "5.5.1", "command not available");
}

Event Protocol::help(std::string_view, std::string_view) {
  return replyEvent(214, "2.0.0", "commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT");
}

// Puts replies at the front of out_, ahead of events already waiting. Without a pending call it
// does nothing.
void Protocol::complete(const Status& outcome) {
  if (!pending_) return;
  Event::CallKind kind = *pending_;
  pending_.reset();
  auto refusal = [&] {
    const ReplyCode* rc = outcome.error().payload<ReplyCode>();
    // An error without a code gets a fixed text; its own message is not sent to the client.
    if (!rc) return replyEvent(451, "4.3.0", "local error in processing");
    return replyEvent(rc->code, enhancedFor(kind, rc->code), outcome.error().message());
  };
  switch (kind) {
    case Event::Hello:
      if (outcome) {
        state_ = State::Greeted;
        Event e;
        e.kind = Event::Reply;
        e.text = helloReply_;
        out_.push_front(std::move(e));
      } else {
        out_.push_front(refusal());
      }
      break;
    case Event::Mail:
      if (outcome) state_ = State::Mail;
      // mail() took the declared size before the caller had agreed to the sender, so a refusal
      // must return it.
      if (!outcome) dropMessage();  // and what its declared size took
      out_.push_front(outcome ? replyEvent(250, "2.1.0", "OK") : refusal());
      break;
    case Event::Rcpt:
      if (outcome) {
        state_ = State::Rcpt;
        ++recipients_;
      }
      out_.push_front(outcome ? replyEvent(250, "2.1.5", "OK") : refusal());
      break;
    case Event::Data:
      dropMessage();  // the worker is done with it
      // The reply, then the end of the transaction.
      out_.push_front(call(Event::Reset));
      out_.push_front(outcome ? replyEvent(250, "2.0.0", "OK: message accepted") : refusal());
      break;
    case Event::Reset:
      break;  // its reply, if any, is queued already
  }
  // 421: the service closes the channel (RFC 5321, 3.8).
  if (!outcome) {
    const ReplyCode* rc = outcome.error().payload<ReplyCode>();
    // Closing takes effect after the queue is empty: next() still gives the 421 reply, and after a
    // Data call the Reset, before it reports Close.
    if (rc && rc->code == 421) state_ = State::Closed;
  }
}

}  // namespace tp::smtp
