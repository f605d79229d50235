// The scan receiver: the SMTP server that copiers send their scans to, and
// the scan logic behind it (admission at the greeting, recipients, and the
// delivery of each message while the copier waits for the answer).
//
// Per conversation: greeting (admission by the client's address) -> for
// each message: MAIL -> RCPT... -> DATA (delivery) -> reset -> ... -> QUIT.
// Each admission, recipient and delivery reads the configuration in force
// afresh; the listen address and the size limit are read once at start.
//
// Threads: runScanSMTP blocks until the stop signal; the sessions run on
// the engine (see smtp/server.h). Deliveries of one message run one after
// another on one worker.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/resolve.h"
#include "base/result.h"
#include "config/config.h"
#include "scan/admission.h"
#include "scan/scan.h"
#include "smtp/server.h"

namespace tp {

namespace http {
class Engine;
}

// What the receiver needs from the rest of the program, set at start-up.
struct ScanHooks {
  std::function<ConfigPtr()> cfg;  // the configuration in force
  // Mails the files of the message (given whole, as received) to a person.
  std::function<Status(const std::string& message, const UserCfg& person)> email;
  // Uploads the files to a cloud destination (the hook applies its own
  // overall time limit).
  std::function<Status(const std::vector<ScanFile>& files, const ScanDestination& dest)> cloud;
  // Looks up a printer's host name; called in the background only, never
  // while a client waits.
  PrinterAddresses::Resolver resolve = [](const std::string& host, std::stop_token stop) {
    return resolveHost(host, kPrinterLookupLimit, std::move(stop));
  };
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  // The clock of the refusal log.
  std::function<RefusalLog::Clock::time_point()> clock = RefusalLog::Clock::now;

  static constexpr auto kPrinterLookupLimit = std::chrono::seconds(2);
};

// The receiver's back-end for the SMTP server: admits printers (or the
// allowed senders) at the greeting and makes one scan session per client.
// It looks the printers' host names up in the background from its
// construction until stop() (or its end).
class ScanBackend : public smtp::Backend {
 public:
  // The background look-ups start at once and end on the stop signal or
  // stop(), whichever comes first.
  explicit ScanBackend(ScanHooks hooks, std::stop_token stop = {});
  // Refuses a client that may not send scans: 554 "not accepted from this
  // address", logged as the warning "scan refused: not a printer address"
  // at most once per address and minute. While a printer's name has not
  // been looked up yet, a client that matches nothing else is told 421
  // "printer names are being looked up; try again later" (not logged).
  // Never waits on the network.
  Result<std::shared_ptr<smtp::Session>> NewSession(const smtp::ClientInfo& client) override;
  // Ends the background look-ups.
  void stop() { printers_->stop(); }

 private:
  std::shared_ptr<const ScanHooks> hooks_;
  std::unique_ptr<PrinterAddresses> printers_;
  RefusalLog refusals_;
};

// The SMTP server's settings for the receiver from a configuration: the
// listen address, the greeting name "tarnwey-print", max_mb MiB per
// message, 20 recipients, 120 s read and write limits, 10 minutes for a
// whole conversation, 2000-character command lines, and four messages of
// the largest size held at once in all.
smtp::ServerOptions scanServerOptions(const Config& cfg);

// Runs the receiver on scan.smtp_listen of the configuration in force until
// the stop signal (then it closes with a 10 s grace) and returns success;
// a failure to listen or to accept is returned. Logs "scan receiver
// listening" with addr once it listens.
Status runScanSMTP(ScanHooks hooks, std::stop_token stop, std::shared_ptr<http::Engine> engine);

}  // namespace tp
