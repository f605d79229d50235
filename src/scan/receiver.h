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

#include "base/result.h"
#include "config/config.h"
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
  HostResolver resolve = resolveHost;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

// The receiver's back-end for the SMTP server: admits printers (or the
// allowed senders) at the greeting and makes one scan session per client.
class ScanBackend : public smtp::Backend {
 public:
  explicit ScanBackend(ScanHooks hooks) : hooks_(std::make_shared<const ScanHooks>(std::move(hooks))) {}
  // Refuses a client that may not send scans: 554 "not accepted from this
  // address", logged as the warning "scan refused: not a printer address".
  Result<std::shared_ptr<smtp::Session>> NewSession(const smtp::ClientInfo& client) override;

 private:
  std::shared_ptr<const ScanHooks> hooks_;
};

// The SMTP server's settings for the receiver from a configuration: the
// listen address, the greeting name "tarnwey-print", max_mb MiB per
// message, 20 recipients, 120 s read and write limits, 2000-character
// command lines.
smtp::ServerOptions scanServerOptions(const Config& cfg);

// Runs the receiver on scan.smtp_listen of the configuration in force until
// the stop signal (then it closes with a 10 s grace) and returns success;
// a failure to listen or to accept is returned. Logs "scan receiver
// listening" with addr once it listens.
Status runScanSMTP(ScanHooks hooks, std::stop_token stop, std::shared_ptr<http::Engine> engine);

}  // namespace tp
