#include "forward/printer.h"

#include <fmt/format.h>

#include "forward/ipp_printer.h"
#include "forward/raw_printer.h"
#include "uri/uri.h"

namespace tp {

namespace {

// Stands in for a printer whose URI does not parse, so that every use
// reports why instead of the caller having to check first.
class BrokenPrinter : public Printer {
 public:
  explicit BrokenPrinter(Error why) : why_(std::move(why)) {}
  bool CanTrack() override { return false; }
  Status Cancel(std::stop_token, int) override { return why_; }
  Result<JobStateInfo> JobState(std::stop_token, int) override { return why_; }
  Result<int> Send(std::stop_token, const SendJob&) override { return why_; }

 private:
  Error why_;
};

}  // namespace

std::unique_ptr<Printer> printerForWith(const PrinterCfg& printer, const SendLimits& limits) {
  auto u = parsePrinterUri(printer.uri);
  if (!u) return std::make_unique<BrokenPrinter>(u.error().wrap(fmt::format("printer {}: ", printer.id)));
  if (u->scheme() == "socket") return std::make_unique<RawPrinter>(u->host(), *u->portOrDefault(), limits);
  auto ipp = IppPrinter::create(*u, limits);
  if (!ipp) return std::make_unique<BrokenPrinter>(ipp.error().wrap(fmt::format("printer {}: ", printer.id)));
  return std::move(ipp.value());
}

std::unique_ptr<Printer> printerFor(const PrinterCfg& printer) { return printerForWith(printer, SendLimits{}); }

}  // namespace tp
