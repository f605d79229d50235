// Sign-in at the release screen: card, PIN and password checks, the
// sessions of signed-in people, the brakes against guessing and the last
// security events.
//
// Design note. One Auth per server. Its lock `mu_` guards the sessions, the
// wrong-attempt lists per client address, the two back-off tables (per user
// name for passwords, site-wide for PINs) and the events; it is held only
// inside one operation. Login holds it to look at the brakes, lets go of it
// while hashing, comparing and asking the directory (seconds, possibly), and
// takes it again to store the session or count the wrong attempt. Hooks
// (configuration, hash key, card links, directory, password check) are
// never called while the lock is held. Everything lives in memory: a
// restart signs everybody out and forgets the brakes.
//
// A session lives from Login until Logout, until it has not been used for
// `idle`, until it is used from another address, or until it is pushed out
// as the least recently used one of its person (more than maxUserSessions)
// or of the server (maxSessions).
//
// Every public function may be called from any thread. Login and Check are
// meant for worker threads: a password check costs a PBKDF2 derivation and
// a directory sign-in a network exchange. The two never share a bound:
// password checks take one of a few places (one per core), directory
// exchanges one of their own few, so a directory that accepts connections
// and never answers refuses directory sign-ins only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/address_limit.h"
#include "auth/backoff.h"
#include "auth/directory_user.h"
#include "auth/errors.h"
#include "base/format.h"
#include "base/result.h"
#include "config/config.h"

namespace tp {

class JsonWriter;

struct Session {
  std::string token;     // 24 random bytes as 48 lower-case hex digits
  std::string username;  // the configured person's user name (as configured)
  std::string name;      // their display name
  std::string printer;   // the machine id given at sign-in
  std::string addr;      // the client address at sign-in (not sent)
  Time seen{};           // last use (not sent)
  Time created{};        // (not sent)
  // What the directory said of a person the configuration does not know
  // (not sent); empty for configured people.
  DirectoryFacts directory;
  // Signed in on a phone with a release screen's code (not sent): it may
  // release to `printer` only.
  bool phone = false;
};

// Where a sign-in is made: at a release screen, or on a phone with the
// code a release screen showed.
enum class SignInAt { Screen, Phone };

// {"token","username","name","printer"}: the session as the panel gets it.
void writeJson(JsonWriter& w, const Session& s);

struct SecurityEvent {
  Time at{};
  std::string kind;
  std::string detail;
};

// Directory password sign-in: the account, or an error (any failure is
// "directory sign-in failed").
using DirectoryLogin = std::function<Result<DirectoryUser>(const std::string& user, const std::string& password)>;
// The directory's person of that user name, without a password (for a card
// linked by someone the configuration does not know); an error when the
// directory does not select them (any more).
using DirectoryLookup = std::function<Result<DirectoryUser>(const std::string& user)>;

// Unknown cards one client address may show within a minute before its
// card sign-ins wait (the security event "card_probe_blocked").
inline constexpr size_t kCardProbeLimit = 30;

struct AuthOptions {
  std::string key;                      // the site key
  std::function<ConfigPtr()> cfg;       // the configuration in force
  // The hash key from the configuration; empty means "use the site key".
  // Unset: the configuration's decoded hash_key (portalHashKey).
  std::function<std::string()> keyFn;
  BackoffRule byUser = kUserBackoff;
  BackoffRule pinAll = kPinBackoff;
  Duration idle = std::chrono::minutes(2);
  // Password check. Unset: checkPassword.
  std::function<bool(const std::string& stored, const std::string& password)> verify;
  // The user name a card hash is linked to (CardLinks::lookup), if any.
  std::function<std::optional<std::string>(const std::string& hash)> cardLink;
  // Unset: every directory sign-in fails with "directory sign-in failed".
  DirectoryLogin directory;
  // Unset: a linked card of a person the configuration does not know does
  // not sign in.
  DirectoryLookup directoryPerson;
  size_t maxSessions = 500;
  size_t maxUserSessions = 5;
  // The clock of brakes, sessions and events. Unset: tp::now.
  std::function<Time()> now;
  // The hash unknown people's passwords are checked against. Empty:
  // dummyPasswordHash(), made on first need.
  std::string dummyHash;
  // Password checks that may run at once (each one a PBKDF2 derivation);
  // zero means one per core. A check that finds no free place within
  // hashWait is refused as too many attempts.
  size_t hashesAtOnce = 0;
  Duration hashWait = std::chrono::seconds(2);
  // Directory sign-ins and card holder look-ups that may run at once (each
  // holds a worker on the network, up to the directory's step limit per
  // exchange); one that finds no free place within hashWait is refused as
  // too many attempts. They never take a password check's place, so a
  // directory that stalls cannot hold up a configured person's password.
  size_t directoryAtOnce = 4;
};

class Auth {
 public:
  explicit Auth(AuthOptions opts);
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Signs a person in. method is "card", "pin" or "password"; username is
  // used by "password" only; secret is the card number, PIN or password;
  // printer is the release screen's machine id; addr the client's IP
  // address without port. Errors: a TooManyError (kind TooMany) while a
  // brake holds, before any secret is looked at; "this sign-in method is
  // turned off"; "card not linked"; "we couldn't sign you in" (wrong
  // secret, unknown person, failed directory sign-in, unknown method). Only
  // the last counts as a wrong attempt, and only when the method is known.
  // `at` only marks the session (Session::phone); every brake is the same.
  Result<Session> Login(const std::string& method, const std::string& username, const std::string& secret,
                        const std::string& printer, const std::string& addr, SignInAt at = SignInAt::Screen);

