// The SMTP receiving conversation (RFC 5321) as a pure state machine: bytes
// in, replies and calls out. No sockets, no threads, no clock: the network
// side (smtp/server.h) feeds it what the client sent and carries out what it
// asks, which keeps every protocol rule testable as a table and fuzzable.
//
// Design note
//
//   States of a conversation:
//
//     fresh --HELO/EHLO, admitted--> greeted
//     greeted --MAIL--> mail --RCPT (accepted)--> rcpt --DATA--> data
//     data --"." line--> greeted (after the message's call and a reset)
//     any --RSET--> greeted (when greeted) ; any --QUIT--> closed
//
//   Input is a byte buffer. In command mode it is cut into lines (CRLF, a
//   bare LF is accepted too); a line longer than maxLineLength is answered
//   500 and skipped up to its end without being kept. In data mode only
//   CRLF ends a line: the message is taken line by line, dot-unstuffed, up
//   to CRLF "." CRLF and nothing else. A bare LF or CR is text of the
//   message, so "\n.\n" inside it neither ends it nor lets the bytes after
//   it run as commands (the bytes a lenient relay passes on would
//   otherwise smuggle a second message past it). Beyond maxMessageBytes
//   nothing more is kept, the rest is read and thrown away, and the message
//   is refused with 552 at its end. So a client never makes the machine
//   hold more than one line limit of command input or the message limit of
//   data.
//
//   All connections of a server share one MessageBudget. A MAIL with a
//   declared SIZE takes that much at once (refused with 452, "try again
//   later", when it does not fit), so a message let in can be kept whole
//   and one that cannot is not sent in vain; a message takes what it holds
//   beyond that as its bytes arrive. Everything goes back when the
//   transaction ends: the message's Data call complete, the message
//   refused, MAIL refused, RSET, a new greeting, or the machine gone. A
//   message that finds the budget spent keeps nothing more, is read to its
//   end and thrown away, and is refused with 452.
//
//   Pipelining (RFC 2920) falls out of this: commands are taken from the
//   buffer in order, and the caller may gather the replies until it has to
//   read again.
//
//   A call (Hello, Mail, Rcpt, Data, Reset) stops the machine until
//   complete() gives its outcome; the reply follows from it. A refusal
//   with 421 closes the conversation after its reply.
//
// Threads: one Protocol belongs to one connection; not thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tp::smtp {

// The reply a session operation asks for when it refuses: an Error with
// this payload (see replyError). Without a payload an error is answered 451
// ("local error in processing").
struct ReplyCode {
  int code = 451;
};

// An error whose reply is `code` and the error's text.
Error replyError(int code, std::string text);

struct Limits {
  std::string hostname = "tarnwey-print";
  uint64_t maxMessageBytes = 50ull << 20;
  size_t maxRecipients = 20;
  size_t maxLineLength = 2000;  // a command line, without its CRLF
};

// The bytes of messages that all connections of a server hold at once, up
// to a capacity. Thread-safe.
class MessageBudget {
 public:
  explicit MessageBudget(uint64_t capacity) : capacity_(capacity) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Takes n bytes; false (and nothing taken) when they do not fit.
  bool take(uint64_t n);
  // Gives back n bytes taken before.
  void give(uint64_t n) { held_.fetch_sub(n); }
  uint64_t held() const { return held_.load(); }
  uint64_t available() const;
  uint64_t capacity() const { return capacity_; }

 private:
  const uint64_t capacity_;
  std::atomic<uint64_t> held_{0};
};

struct Event;
// One reply as an event: "<code> <enhanced> <text>\r\n" (no enhanced code
// when it is empty); control characters in text become spaces.
Event replyEvent(int code, std::string_view enhanced, std::string_view text);

