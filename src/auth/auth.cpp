// Sign-in: Login and the person finding behind it.
#include "auth/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "auth/hashes.h"
#include "base/ip.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/random.h"
#include "metrics/metrics.h"

namespace tp {

namespace {

const Config& emptyConfig() {
  static const Config c;
  return c;
}

}  // namespace

void writeJson(JsonWriter& w, const Session& s) {
  w.beginObject();
  w.field("token", s.token);
  w.field("username", s.username);
  w.field("name", s.name);
  w.field("printer", s.printer);
  w.endObject();
}

namespace {

// A place among the password checks (or the directory exchanges) that may
// run at once, held for one of them.
class Slot {
 public:
  Slot(std::counting_semaphore<>& slots, Duration wait) : slots_(slots), held_(slots.try_acquire_for(wait)) {}
  ~Slot() {
    if (held_) slots_.release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  std::counting_semaphore<>& slots_;
  bool held_;
};

std::ptrdiff_t places(size_t wanted) {
  size_t n = wanted ? wanted : std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::ptrdiff_t>(std::min<size_t>(n, 1024));
}

}  // namespace

Auth::Auth(AuthOptions opts)
    : opts_(std::move(opts)),
      byUser_(opts_.byUser),
      pinAll_(opts_.pinAll),
      directory_(opts_.directory),
      directoryPerson_(opts_.directoryPerson),
      hashSlots_(std::make_unique<std::counting_semaphore<>>(places(opts_.hashesAtOnce))),
      directorySlots_(std::make_unique<std::counting_semaphore<>>(places(opts_.directoryAtOnce))) {}

ConfigPtr Auth::config() const { return opts_.cfg ? opts_.cfg() : nullptr; }

namespace {

metrics::SignInMethod signInMethod(std::string_view method) {
  if (method == "card") return metrics::SignInMethod::Card;
  if (method == "pin") return metrics::SignInMethod::Pin;
  return metrics::SignInMethod::Password;
}

}  // namespace

Time Auth::clock() const { return opts_.now ? opts_.now() : tp::now(); }

std::string Auth::portalHashKey() const {
  ConfigPtr c = config();
  return c ? c->hashKey : std::string();
}

std::string Auth::hashKey() const {
  std::string k = opts_.keyFn ? opts_.keyFn() : portalHashKey();
  return k.empty() ? opts_.key : k;
}

std::string Auth::cardHash(std::string_view card) const { return hmacHex(hashKey(), "card", normCard(card)); }

void Auth::setDirectory(DirectoryLogin fn) {
  std::lock_guard lk(mu_);
  directory_ = std::move(fn);
}

void Auth::setDirectoryLookup(DirectoryLookup fn) {
  std::lock_guard lk(mu_);
  directoryPerson_ = std::move(fn);
}

Result<Session> Auth::Login(const std::string& method, const std::string& username, const std::string& secret,
                            const std::string& printer, const std::string& addr, SignInAt at) {
  const Time now = clock();
  const bool known = method == "card" || method == "pin" || method == "password";
  const Attempt attempt{method, method == "password" ? brakeKey(username) : std::string(), clientKey(addr)};

  // 1. The brakes, before any secret is looked at; the attempt is counted
  // at once (and given back below when it was not a wrong one), so that
  // attempts sent at the same moment cannot all pass a brake meant for
  // five.
  DirectoryHooks dir;
  Reserved reserved;
  {
    std::lock_guard lk(mu_);
    Duration wait = byAddress_.wait(attempt.addrKey, now);
    if (!attempt.userKey.empty()) wait = std::max(wait, byUser_.wait(attempt.userKey, now));
    if (method == "pin") wait = std::max(wait, pinAll_.wait("pin", now));
    if (method == "card") wait = std::max(wait, unknownCards_.wait(attempt.addrKey, now));
    if (wait > Duration::zero()) {
      metrics::signIn(signInMethod(method), metrics::SignInOutcome::Braked);
      metrics::lockout();
      return tooManyError(wait);
    }
    if (known) reserveLocked(attempt, now, reserved);
    if (method == "password") dir.login = directory_;
    if (method == "card") dir.lookup = directoryPerson_;
  }

  // 2. Who it is, without the lock; password hashes and directory
  // exchanges each within their own bound.
  auto found = findPerson(method, username, secret, dir);

  // 3. The session, or the wrong attempt.
  const bool wrong = found && !found->has_value();
  const std::string token = found && found->has_value() ? randomToken(24) : std::string();
  Events evs;
  Result<Session> out = signInError(SignInError::BadCredentials);
  {
    std::lock_guard lk(mu_);
    const bool unknownCard = !found && signInErrorOf(found.error()) == SignInError::CardNotLinked;
    if (known && !wrong) releaseLocked(attempt, reserved, now, unknownCard);
    if (unknownCard && reserved.cardsTripped) {
      eventLocked("card_probe_blocked",
                  fmt::format("{} unknown cards tried from {} within a minute", kCardProbeLimit, addr), now, evs);
    }
    if (!found) {
      out = found.error();
    } else if (const std::optional<Person>& p = *found) {
      if (!attempt.userKey.empty()) byUser_.reset(attempt.userKey);
      Session s{token, p->username, p->name, printer, addr, now, now, p->directory, at == SignInAt::Phone};
      std::string person = normUser(s.username);
      makeRoomLocked(person, now, evs);
      sessions_[s.token] = Held{s, std::move(person)};
      out = std::move(s);
    } else if (known) {
      recordFailLocked(attempt, reserved, username, addr, now, evs);
    }
  }
  logEvents(evs);
  if (out) {
    // An audit trail of who signed in where; never the secret.
    log::info("signed in", {{"method", method},
                            {"user", out->username},
                            {"client", addr},
                            {"printer", printer},
                            {"on", at == SignInAt::Phone ? "phone" : "screen"}});
  }
  metrics::signIn(signInMethod(method), out ? metrics::SignInOutcome::Ok : metrics::SignInOutcome::Refused);
  return out;
}

std::string Auth::brakeKey(const std::string& username) const {
  ConfigPtr keep = config();
  if (keep) {
    if (const UserCfg* u = keep->userByName(username)) return normUser(u->username);
  }
  return normUser(username);
}

Result<std::optional<Auth::Person>> Auth::findPerson(const std::string& method, const std::string& username,
                                                     const std::string& secret, const DirectoryHooks& dir) const {
  ConfigPtr keep = config();
  const Config& cfg = keep ? *keep : emptyConfig();

  if (method == "pin") {
    if (!cfg.logins.pin) return signInError(SignInError::MethodOff);
    const std::string h = hmacHex(hashKey(), "pin", secret);
    // Every person is compared, in constant time and without stopping at a
    // match, so the time taken does not tell who matched; the last one wins.
    const UserCfg* match = nullptr;
    for (const auto& u : cfg.users)
      if (!u.pinHash.empty() && constantTimeEqual(h, u.pinHash)) match = &u;
    if (!match) return std::optional<Person>();
    return std::optional<Person>(Person{match->username, match->name, {}});
  }

  if (method == "card") {
    if (!cfg.logins.card) return signInError(SignInError::MethodOff);
    const std::string h = cardHash(secret);
    const UserCfg* match = nullptr;
    for (const auto& u : cfg.users)
      for (const auto& c : u.cardHashes)
        if (constantTimeEqual(h, c)) match = &u;
    if (!match && opts_.cardLink) {
      if (auto linked = opts_.cardLink(h)) {
        match = cfg.userByName(*linked);
        // Linked by someone known only from the directory: their card
        // works while the directory still selects them.
        if (!match && dir.lookup) {
          Slot slot(*directorySlots_, opts_.hashWait);
          if (!slot.held()) return tooManyError(std::chrono::seconds(1));
          auto du = dir.lookup(*linked);
          if (du && !normUser(du->username).empty() && normUser(du->username) == normUser(*linked))
            return std::optional<Person>(Person{du->username, du->displayName, {du->department, du->groups}});
        }
      }
    }
    if (!match) return signInError(SignInError::CardNotLinked);
    return std::optional<Person>(Person{match->username, match->name, {}});
  }

  if (method == "password") {
    if (!cfg.logins.password) return signInError(SignInError::MethodOff);
    return findByPassword(cfg, username, secret, dir.login);
  }

  return signInError(SignInError::BadCredentials);
}

Result<std::optional<Auth::Person>> Auth::findByPassword(const Config& cfg, const std::string& username,
                                                         const std::string& secret, const DirectoryLogin& dir) const {
  const UserCfg* u = cfg.userByName(username);
  const bool hasHash = u && !u->passwordHash.empty();
  // People without a stored hash cost the same check, so the time taken
  // does not tell whether a person exists.
  const std::string& stored = hasHash ? u->passwordHash
                              : opts_.dummyHash.empty() ? dummyPasswordHash()
                                                        : opts_.dummyHash;
  bool ok = false;
  {
    Slot slot(*hashSlots_, opts_.hashWait);
    if (!slot.held()) return tooManyError(std::chrono::seconds(1));
    ok = opts_.verify ? opts_.verify(stored, secret) : checkPassword(stored, secret);
  }
  if (hasHash && ok) return std::optional<Person>(Person{u->username, u->name, {}});
  if (secret.empty() || !dir) return std::optional<Person>();

  // The network, never under a password check's place.
  Result<DirectoryUser> du = Error("directory sign-in failed");
  {
    Slot slot(*directorySlots_, opts_.hashWait);
    if (!slot.held()) return tooManyError(std::chrono::seconds(1));
    du = dir(username, secret);
  }
  if (!du) return std::optional<Person>();
  const UserCfg* p = cfg.userByName(du->username);
  if (!p && !trimSpace(du->upn).empty()) p = cfg.userByName(du->upn);
  if (p) return std::optional<Person>(Person{p->username, p->name, {}});
  // An account without a name would own every job without an owner.
  if (normUser(du->username).empty()) return std::optional<Person>();
  return std::optional<Person>(Person{du->username, du->displayName, {du->department, du->groups}});
}

}  // namespace tp
