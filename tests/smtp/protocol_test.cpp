// The SMTP conversation rules, as transcripts: what the client sends, what
// the session operations answer, and every reply and call that follows.
#include "smtp/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tp::smtp {
namespace {

// Runs the machine over the whole input, given in pieces of `chunk` bytes
// (0: at once). Returns the replies, with one "[Call arg]" line per call
// and "[close]" at a close. `answer` gives each call's outcome.
std::string converse(Protocol& p, const std::string& input, std::function<Status(const Event&, Protocol&)> answer,
                     size_t chunk = 0, bool endInput = true) {
  static const std::map<Event::CallKind, std::string> kNames = {
      {Event::Hello, "Hello"}, {Event::Mail, "Mail"}, {Event::Rcpt, "Rcpt"},
      {Event::Data, "Data"},   {Event::Reset, "Reset"}};
  std::string out;
  size_t pos = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    Event e = p.next();
    switch (e.kind) {
      case Event::Reply:
        out += e.text;
        break;
      case Event::Call:
        out += "[" + kNames.at(e.call) + (e.argument.empty() ? "" : " " + e.argument) + "]\n";
        p.complete(answer(e, p));
        break;
      case Event::Close:
        return out + "[close]\n";
      case Event::NeedInput:
        if (pos >= input.size()) {
          if (!endInput) return out;
          p.endOfInput();
          break;
        }
        size_t n = chunk == 0 ? input.size() - pos : std::min(chunk, input.size() - pos);
        p.receive(std::string_view(input).substr(pos, n));
        pos += n;
        break;
    }
  }
  ADD_FAILURE() << "the machine did not settle";
  return out;
}

Status allOk(const Event&, Protocol&) { return okStatus(); }

Limits smallLimits() {
  Limits l;
  l.hostname = "tarnwey-print";
  l.maxMessageBytes = 100;
  l.maxRecipients = 2;
  l.maxLineLength = 40;
  return l;
}

TEST(SmtpProtocol, Greeting) {
  Protocol p(smallLimits());
  EXPECT_EQ(p.greeting(), "220 tarnwey-print ESMTP ready\r\n");
}

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

class Transcript : public testing::TestWithParam<Case> {};

TEST_P(Transcript, Replies) {
  const Case& c = GetParam();
  // Given at once and byte by byte, the transcript is the same.
  for (size_t chunk : {size_t(0), size_t(1)}) {
    Protocol p(smallLimits());
    std::string got = converse(p, c.input, [](const Event& e, Protocol& pr) -> Status {
      if (e.call == Event::Rcpt && e.argument.starts_with("bad")) return replyError(550, "unknown recipient");
      if (e.call == Event::Data) {
        std::string m = pr.takeMessage();
        if (m.find("fail") != std::string::npos) return replyError(451, "could not deliver the scan; try again");
        if (m.find("oops") != std::string::npos) return Error("internal detail not for the client");
      }
      if (e.call == Event::Hello && e.argument == "stranger") return replyError(554, "not accepted from this address");
      if (e.call == Event::Hello && e.argument == "later") return replyError(421, "try again later");
      return okStatus();
    }, chunk);
    EXPECT_EQ(got, c.want) << c.name << " chunk " << chunk;
  }
}

const std::string kEhlo =
    "250-tarnwey-print greets you\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-ENHANCEDSTATUSCODES\r\n250 SIZE 100\r\n";

