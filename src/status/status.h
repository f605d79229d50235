// Printer status: what the release screen, releases and moves of jobs know
// about whether a machine can print now.
//
// A PrinterStatus is a state ("ready", "busy", "warning", "fault",
// "offline", "unknown"), reason words and the time of the check. Readers
// get statuses through a StatusSource; the SNMP poller (status/poller.h) is
// the system's source, tests may supply another.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json_writer.h"

namespace tp {

struct PrinterStatus {
  std::string state;                 // "ready", "busy", "warning", "fault", "offline", "unknown"
  std::vector<std::string> reasons;  // reason words in table order; may be empty
  Time checked = zeroTime();         // when the check was made; zero when there was no usable check

  // A machine can print unless it is in "fault" or "offline" ("unknown"
  // can print).
  bool CanPrint() const { return state != "fault" && state != "offline"; }

  bool operator==(const PrinterStatus&) const = default;
};

// "unknown", no reasons, the given check time (zero time when none).
PrinterStatus unknownStatus(Time checked = zeroTime());

// Writes the status as a JSON object: state, reasons (null when empty),
// checked (RFC 3339 UTC), in that order.
void writeStatus(JsonWriter& w, const PrinterStatus& s);
// The same as compact JSON text.
std::string statusJson(const PrinterStatus& s);

// The reasons as the log writes them: [jammed no-paper], [] when none.
std::string formatReasons(const std::vector<std::string>& reasons);

// The source of printer states. Status is safe to call from any thread at
// any time and never blocks on the network.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual PrinterStatus Status(const std::string& printerID) = 0;
  // A fresh check of one printer, as a release makes before it sends; may
  // block for seconds (call it from a worker) and ends early with st. A
  // source that cannot check anew answers the last known status.
  virtual PrinterStatus refresh(const std::string& printerId, std::stop_token st) {
    (void)st;
    return Status(printerId);
  }
};

// Turns the three Host Resources values into a status.
//   deviceStatus   hrDeviceStatus: 1 unknown, 2 running, 3 warning, 4 testing, 5 down
//   printerStatus  hrPrinterStatus: 1 other, 2 unknown, 3 idle, 4 printing, 5 warmup
//   errorBits      hrPrinterDetectedErrorState octets; byte 1 bit 0x80 is
//                  the first bit; a missing byte adds no reason
// Reasons come in this order (a * marks a fault):
//   jammed*, no-paper*, door-open*, no-toner*, offline*, output-full*,
//   input-tray-missing*, toner-missing*, service-requested (a fault only
//   when the device is down), low-toner, low-paper, input-tray-empty.
// State: "fault" (a fault reason, or the device down; reasons
// ["needs-attention"] when there are none), else "busy" (printing or
// warming up), else "warning" (any reason, or device warning), else
// "ready". checked is the time given.
PrinterStatus decodeStatus(long deviceStatus, long printerStatus, std::string_view errorBits, Time checked);

}  // namespace tp
