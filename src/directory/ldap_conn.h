// One connection to a directory server over libldap's synchronous API:
// connecting (LDAPS, StartTLS, or the clear after a refused StartTLS),
// simple binds, searches with paged results, and safe error texts.
//
// Every call blocks on the network within the limits given: call it only
// from a worker or background thread, never from an I/O thread. A
// connection belongs to one thread at a time; nothing is shared between
// connections.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "directory/entry.h"

typedef struct ldap LDAP;  // NOLINT: libldap's own name

namespace tp {

// The time limits of directory work; tests shorten them.
struct LdapLimits {
  std::chrono::milliseconds step{15000};     // connecting, one request
  std::chrono::milliseconds search{120000};  // a whole search, all pages
};

// The LDAP result code an error carries (its payload), when it came from
// the directory or the directory client.
struct LdapCode {
  int code = 0;
};

// An error from an LDAP result code: the client's own description of the
// code ("Invalid credentials"), or "LDAP result <code>" when it has none;
// the server's diagnostic text is never taken.
Error ldapError(int code);
// An error that carries an LDAP result code becomes ldapError(code); other
// errors pass unchanged.
Error ldapSafe(const Error& e);
// The LDAP result code of an error or of any error it wraps; 0 when none.
int ldapCodeOf(const Error& e);

// Whether a refused StartTLS may go on in the clear.
enum class PlainFallback { Allowed, Refused };

// The payload of the error for a refused StartTLS that may not go on in
// the clear: the server's result code.
struct StartTlsRefused {
  int code = 0;
};

struct SearchRequest {
  std::string base;
  enum class Scope { Base, Subtree } scope = Scope::Subtree;
  std::string filter;
  std::vector<std::string> attrs;
  int sizeLimit = 0;  // 0: none
  int pageSize = 0;   // 0: no paged results
};

// Owns one libldap handle; unbinds and frees it when it goes. Move-only.
class LdapConnection {
 public:
  LdapConnection() = default;
  LdapConnection(LdapConnection&& o) noexcept
      : ld_(std::exchange(o.ld_, nullptr)), plain_(o.plain_), startTls_(o.startTls_), limits_(o.limits_) {}
  LdapConnection& operator=(LdapConnection&& o) noexcept;
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;
  ~LdapConnection() { close(); }

  // Unbinds and frees the handle; safe to call more than once.
  void close();
  bool open() const { return ld_ != nullptr; }

  // Whether the connection carries no encryption (StartTLS was refused).
  bool plain() const { return plain_; }
  // Whether the server accepted StartTLS on this connection.
  bool startTls() const { return startTls_; }
  const LdapLimits& limits() const { return limits_; }
  LDAP* handle() const { return ld_; }

  // A simple bind. An empty password is never sent: it fails at once
  // (servers take it as an anonymous bind that "succeeds").
  Status simpleBind(const std::string& dn, const std::string& password);

  // Runs a search and hands each entry to `each` in the order received
  // (continuation references are not followed); `each` returning false
  // stops the search. Without a page size the search has limits().step;
  // with one, it asks for paged results and follows the pages until the
  // last, all within limits().search. The time left is also the limit asked
  // of the server.
  Status search(const SearchRequest& req, const std::function<bool(LdapEntry&&)>& each);

  // The root entry's defaultNamingContext; "the domain controller did not
  // say its base DN" when the search fails or gives none.
  Result<std::string> defaultNamingContext();

 private:
  friend Result<LdapConnection> dialTLSOrPlain(const std::string& url, bool acceptAnyCertificate,
                                               const LdapLimits& limits, PlainFallback fallback);
  friend Result<LdapConnection> dialPlain(const std::string& url, const LdapLimits& limits);
  LDAP* ld_ = nullptr;
  bool plain_ = false;
  bool startTls_ = false;
  LdapLimits limits_;
};

// Connects to url: ldaps:// with TLS at once; ldap:// with StartTLS, and
// when the server refuses StartTLS (answers it with an error), again in
// the clear, marked plain, unless fallback is Refused: then the refusal is
// the error "StartTLS refused" carrying StartTlsRefused and nothing more
// is sent. A TLS handshake that fails (a certificate not trusted, a name
// that does not match) is an error, never a reason to go on in the clear.
// TLS 1.2 at least; the server's certificate is checked against the host
// of the URL unless acceptAnyCertificate. Referrals are not chased. Errors
// carry their LDAP result code.
Result<LdapConnection> dialTLSOrPlain(const std::string& url, bool acceptAnyCertificate, const LdapLimits& limits,
                                      PlainFallback fallback = PlainFallback::Allowed);

// Connects to url in the clear without trying StartTLS (marked plain).
Result<LdapConnection> dialPlain(const std::string& url, const LdapLimits& limits);

}  // namespace tp
