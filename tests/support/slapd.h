// slapd as a directory for the tests and benchmarks, on loopback ports
// chosen at run time, with a small company in dc=example,dc=test:
//   service account cn=svc-print,ou=service,dc=example,dc=test / svc-secret
//   people alice, bob, carol (disabled), dave, erin / Passw0rd! under
//   ou=people, user accounts with sAMAccountName, userPrincipalName
//   (<id>@example.test), displayName, mail, department, cardNumber
//   groups sales {dave, erin}, finance {alice, carol}, it-admins {bob},
//   print-users {alice, bob, the group sales}; memberOf kept by the
//   memberof overlay (direct memberships only)
//   two people "twin1"/"twin2" who share the sAMAccountName "twin"
// Searches by the service account are limited to 500 entries unless paged.
// The owner stops slapd by its PID when it goes. Start it once per test
// program: it takes about a second, more with many extra people.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "support/process.h"

namespace tp::test {

struct SlapdOptions {
  bool tls = true;       // StartTLS and LDAPS; false: StartTLS is refused
  int extraPeople = 0;   // more people p00000, p00001, ... (Passw0rd!)
};

class Slapd {
 public:
  static constexpr const char* kBase = "dc=example,dc=test";
  static constexpr const char* kServiceDn = "cn=svc-print,ou=service,dc=example,dc=test";
  static constexpr const char* kServicePassword = "svc-secret";
  static constexpr const char* kPassword = "Passw0rd!";

  // Starts slapd in dir and loads the company (minutes with many extra
  // people on a loaded machine).
  static Result<std::unique_ptr<Slapd>> start(const std::string& dir, const SlapdOptions& opts = {});
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;
  ~Slapd() { stop(); }

  std::string ldapUrl() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  // Empty without TLS.
  std::string ldapsUrl() const { return tls_ ? "ldaps://127.0.0.1:" + std::to_string(tlsPort_) : ""; }
  uint16_t port() const { return port_; }
  // The self-signed certificate (CN and SAN 127.0.0.1 only): clients trust
  // it through LDAPTLS_CACERT.
  std::string caFile() const { return dir_ + "/tls/cert.pem"; }
  pid_t pid() const { return proc_.pid(); }

  void stop();

 private:
  Slapd() = default;
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  bool tls_ = true;
  ChildProcess proc_;
};

}  // namespace tp::test
