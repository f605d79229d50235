// The SMTP conversation on arbitrary client bytes: every input ends in a
// close, the machine never holds more than a line or the message limit,
// never takes more than the message budget and gives all of it back, and
// every reply is a well-formed reply line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/protocol.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// One conversation to its close.
void converse(std::string_view in, const uint8_t* data, size_t size, tp::smtp::MessageBudget& budget) {
  tp::smtp::Limits lim;
  lim.maxMessageBytes = 512;
  lim.maxRecipients = 3;
  lim.maxLineLength = 64;
  tp::smtp::Protocol p(lim, &budget);
  size_t pos = 0;
  // The first byte picks the size of the pieces the input arrives in.
  size_t chunk = size == 0 ? 1 : 1 + data[0] % 17;
  for (int steps = 0; steps < 1000000; ++steps) {
    auto e = p.next();
    switch (e.kind) {
      case tp::smtp::Event::Reply:
        if (e.text.size() < 5 || e.text.substr(e.text.size() - 2) != "\r\n") fail("malformed reply");
        if (e.text.find_first_of("\r\n") != e.text.size() - 2 && e.text.find("250-") != 0) fail("reply split");
        break;
      case tp::smtp::Event::Call: {
        tp::Status st;
        if (e.call == tp::smtp::Event::Data) {
          std::string m = p.takeMessage();
          if (m.size() > lim.maxMessageBytes) fail("message over the limit");
          if (!m.empty() && m[0] == '\x01') st = tp::smtp::replyError(451, "try again\r\nINJECTED");
        }
        if (e.call == tp::smtp::Event::Rcpt && !e.argument.empty() && e.argument[0] == 'x') {
          st = tp::smtp::replyError(550, "unknown recipient");
        }
        p.complete(st);
        break;
      }
      case tp::smtp::Event::Close:
        return;
      case tp::smtp::Event::NeedInput:
        if (p.heldBytes() > lim.maxMessageBytes + lim.maxLineLength + 2 * chunk + 4) fail("held too much");
        if (budget.held() > budget.capacity()) fail("over the budget");
        if (pos >= size) {
          p.endOfInput();
        } else {
          size_t n = std::min(chunk, size - pos);
          p.receive(in.substr(pos, n));
          pos += n;
        }
        break;
    }
  }
  fail("the machine did not settle");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tp::smtp::MessageBudget budget(700);  // more than one message, less than two
  converse(in, data, size, budget);
  if (budget.held() != 0) fail("budget not given back");
  return 0;
}