  // The session for a token used from addr, marked as used now; nullopt
  // when the token is empty or unknown, the session has been idle for
  // longer than `idle` (it ends), or addr is not the sign-in address (it
  // ends and the event "session_address_mismatch" is recorded).
  std::optional<Session> Check(const std::string& token, const std::string& addr);

  // Ends the session; an unknown token is no error.
  void Logout(const std::string& token);

  // Records a security event: logged at warning level ("security event",
  // event=<kind>, detail=<detail>) and kept among the last 200.
  void event(const std::string& kind, const std::string& detail);
  // The same, at most once a minute for each kind and key (a client
  // address): the refusals in between are only counted, and the next event
  // after the minute says how many there were (" (and 7 more in the last
  // minute)"). For events an outsider can set off at will.
  void eventLimited(const std::string& kind, const std::string& key, const std::string& detail);
  // The last security events, oldest first.
  std::vector<SecurityEvent> events() const;

  // The card's keyed hash (normCard, label "card") under the hash key.
  std::string cardHash(std::string_view card) const;
  // The key PINs and cards are hashed with now: the configuration's
  // hash_key when set, else the site key. Chosen anew on every call.
  std::string hashKey() const;
  // The configuration's decoded hash_key; empty when unset.
  std::string portalHashKey() const;

  // Installs the directory sign-in (at start-up; safe at any time).
  void setDirectory(DirectoryLogin fn);
  // Installs the directory look-up of card holders (at start-up).
  void setDirectoryLookup(DirectoryLookup fn);

  // Sessions held (for tests and measurements).
  size_t sessionCount() const;

 private:
  struct Person {
    std::string username;
    std::string name;
    DirectoryFacts directory;  // for people known only from the directory
  };
  struct DirectoryHooks {
    DirectoryLogin login;
    DirectoryLookup lookup;
  };
  using Events = std::vector<SecurityEvent>;
  // A held session with its person's normal user name, worked out once.
  struct Held {
    Session s;
    std::string person;
  };

  ConfigPtr config() const;
  Time clock() const;
  // Step 2 of Login: who the secret belongs to, without the lock.
  Result<std::optional<Person>> findPerson(const std::string& method, const std::string& username,
                                           const std::string& secret, const DirectoryHooks& dir) const;
  // The configured person's password under a password check's place,
  // then (without it) the directory under a directory place.
  Result<std::optional<Person>> findByPassword(const Config& cfg, const std::string& username,
                                               const std::string& secret, const DirectoryLogin& dir) const;

  // The brakes one attempt is counted under.
  struct Attempt {
    std::string method;
    std::string userKey;  // password: the person found by the typed name, else the name as typed
    std::string addrKey;  // the client address; an IPv6 client by its /64
  };
  // What counting the attempt set off, for the security events.
  struct Reserved {
    bool addressTripped = false;
    bool cardsTripped = false;  // the unknown cards from the address reached their limit
    Duration lock{};  // the lock on the user name or on PINs it started
    Time lockBefore{};  // that brake's lock before the attempt
  };
  // The brake's key for a typed user name: the person the configuration
  // finds under it, or the name as typed when nobody is found.
  std::string brakeKey(const std::string& username) const;
  // Counts the attempt as a wrong one before the secret is checked;
  // releaseLocked gives the count back when it was not.
  void reserveLocked(const Attempt& a, Time now, Reserved& out);
  // keepCard: the card was unknown, which counts among the address's
  // unknown cards though it is no wrong attempt.
  void releaseLocked(const Attempt& a, const Reserved& r, Time at, bool keepCard);
  void recordFailLocked(const Attempt& a, const Reserved& r, const std::string& username, const std::string& addr,
                        Time now, Events& out);
  // person: the normal user name of the person about to get a session.
  void makeRoomLocked(const std::string& person, Time now, Events& out);
  void eventLocked(std::string kind, std::string detail, Time now, Events& out);
  static void logEvents(const Events& evs);

  AuthOptions opts_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Held> sessions_;
  AddressLimit byAddress_{5};  // wrong sign-ins per client address and minute
  // Unknown cards per client address and minute: an honest copier never
  // comes near it; a screen trying card numbers one after another does.
  AddressLimit unknownCards_{kCardProbeLimit};
  Backoff byUser_;
  Backoff pinAll_;
  std::deque<SecurityEvent> events_;
  DirectoryLogin directory_;
  DirectoryLookup directoryPerson_;
  std::unique_ptr<std::counting_semaphore<>> hashSlots_;       // password checks at once
  std::unique_ptr<std::counting_semaphore<>> directorySlots_;  // directory exchanges at once
  struct Quiet {
    Time last{};
    size_t held = 0;  // events not recorded since `last`
  };
  std::unordered_map<std::string, Quiet> quiet_;  // kind + key -> the last recorded event
};

}  // namespace tp