INSTANTIATE_TEST_SUITE_P(
    Commands, Transcript,
    testing::Values(
        Case{"a whole message, pipelined, dot-unstuffed",
             "EHLO copier\r\nMAIL FROM:<a@x> SIZE=50 BODY=8BITMIME\r\nRCPT TO:<b@x>\r\nDATA\r\n"
             "Subject: s\r\n\r\n..dot\r\n.\r\nQUIT\r\n",
             "[Hello copier]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt b@x]\n250 2.1.5 OK\r\n"
             "354 start mail input; end with <CRLF>.<CRLF>\r\n[Data]\n250 2.0.0 OK: message accepted\r\n[Reset]\n"
             "221 2.0.0 bye\r\n[close]\n"},
        Case{"HELO gets a one-line answer; parameters then need EHLO",
             "HELO copier\r\nMAIL FROM:<a@x> SIZE=5\r\nMAIL FROM:<a@x>\r\n",
             "[Hello copier]\n250 tarnwey-print greets you\r\n555 5.5.4 parameters need EHLO\r\n[Mail a@x]\n"
             "250 2.1.0 OK\r\n[close]\n"},
        Case{"a refused greeting leaves the client ungreeted",
             "EHLO stranger\r\nMAIL FROM:<a@x>\r\n",
             "[Hello stranger]\n554 5.7.1 not accepted from this address\r\n503 5.5.1 say HELO or EHLO first\r\n"
             "[close]\n"},
        Case{"commands out of order",
             "RCPT TO:<b@x>\r\nDATA\r\nEHLO c\r\nDATA\r\nMAIL FROM:<>\r\nMAIL FROM:<a@x>\r\nDATA\r\n",
             "503 5.5.1 MAIL first\r\n503 5.5.1 MAIL first\r\n[Hello c]\n" + kEhlo +
                 "503 5.5.1 MAIL first\r\n[Mail]\n250 2.1.0 OK\r\n503 5.5.1 nested MAIL command\r\n"
                 "554 5.5.1 no valid recipients\r\n[close]\n"},
        Case{"refused recipients do not count; the limit does",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<bad1@x>\r\nRCPT TO:<b1@x>\r\nRCPT TO:<b2@x>\r\nRCPT TO:<b3@x>\r\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt bad1@x]\n550 5.1.1 unknown recipient\r\n"
             "[Rcpt b1@x]\n250 2.1.5 OK\r\n[Rcpt b2@x]\n250 2.1.5 OK\r\n452 4.5.3 too many recipients\r\n[close]\n"},
        Case{"declared size over the limit, bad parameters",
             "EHLO c\r\nMAIL FROM:<a@x> SIZE=101\r\nMAIL FROM:<a@x> SIZE=x\r\nMAIL FROM:<a@x> AUTH=<>\r\n"
             "MAIL FROM:<a@x> BODY=BINARYMIME\r\nMAIL TO:<a@x>\r\nRCPT TO:<b@x>\r\n",
             "[Hello c]\n" + kEhlo +
                 "552 5.3.4 message size exceeds fixed maximum message size\r\n501 5.5.4 invalid SIZE parameter\r\n"
                 "555 5.5.4 unsupported parameter\r\n501 5.5.4 invalid BODY parameter\r\n"
                 "501 5.5.4 syntax: MAIL FROM:<address>\r\n503 5.5.1 MAIL first\r\n[close]\n"},
        Case{"a message over the limit is refused at its end and the session goes on",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n" + std::string(120, 'y') + "\r\n.\r\nNOOP\r\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt b@x]\n250 2.1.5 OK\r\n"
             "354 start mail input; end with <CRLF>.<CRLF>\r\n"
             "552 5.3.4 message size exceeds fixed maximum message size\r\n[Reset]\n250 2.0.0 OK\r\n[close]\n"},
        Case{"delivery refusals carry their codes; other errors stay inside",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\nfail\r\n.\r\n"
             "MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\noops\r\n.\r\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt b@x]\n250 2.1.5 OK\r\n"
             "354 start mail input; end with <CRLF>.<CRLF>\r\n[Data]\n"
             "451 4.3.0 could not deliver the scan; try again\r\n[Reset]\n[Mail a@x]\n250 2.1.0 OK\r\n"
             "[Rcpt b@x]\n250 2.1.5 OK\r\n354 start mail input; end with <CRLF>.<CRLF>\r\n[Data]\n"
             "451 4.3.0 local error in processing\r\n[Reset]\n[close]\n"},
        Case{"RSET, NOOP, VRFY, unknown and binary commands",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nRSET\r\nRCPT TO:<b@x>\r\nNOOP x\r\nVRFY root\r\nAUTH PLAIN\r\n"
             "STARTTLS\r\nFOO\r\n\x01\xff\r\n\r\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Reset]\n250 2.0.0 OK\r\n503 5.5.1 MAIL first\r\n"
             "250 2.0.0 OK\r\n502 5.5.1 command not available\r\n500 5.5.2 command not recognized\r\n"
             "500 5.5.2 command not recognized\r\n500 5.5.2 command not recognized\r\n500 5.5.2 syntax error\r\n"
             "500 5.5.2 command not recognized\r\n[close]\n"},
        Case{"a second greeting ends the transaction",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nHELO d\r\nRCPT TO:<b@x>\r\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Reset]\n250 tarnwey-print greets you\r\n"
             "503 5.5.1 MAIL first\r\n[close]\n"},
        Case{"an overlong line is refused and skipped to its end",
             "NOOP " + std::string(60, 'z') + "\r\nNOOP\r\n",
             "500 5.5.6 line too long\r\n250 2.0.0 OK\r\n[close]\n"},
        Case{"bare line feeds end commands, never the message",
             "EHLO c\nMAIL FROM:<a@x>\nRCPT TO:<b@x>\nDATA\nhi\n.\nQUIT\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt b@x]\n250 2.1.5 OK\r\n"
             "354 start mail input; end with <CRLF>.<CRLF>\r\n[close]\n"},
        Case{"a smuggled second message is text of the first",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\nhi\r\n\n.\nMAIL FROM:<e@x>\r\n"
             "RCPT TO:<bad@x>\r\nDATA\r\nsmuggled\r\n.\r\nQUIT\r\n",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt b@x]\n250 2.1.5 OK\r\n"
             "354 start mail input; end with <CRLF>.<CRLF>\r\n[Data]\n250 2.0.0 OK: message accepted\r\n[Reset]\n"
             "221 2.0.0 bye\r\n[close]\n"},
        Case{"a refusal with 421 closes the conversation",
             "EHLO later\r\nNOOP\r\n",
             "[Hello later]\n421 4.3.0 try again later\r\n[close]\n"},
        Case{"input ending inside a message closes without a call",
             "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\nhalf a mess",
             "[Hello c]\n" + kEhlo + "[Mail a@x]\n250 2.1.0 OK\r\n[Rcpt b@x]\n250 2.1.5 OK\r\n"
             "354 start mail input; end with <CRLF>.<CRLF>\r\n[close]\n"}),
    [](const testing::TestParamInfo<Case>& i) { return "case" + std::to_string(i.index); });