// What the machine asks of its caller next.
struct Event {
  enum Kind {
    NeedInput,  // send the gathered replies if any, then read and receive()
    Reply,      // add `text` (one or more CRLF-ended lines) to the replies
    Call,       // carry out `call` and then complete() with its outcome
    Close,      // send the gathered replies, then close the connection
  };
  // Hello: admit the client and open its session; Mail, Rcpt: the
  // envelope; Data: the message (takeMessage()); Reset: the transaction
  // ended (RSET, a new greeting, or after each message).
  enum CallKind { Hello, Mail, Rcpt, Data, Reset };

  Kind kind = NeedInput;
  std::string text;        // Reply: the reply lines
  CallKind call = Hello;   // Call
  std::string argument;    // Hello: the client's name; Mail: sender; Rcpt: recipient
  std::vector<std::string> params;  // Mail, Rcpt: ESMTP parameters as given ("SIZE=10")
};

class Protocol {
 public:
  // budget, when given, is shared with the other connections and must
  // outlive the machine.
  explicit Protocol(Limits limits, MessageBudget* budget = nullptr);
  // Gives back what the message under way took from the budget.
  ~Protocol();
  Protocol(const Protocol&) = delete;
  Protocol& operator=(const Protocol&) = delete;

  // The greeting, sent first ("220 <hostname> ESMTP ready").
  std::string greeting() const;

  // Bytes the client sent. Call only after next() asked for input.
  void receive(std::string_view bytes);
  // The input has ended (the client closed its side).
  void endOfInput();

  // The next step. A Call must be completed before next() is called again.
  Event next();
  // The outcome of the pending call. For Data, the message is passed to the
  // caller through takeMessage() before.
  void complete(const Status& outcome);

  // The message of a pending Data call (moved out; call once, before
  // complete()).
  std::string takeMessage() { return std::move(message_); }

  // Bytes held now (input waiting plus message so far), for tests of the
  // memory bound.
  size_t heldBytes() const { return in_.size() + message_.size(); }

 private:
  enum class State { Fresh, Greeted, Mail, Rcpt, Data, Closed };

  Event command(std::string_view line);
  // One per command verb (the table in command()).
  Event hello(std::string_view verb, std::string_view arg);
  Event mail(std::string_view verb, std::string_view arg);
  Event rcpt(std::string_view verb, std::string_view arg);
  Event data(std::string_view verb, std::string_view arg);
  Event rset(std::string_view verb, std::string_view arg);
  Event noop(std::string_view verb, std::string_view arg);
  Event quit(std::string_view verb, std::string_view arg);
  Event notAvailable(std::string_view verb, std::string_view arg);
  Event help(std::string_view verb, std::string_view arg);
  Event call(Event::CallKind kind, std::string argument = {}, std::vector<std::string> params = {});
  // Takes data lines from in_; true when the end line was seen.
  bool takeData();
  // Counts bytes of the message and keeps them while the size limit and
  // the budget allow.
  void keep(std::string_view bytes);
  // Makes sure total bytes of message are taken from the budget.
  bool reserve(uint64_t total);
  // Lets go of the message kept so far and of what it took.
  void dropMessage();
  std::string_view pendingInput() const { return std::string_view(in_).substr(head_); }

  Limits lim_;
  State state_ = State::Fresh;
  std::string in_;        // input; bytes before head_ are consumed
  size_t head_ = 0;
  bool skipping_ = false; // dropping the rest of an overlong line
  bool inputEnded_ = false;
  // Data mode.
  std::string message_;
  uint64_t messageBytes_ = 0;  // counted even when no longer kept
  bool atLineStart_ = true;    // after CRLF, or at the start of the message
  MessageBudget* budget_ = nullptr;
  uint64_t taken_ = 0;         // bytes taken from budget_ for this transaction
  bool overBudget_ = false;    // the budget was spent: the message is refused
  // The call in flight; events to give before reading more input.
  std::optional<Event::CallKind> pending_;
  std::deque<Event> out_;
  std::string helloReply_;  // the greeting's answer once admitted
  bool extended_ = false;   // EHLO rather than HELO
  size_t recipients_ = 0;
};

}  // namespace tp::smtp
