/*
 * Runs an SMTP server whose sessions turn accepted recipients into delivery targets and pass a
 * message's files to a folder, a cloud hook or an e-mail hook. runScanSMTP builds the ScanBackend
 * and blocks in the server; NewSession makes a ScanSession, Rcpt collects targets, Data serves
 * them in turn and Reset drops them. Sessions share one constant ScanHooks with the backend;
 * admission and Rcpt fetch the configuration through it.
 */
#include "scan/receiver.h"

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(10);

// One client conversation: the accepted recipients of the message under
// way. Its calls never overlap (the SMTP server's promise).
class ScanSession : public smtp::Session {
 public:
  ScanSession(std::shared_ptr<const ScanHooks> hooks, std::string from)
      : hooksPtr_(std::move(hooks)), hooks_(*hooksPtr_), from_(std::move(from)) {}

  Status Mail(const std::string&, const std::vector<std::string>&) override { return okStatus(); }

  Status Rcpt(const std::string& to) override {
    // The target holds copies of the configuration's entries, so it stays usable in Data even if
    // another configuration comes into force in between.
    auto t = scanTargetFor(*hooks_.cfg(), to);
    if (!t) return smtp::replyError(550, t.error().message());
    to_.push_back(std::move(t.value()));
    return okStatus();
  }

  Status Data(std::string message) override;

  // Data leaves to_ filled, so this call is what keeps one message's recipients out of the next.
  void Reset() override { to_.clear(); }
  void Logout() override {}

 private:
  Status deliver(const ScanTarget& t, const std::string& message, const std::vector<ScanFile>& files,
                 std::time_t now);

  std::shared_ptr<const ScanHooks> hooksPtr_;  // shared with the backend
  // Bound to *hooksPtr_, so it must stay declared after it: members are initialised in declaration
  // order.
  const ScanHooks& hooks_;
  std::string from_;
  std::vector<ScanTarget> to_;
};

Status ScanSession::deliver(const ScanTarget& t, const std::string& message, const std::vector<ScanFile>& files,
                            std::time_t now) {
  if (t.folder) {
    if (auto st = saveScans(t.folder->path, files, now); !st) return st;
    log::info("scan saved", {{"folder", t.folder->name}, {"files", files.size()}, {"from", from_}});
    return okStatus();
  }
  if (t.cloud) {
    if (!hooks_.cloud) return Error("cloud scan destinations are not available");
    return hooks_.cloud(files, *t.cloud);
  }
  // Neither folder nor cloud is set here, so t.user must be; it is dereferenced below without a
  // check.
  if (!hooks_.email) return Error("no email relay configured");
  if (auto st = hooks_.email(message, *t.user); !st) return st;
  log::info("scan emailed", {{"user", t.user->username}, {"from", from_}});
  return okStatus();
}

Status ScanSession::Data(std::string message) {
  if (to_.empty()) return smtp::replyError(554, "no recipients");
  auto files = scanAttachments(message);
  // A message that cannot be parsed gets the same permanent 554 as one without files, since
  // sending it again would not help.
  if (!files || files->empty()) return smtp::replyError(554, "no scanned file found");
  // Read once, so that the copies in several folders carry the same time stamp.
  std::time_t now = hooks_.now();
  bool failed = false;
  for (const ScanTarget& t : to_) {
    Status st = deliver(t, message, *files, now);
    metrics::scanDelivered(t.folder  ? metrics::ScanKind::Folder
                           : t.cloud ? metrics::ScanKind::Cloud
                                     : metrics::ScanKind::Email,
                           st.ok());
    if (!st) {
      // Only the first failure is logged, but the metric above counts each one. The loop goes on:
      // if the second of three recipients fails, the third is still served and the whole message
      // is answered 451.
      if (!failed) log::warn("scan delivery failed", {log::Attr(st.error())});
      failed = true;
    }
  }
  if (failed) return smtp::replyError(451, "could not deliver the scan; try again");
  return okStatus();
}

}  // namespace

// hooks_ is initialised first because printers_ and refusals_ read from it; the parameter has been
// moved from by then.
ScanBackend::ScanBackend(ScanHooks hooks, std::stop_token stop)
    : hooks_(std::make_shared<const ScanHooks>(std::move(hooks))),
      printers_(std::make_unique<PrinterAddresses>(hooks_->cfg, hooks_->resolve)),
      refusals_(hooks_->clock) {
  printers_->start(std::move(stop));
}

Result<std::shared_ptr<smtp::Session>> ScanBackend::NewSession(const smtp::ClientInfo& client) {
  auto known = [this](const std::string& host) { return printers_->known(host); };
  switch (scanAdmission(*hooks_->cfg(), client.address, known)) {
    case Admission::Allowed:
      return std::shared_ptr<smtp::Session>(std::make_shared<ScanSession>(hooks_, client.address));
    case Admission::NotKnownYet:
      return smtp::replyError(421, "printer names are being looked up; try again later");
    case Admission::Refused:
      break;
  }
  // Limits the log line only; the client gets the 554 either way.
  if (refusals_.shouldLog(client.address)) {
    log::warn("scan refused: not a printer address", {{"from", client.address}});
  }
  return smtp::replyError(554, "not accepted from this address");
}

smtp::ServerOptions scanServerOptions(const Config& cfg) {
  smtp::ServerOptions o;
  o.listen = cfg.scan.smtpListen;
  o.limits.hostname = "tarnwey-print";
  // Below 1 the limit falls back to 50, giving 50 * 1048576 = 52428800 bytes. The cast comes
  // before the multiplication so that it is done in 64 bits.
  o.limits.maxMessageBytes = static_cast<uint64_t>(cfg.scan.maxMB < 1 ? 50 : cfg.scan.maxMB) * 1048576ull;
  o.limits.maxRecipients = 20;
  o.limits.maxLineLength = 2000;
  o.readTimeout = std::chrono::seconds(120);
  o.writeTimeout = std::chrono::seconds(120);
  o.sessionTimeout = std::chrono::minutes(10);
  o.messageBudget = 4 * o.limits.maxMessageBytes;
  return o;
}

Status runScanSMTP(ScanHooks hooks, std::stop_token stop, std::shared_ptr<http::Engine> engine) {
  // Read before hooks is moved into the backend below.
  ConfigPtr cfg = hooks.cfg();
  smtp::ServerOptions opts = scanServerOptions(*cfg);
  auto backend = std::make_shared<ScanBackend>(std::move(hooks), stop);
  smtp::Server server(backend, opts, std::move(engine));
  if (auto st = server.listen(); !st) return st;
  log::info("scan receiver listening", {{"addr", opts.listen}});
  // Closes the server on the stop signal; ends without closing when the
  // serving ended first.
  std::jthread closer([&server, stop](std::stop_token own) {
    waitUntilStop(EitherStop(stop, own).token());
    // The wait also ends when serve() returns by itself and closer is asked to stop; stop is then
    // not set and no shutdown is needed.
    if (stop.stop_requested()) (void)server.shutdown(kCloseGrace);
  });
  Status served = server.serve();
  closer.request_stop();
  // Waits for a shutdown still under way, so the closer no longer uses server when it is
  // destroyed.
  closer.join();
  backend->stop();
  return served;
}

}  // namespace tp