TEST(SmtpProtocol, MessageIsDotUnstuffedExactly) {
  Protocol p(smallLimits());
  std::string got;
  converse(p, "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n..a\r\n.b\r\n\r\n...\r\n.\r\n",
           [&](const Event& e, Protocol& pr) {
             if (e.call == Event::Data) got = pr.takeMessage();
             return okStatus();
           });
  EXPECT_EQ(got, ".a\r\nb\r\n\r\n..\r\n");
}

// Only CRLF "." CRLF ends a message. Whatever else a lenient relay may
// take for the end (a bare LF or CR around the dot) is text of the message,
// so the commands after it never run: one Data call, never two.
TEST(SmtpProtocol, OnlyCrLfDotCrLfEndsTheMessage) {
  const std::string tail = "MAIL FROM:<e@x>\r\nRCPT TO:<c@x>\r\nDATA\r\nb\r\n";
  struct Row {
    std::string end;   // what follows "a" in the message
    std::string kept;  // as the message keeps it
  } rows[] = {
      {"\r\n\n.\n", "\r\n\n.\n"},  // the dot follows a bare LF: not a line start
      {"\n.\n", "\n.\n"},
      {"\n.\r\n", "\n.\r\n"},
      {"\r\n.\n", "\r\n\n"},  // a line start: the dot is unstuffed, the bare LF stays
      {"\r\n.\r", "\r\n\r"},
      {"\r.\r\n", "\r.\r\n"},
      {"\r\n.\r\r\n", "\r\n\r\r\n"},
  };
  for (const Row& r : rows) {
    for (size_t chunk : {size_t(0), size_t(1)}) {
      Protocol p(smallLimits());
      std::vector<std::string> messages;
      std::string got = converse(
          p, "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\na" + r.end + tail + ".\r\nQUIT\r\n",
          [&](const Event& e, Protocol& pr) {
            if (e.call == Event::Data) messages.push_back(pr.takeMessage());
            return okStatus();
          },
          chunk);
      ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(r.end) << " chunk " << chunk;
      EXPECT_EQ(messages[0], "a" + r.kept + tail) << testing::PrintToString(r.end);
      EXPECT_EQ(got.find("[Mail e@x]"), std::string::npos);
      EXPECT_TRUE(got.ends_with("221 2.0.0 bye\r\n[close]\n")) << got;
    }
  }
}

