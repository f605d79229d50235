#include "server/server.h"

#include "auth/phone_codes.h"
#include "base/scheduler.h"
#include "store/store.h"

// The destructor needs the complete types of the parts it owns.
#include "server/parts.h"

namespace tp {

Server::Server(ServerParts parts, std::stop_token stop)
    : config_(std::move(parts.config)),
      store_(std::move(parts.store)),
      auth_(std::move(parts.auth)),
      cards_(std::move(parts.cards)),
      status_(std::move(parts.status)),
      printers_(parts.printers ? std::move(parts.printers)
                               : PrinterFactory([](const PrinterCfg& p) { return printerFor(p); })),
      clock_(std::move(parts.clock)),
      started_(parts.started),
      spoolQuota_(std::move(parts.spoolQuota)) {
  // The server's own signal follows the run's and is also raised when the
  // server goes, so that its background work never outlives it.
  phoneCodes_ = std::make_unique<PhoneCodes>([this] { return clock(); });
  stopRelay_.emplace(std::move(stop), [this] { stopSrc_.request_stop(); });
  sched_ = std::make_unique<Scheduler>(stopSrc_.get_token());
  engine_ = std::make_unique<ReleaseEngine>(*this, parts.engine);
}

Server::~Server() {
  stopRelay_.reset();
  stopSrc_.request_stop();
  // Running sends and follow-up rounds end with the signal; the scheduler
  // waits for them before the engine they use goes. It stays in place while
  // it waits, since a round that ends may still ask it for a next one
  // (refused once stopped).
  sched_->stopAndWait();
  engine_.reset();
  sched_.reset();
}

PrinterStatus Server::statusOf(const std::string& printerId, bool fresh) {
  if (!status_) return unknownStatus();
  return fresh ? status_->refresh(printerId, stopToken()) : status_->Status(printerId);
}

std::unique_ptr<Printer> Server::backendFor(const PrinterCfg& printer) const { return printers_(printer); }

std::string Server::tlsAddress() const {
  std::lock_guard lk(tlsMu_);
  return tlsAddr_;
}

void Server::setTlsAddress(std::string addr) {
  std::lock_guard lk(tlsMu_);
  tlsAddr_ = std::move(addr);
}

std::mutex& Server::userLock(const std::string& normalisedUser) {
  std::lock_guard lk(userLocksMu_);
  auto& m = userLocks_[normalisedUser];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::unique_lock<std::mutex> Server::lockPerson(const Config& c, const std::string& username) {
  const UserCfg* u = c.userByName(username);
  return std::unique_lock<std::mutex>(userLock(normUser(u ? u->username : username)));
}

}  // namespace tp
