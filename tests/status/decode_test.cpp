// Turning the three Host Resources values into a state and reasons, and
// the status's JSON form.
#include <gtest/gtest.h>

#include "status/status.h"

namespace tp {
namespace {

using Reasons = std::vector<std::string>;

TEST(DecodeStatus, StatesAndReasonsInTableOrder) {
  struct Case {
    const char* name;
    // Values of hrDeviceStatus (2 running, 3 warning, 5 down) and hrPrinterStatus (3 idle, 4
    // printing, 5 warming up).
    long device, printer;
    // Bits count from the top of the first byte: 0x80 is low paper, 0x40 no paper, 0x04 jammed.
    // The rows give the length explicitly because a plain "\x00\x00" literal would end at its
    // first zero and become an empty string.
    std::string bits;
    const char* state;
    // The order is fixed and does not follow the bits: "\x44\x08" has no paper before jammed, yet
    // jammed is listed first.
    Reasons reasons;
  };
  const Case cases[] = {
      {"running, idle, no bits", 2, 3, std::string("\x00\x00", 2), "ready", {}},
      {"no error string at all", 2, 3, "", "ready", {}},
      {"low toner while printing", 2, 4, std::string("\x20\x00", 2), "busy", {"low-toner"}},
      {"warming up", 2, 5, std::string("\x00\x00", 2), "busy", {}},
      {"service requested, running", 2, 3, std::string("\x01\x00", 2), "warning", {"service-requested"}},
      {"service requested, down", 5, 3, std::string("\x01\x00", 2), "fault", {"service-requested"}},
      {"down without bits", 5, 3, std::string("\x00\x00", 2), "fault", {"needs-attention"}},
      {"device warning without bits", 3, 3, std::string("\x00\x00", 2), "warning", {}},
      {"jammed, no paper, output full", 2, 3, std::string("\x44\x08", 2), "fault",
       {"jammed", "no-paper", "output-full"}},
      {"a fault beats printing", 2, 4, std::string("\x08\x00", 2), "fault", {"door-open"}},
      {"every bit", 2, 3, std::string("\xff\xff", 2), "fault",
       {"jammed", "no-paper", "door-open", "no-toner", "offline", "output-full", "input-tray-missing",
        "toner-missing", "service-requested", "low-toner", "low-paper", "input-tray-empty"}},
      {"second byte warnings only", 2, 3, std::string("\x00\x04", 2), "warning", {"input-tray-empty"}},
      {"one byte ignores second-byte reasons", 2, 3, std::string("\x80", 1), "warning", {"low-paper"}},
      {"ignored bits", 2, 3, std::string("\x00\x53", 2), "ready", {}},
      {"toner missing", 1, 2, std::string("\x00\x20\x00", 3), "fault", {"toner-missing"}},
  };
  // A fixed time, which must come back unchanged as the time of the check.
  const Time at = *parseTime("2026-12-15T10:00:00Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterStatus s = decodeStatus(c.device, c.printer, c.bits, at);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.reasons, c.reasons);
    EXPECT_EQ(s.checked, at);
  }
}

// The state alone decides here, as the reasons are empty. Unknown still prints, so a printer whose
// state can't be read is not shut out.
TEST(PrinterStatus, CanPrintUnlessFaultOrOffline) {
  for (const char* state : {"ready", "busy", "warning", "unknown"})
    EXPECT_TRUE((PrinterStatus{state, {}, zeroTime()}).CanPrint()) << state;
  for (const char* state : {"fault", "offline"}) EXPECT_FALSE((PrinterStatus{state, {}, zeroTime()}).CanPrint()) << state;
}

TEST(PrinterStatus, JSONForm) {
  // An unknown status writes its reasons as null, not as an empty array, and its unset time as
  // year 1. Readers of the JSON must accept both.
  EXPECT_EQ(statusJson(unknownStatus()), R"({"state":"unknown","reasons":null,"checked":"0001-01-01T00:00:00Z"})");
  // The half second must survive as ".5", without padding zeros.
  PrinterStatus s{"fault", {"jammed", "no-paper"}, *parseTime("2026-03-05T13:07:09.5Z")};
  EXPECT_EQ(statusJson(s), R"({"state":"fault","reasons":["jammed","no-paper"],"checked":"2026-03-05T13:07:09.5Z"})");
  // The log's form differs from the JSON: blanks between reasons, no quotes, and brackets even
  // when there are none.
  EXPECT_EQ(formatReasons(s.reasons), "[jammed no-paper]");
  EXPECT_EQ(formatReasons({}), "[]");
}

}  // namespace
}  // namespace tp