// All connections share one budget for the messages they hold: a declared
// size is taken at MAIL, a message that does not fit is refused with 452
// and holds nothing, and every byte taken is given back when the
// transaction ends or its machine goes.
TEST(SmtpProtocol, MessagesInFlightShareOneBudget) {
  const std::string start = "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n";
  const std::string line = std::string(38, 'm') + "\r\n";  // 40 bytes
  MessageBudget budget(150);
  std::string delivered;
  auto keep = [&](const Event& e, Protocol& pr) {
    if (e.call == Event::Data) delivered = pr.takeMessage();
    return okStatus();
  };

  Protocol a(smallLimits(), &budget);
  converse(a, start + line + line, keep, 0, false);  // 80 bytes, not ended
  EXPECT_EQ(budget.held(), 80u);

  Protocol b(smallLimits(), &budget);
  // A declared size that does not fit is refused at once, without it the
  // message is refused at its end; either way b holds nothing.
  std::string got = converse(b, "EHLO c\r\nMAIL FROM:<a@x> SIZE=90\r\n", keep, 0, false);
  EXPECT_TRUE(got.ends_with("452 4.3.1 too many messages in progress; try again later\r\n")) << got;
  // A declared size that fits is taken at once, and given back with the
  // transaction.
  got = converse(b, "MAIL FROM:<a@x> SIZE=60\r\n", keep, 0, false);
  EXPECT_TRUE(got.ends_with("250 2.1.0 OK\r\n")) << got;
  EXPECT_EQ(budget.held(), 80u + 60u);
  converse(b, "RSET\r\n", keep, 0, false);
  EXPECT_EQ(budget.held(), 80u);
  converse(b, "MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n" + line, keep, 0, false);
  EXPECT_EQ(budget.held(), 80u + 40u);
  converse(b, line, keep, 0, false);  // 80 bytes do not fit the 70 left
  EXPECT_EQ(budget.held(), 80u);
  got = converse(b, ".\r\n", keep, 0, false);
  EXPECT_TRUE(got.ends_with("452 4.3.1 too many messages in progress; try again later\r\n[Reset]\n")) << got;
  EXPECT_TRUE(delivered.empty());
  EXPECT_LE(b.heldBytes(), line.size() + 3);  // at most the input last given
  EXPECT_EQ(budget.held(), 80u);

  // a ends its message: delivered whole, its bytes given back.
  converse(a, ".\r\n", keep, 0, false);
  EXPECT_EQ(delivered, line + line);
  EXPECT_EQ(budget.held(), 0u);

  // With room again, b's next message goes through.
  got = converse(b, "MAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n" + line + line + ".\r\n", keep, 0, false);
  EXPECT_TRUE(got.ends_with("250 2.0.0 OK: message accepted\r\n[Reset]\n")) << got;
  EXPECT_EQ(budget.held(), 0u);

  // A machine that goes mid-message gives its bytes back.
  {
    Protocol c(smallLimits(), &budget);
    converse(c, start + line, keep, 0, false);
    EXPECT_EQ(budget.held(), 40u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// A client that never ends its line or its message makes the machine hold
// no more than a line or the message limit.
TEST(SmtpProtocol, EndlessInputHoldsBoundedMemory) {
  Limits l = smallLimits();
  Protocol line(l);
  std::string junk(1000, 'a');
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    converse(line, junk, allOk, 0, false);
    most = std::max(most, line.heldBytes());
  }
  EXPECT_LE(most, l.maxLineLength + junk.size() + 2);

  Protocol data(l);
  converse(data, "EHLO c\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@x>\r\nDATA\r\n", allOk, 0, false);
  most = 0;
  for (int i = 0; i < 200; ++i) {
    converse(data, junk + "\r\n", allOk, 0, false);
    most = std::max(most, data.heldBytes());
  }
  EXPECT_LE(most, l.maxMessageBytes + junk.size() + 2);
}

}  // namespace
}  // namespace tp::smtp
