/*
 * Turns raw SNMP values into a PrinterStatus and writes statuses as JSON or log text. decodeStatus
 * walks kReasonTable once, collecting reasons and noting faults, then picks the state, the most
 * serious first.
 */
#include "status/status.h"

#include <cstdint>

namespace tp {

PrinterStatus unknownStatus(Time checked) { return PrinterStatus{"unknown", {}, checked}; }

void writeStatus(JsonWriter& w, const PrinterStatus& s) {
  w.beginObject();
  w.field("state", s.state);
  w.field("reasons", s.reasons);
  w.field("checked", formatTime(s.checked));
  w.endObject();
}

std::string statusJson(const PrinterStatus& s) {
  JsonWriter w;
  writeStatus(w, s);
  return w.take();
}

std::string formatReasons(const std::vector<std::string>& reasons) {
  std::string out = "[";
  for (size_t i = 0; i < reasons.size(); i++) {
    if (i) out += ' ';
    out += reasons[i];
  }
  return out + "]";
}

namespace {

constexpr long kDeviceWarning = 3;
constexpr long kDeviceDown = 5;
constexpr long kPrinterPrinting = 4;
constexpr long kPrinterWarmup = 5;

// Whether a reason makes the state "fault": by itself, only with the device down, or not at all.
enum class Fault { Yes, WhenDown, No };

struct ReasonBit {
  size_t byte;  // 0-based
  uint8_t bit;
  const char* reason;
  Fault fault;
};

// hrPrinterDetectedErrorState bits (RFC 3805), in the order reasons are
// reported.
constexpr ReasonBit kReasonTable[] = {
    {0, 0x04, "jammed", Fault::Yes},
    {0, 0x40, "no-paper", Fault::Yes},
    {0, 0x08, "door-open", Fault::Yes},
    {0, 0x10, "no-toner", Fault::Yes},
    {0, 0x02, "offline", Fault::Yes},
    {1, 0x08, "output-full", Fault::Yes},
    {1, 0x80, "input-tray-missing", Fault::Yes},
    {1, 0x20, "toner-missing", Fault::Yes},
    {0, 0x01, "service-requested", Fault::WhenDown},
    {0, 0x20, "low-toner", Fault::No},
    {0, 0x80, "low-paper", Fault::No},
    {1, 0x04, "input-tray-empty", Fault::No},
};

}  // namespace

PrinterStatus decodeStatus(long deviceStatus, long printerStatus, std::string_view errorBits, Time checked) {
  PrinterStatus s;
  s.checked = checked;
  bool down = deviceStatus == kDeviceDown;
  bool fault = down;
  // Table order, not bit order, decides the order of reasons: 0x60 in byte 0 gives no-paper, then
  // low-toner, and no-paper makes it a fault. With 0x21, device status 2 and printer status 3,
  // service-requested and low-toner give only "warning".
  for (const ReasonBit& r : kReasonTable) {
    // A short or empty errorBits skips the rows of its missing bytes instead of reading past the
    // end.
    if (r.byte >= errorBits.size()) continue;
    if ((static_cast<uint8_t>(errorBits[r.byte]) & r.bit) == 0) continue;
    s.reasons.emplace_back(r.reason);
    if (r.fault == Fault::Yes || (r.fault == Fault::WhenDown && down)) fault = true;
  }
  if (fault) {
    s.state = "fault";
    // Reached when the device is down and no bit of the table is set.
    if (s.reasons.empty()) s.reasons.emplace_back("needs-attention");
  } else if (printerStatus == kPrinterPrinting || printerStatus == kPrinterWarmup) {
    // Busy goes before warning, so a machine printing on low toner is "busy" and still lists
    // low-toner.
    s.state = "busy";
  } else if (!s.reasons.empty() || deviceStatus == kDeviceWarning) {
    s.state = "warning";
  } else {
    s.state = "ready";
  }
  return s;
}

}  // namespace tp
