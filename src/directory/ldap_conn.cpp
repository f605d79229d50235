// libldap connections: dialing, binds, paged searches, error texts.
#include "directory/ldap_conn.h"

#include <fmt/format.h>
#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace tp {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Frees the whole result chain. Entries stepped through with ldap_next_entry point into that chain
// and must not be used after it.
struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;

struct ControlFree {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
struct ControlsFree {
  void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};
// Frees the bytes but not the berval itself, because search keeps its paging cookie on the stack.
// Nulling the pointer keeps a second run harmless.
struct BerValFree {
  void operator()(berval* b) const {
    ber_memfree(b->bv_val);
    b->bv_val = nullptr;
  }
};
struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
struct ValuesFree {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};
// The 0 leaves the buffer alone: the element ldap_first_attribute hands out reads from the
// message, which frees its own memory.
struct BerFree {
  void operator()(BerElement* b) const { ber_free(b, 0); }
};

// Raises anything below 1 ms to 1 ms, since libldap refuses a search whose time limit is zero.
// 1500 ms becomes 1 s and 500000 µs.
timeval toTimeval(milliseconds d) {
  d = std::max(d, milliseconds(1));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Attaches the result code as a payload, which ldapCodeOf and ldapSafe later read back, so callers
// need not compare message texts.
Error withCode(Error e, int code) {
  e.with(LdapCode{code});
  return e;
}

// A fresh handle for url with the options every connection shares; not yet
// connected (libldap connects on the first request or ldap_connect).
Result<LDAP*> initHandle(const std::string& url, bool acceptAnyCertificate, const LdapLimits& limits) {
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  // A success code without a handle still has to become an error, so it is reported as a parameter
  // error.
  if (rc != LDAP_SUCCESS || !ld) return ldapError(rc == LDAP_SUCCESS ? LDAP_PARAM_ERROR : rc);
  // Until initHandle returns, no LdapConnection owns the handle, so each failure after this point
  // must free it here.
  auto fail = [&](int code) -> Result<LDAP*> {
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return ldapError(code);
  };
  const int version = LDAP_VERSION3;
  const timeval step = toTimeval(limits.step);
  const int requireCert = acceptAnyCertificate ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
  const int minProtocol = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int newContext = 0;
  struct {
    int option;
    const void* value;
  } const options[] = {
      {LDAP_OPT_PROTOCOL_VERSION, &version},
      {LDAP_OPT_REFERRALS, LDAP_OPT_OFF},
      {LDAP_OPT_NETWORK_TIMEOUT, &step},
      {LDAP_OPT_TIMEOUT, &step},
      {LDAP_OPT_X_TLS_REQUIRE_CERT, &requireCert},
      {LDAP_OPT_X_TLS_PROTOCOL_MIN, &minProtocol},
      // Applies the TLS options above to this handle alone.
      {LDAP_OPT_X_TLS_NEWCTX, &newContext},
  };
  // A handle's own TLS context starts without the trusted authorities of
  // the library's settings (ldap.conf, LDAPTLS_CACERT): hand them over.
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
    char* global = nullptr;
    // With a null handle libldap answers from its global settings. The string it returns is a copy
    // that must be freed, whether or not setting it on ld succeeds.
    if (ldap_get_option(nullptr, option, &global) == LDAP_OPT_SUCCESS && global) {
      rc = ldap_set_option(ld, option, global);
      ldap_memfree(global);
      if (rc != LDAP_OPT_SUCCESS) return fail(rc);
    }
  }
  // Runs in array order, and the new TLS context must stay last: it is built from the certificate
  // and protocol options already set on the handle, including the authorities copied above.
  for (const auto& o : options) {
    if ((rc = ldap_set_option(ld, o.option, o.value)) != LDAP_OPT_SUCCESS) return fail(rc);
  }
  return ld;
}

bool isLdaps(const std::string& url) { return asciiStartsWithFold(url, "ldaps://"); }

// Copies everything out of the message, so the entry outlives the page it came from. Values are
// taken by length, which keeps binary data and NUL bytes whole. An attribute without values still
// appears, with an empty list.
LdapEntry readEntry(LDAP* ld, LDAPMessage* e) {
  LdapEntry out;
  if (std::unique_ptr<char, MemFree> dn{ldap_get_dn(ld, e)}) out.dn = dn.get();
  BerElement* rawBer = nullptr;
  for (char* a = ldap_first_attribute(ld, e, &rawBer); a; a = ldap_next_attribute(ld, e, rawBer)) {
    std::unique_ptr<char, MemFree> attr(a);
    std::vector<std::string> vals;
    if (std::unique_ptr<berval*, ValuesFree> v{ldap_get_values_len(ld, e, attr.get())}) {
      for (berval** p = v.get(); *p; p++) vals.emplace_back((*p)->bv_val, (*p)->bv_len);
    }
    out.attrs.emplace_back(attr.get(), std::move(vals));
  }
  std::unique_ptr<BerElement, BerFree> ber(rawBer);
  return out;
}

}  // namespace

// libldap answers "Unknown error" for codes it has no text for. That would hide the number, so
// such a code is written out instead. The code travels as payload in both cases.
Error ldapError(int code) {
  const char* text = ldap_err2string(code);
  std::string msg = text && *text && std::strcmp(text, "Unknown error") != 0 ? std::string(text)
                                                                             : fmt::format("LDAP result {}", code);
  return withCode(Error(std::move(msg)), code);
}

// Starts at the outermost error and follows the causes, so when several carry a code the outermost
// one wins.
int ldapCodeOf(const Error& e) {
  for (const Error* p = &e; p; p = p->cause())
    if (const auto* c = p->payload<LdapCode>()) return c->code;
  return 0;
}

// Looks at the error itself and not at its causes, unlike ldapCodeOf: a wrapping error without a
// code of its own passes with its text unchanged.
Error ldapSafe(const Error& e) {
  if (const auto* c = e.payload<LdapCode>()) return ldapError(c->code);
  return e;
}

// Closes the handle held so far before taking the other one, which would otherwise leak. The check
// for self-assignment keeps a connection from closing itself. The source is left without a handle,
// so its destructor does nothing.
LdapConnection& LdapConnection::operator=(LdapConnection&& o) noexcept {
  if (this != &o) {
    close();
    ld_ = std::exchange(o.ld_, nullptr);
    plain_ = o.plain_;
    startTls_ = o.startTls_;
    limits_ = o.limits_;
  }
  return *this;
}

// The member is set to null before the unbind runs, so a later close, or the destructor, finds
// nothing to free.
void LdapConnection::close() {
  if (ld_) ldap_unbind_ext_s(std::exchange(ld_, nullptr), nullptr, nullptr);
}

Result<LdapConnection> dialPlain(const std::string& url, const LdapLimits& limits) {
  auto ld = initHandle(url, false, limits);
  if (!ld) return ld.error();
  LdapConnection c;
  // From here on the connection owns the handle, so a failed ldap_connect frees it as c goes out
  // of scope.
  c.ld_ = *ld;
  c.limits_ = limits;
  c.plain_ = true;
  // libldap would otherwise connect on the first request. Doing it now reports an unreachable
  // server as a dialing error, not as a failed bind or search.
  if (int rc = ldap_connect(c.ld_); rc != LDAP_SUCCESS) return ldapError(rc);
  return c;
}

Result<LdapConnection> dialTLSOrPlain(const std::string& url, bool acceptAnyCertificate, const LdapLimits& limits,
                                      PlainFallback fallback) {
  auto ld = initHandle(url, acceptAnyCertificate, limits);
  if (!ld) return ld.error();
  LdapConnection c;
  c.ld_ = *ld;
  c.limits_ = limits;
  if (isLdaps(url)) {
    if (int rc = ldap_connect(c.ld_); rc != LDAP_SUCCESS) return ldapError(rc);
    return c;
  }
  // Opens the connection too, so an unreachable server shows up here as a negative code.
  const int rc = ldap_start_tls_s(c.ld_, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) {
    c.startTls_ = true;
    return c;
  }
  // A positive code is the server's answer to StartTLS: it refused. A
  // negative one is the client's: no connection, no answer in time, or a
  // TLS handshake that failed (an untrusted certificate); going on in the
  // clear then would hand the password to whoever answered.
  if (rc < 0) return ldapError(rc);
  // The fallback uses a new handle and a new connection. This one is closed first, also when the
  // refusal becomes an error and nothing more may be sent.
  c.close();
  if (fallback == PlainFallback::Refused) {
    Error e("StartTLS refused");
    e.with(StartTlsRefused{rc});
    return e;
  }
  return dialPlain(url, limits);
}

Status LdapConnection::simpleBind(const std::string& dn, const std::string& password) {
  if (!ld_) return ldapError(LDAP_SERVER_DOWN);
  if (password.empty()) return ldapError(LDAP_INVALID_CREDENTIALS);
  // The password is passed by length and libldap does not write to it; the const_cast only
  // satisfies the C signature.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return ldapError(rc);
  return {};
}

// Each turn of the loop asks for one page, hands on its entries, then takes the cookie for the
// next from the final message. When the server answers with an error, none of that page's entries
// reach the callback, but those of earlier pages already have, so callers may hold a partial list
// when an error comes back.
Status LdapConnection::search(const SearchRequest& req, const std::function<bool(LdapEntry&&)>& each) {
  if (!ld_) return ldapError(LDAP_SERVER_DOWN);
  // One deadline covers the whole search. With the default limits, a paged search that has used
  // 100 s gives its next page at most 20 s.
  const auto deadline = SteadyClock::now() + (req.pageSize > 0 ? limits_.search : limits_.step);
  std::vector<char*> attrs;
  for (const auto& a : req.attrs) attrs.push_back(const_cast<char*>(a.c_str()));
  // libldap finds the end of the list by its null pointer. The pointers lead into req.attrs, which
  // must stay unchanged during the search.
  attrs.push_back(nullptr);
  const int scope = req.scope == SearchRequest::Scope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;

  berval cookie{0, nullptr};
  std::unique_ptr<berval, BerValFree> ownCookie(&cookie);
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds::zero()) return ldapError(LDAP_TIMEOUT);
    std::unique_ptr<LDAPControl, ControlFree> page;
    if (req.pageSize > 0) {
      LDAPControl* ctrl = nullptr;
      // The first page goes without a cookie; later ones send back the server's last. The 0 marks
      // the control as not critical, so a server that does not know it may ignore it and answer in
      // full.
      int rc = ldap_create_page_control(ld_, req.pageSize, cookie.bv_val ? &cookie : nullptr, 0, &ctrl);
      if (rc != LDAP_SUCCESS) return ldapError(rc);
      page.reset(ctrl);
    }
    LDAPControl* serverCtrls[] = {page.get(), nullptr};
    timeval tv = toTimeval(left);
    LDAPMessage* raw = nullptr;
    int rc = ldap_search_ext_s(ld_, req.base.c_str(), scope, req.filter.c_str(), attrs.data(), 0,
                               page ? serverCtrls : nullptr, nullptr, &tv, req.sizeLimit, &raw);
    // Takes ownership before the code is checked, because libldap can hand back a result together
    // with an error.
    Message res(raw);
    if (rc != LDAP_SUCCESS) return ldapError(rc);
    for (LDAPMessage* e = ldap_first_entry(ld_, res.get()); e; e = ldap_next_entry(ld_, e)) {
      if (!each(readEntry(ld_, e))) return {};
    }
    if (req.pageSize <= 0) return {};

    int code = LDAP_SUCCESS;
    LDAPControl** rawCtrls = nullptr;
    LDAPMessage* done = ldap_first_message(ld_, res.get());
    while (done && ldap_msgtype(done) != LDAP_RES_SEARCH_RESULT) done = ldap_next_message(ld_, done);
    if (!done) return {};
    // The last argument, 0, leaves the message to res, which still owns it. The controls are a
    // separate allocation and get their own owner below.
    rc = ldap_parse_result(ld_, done, &code, nullptr, nullptr, nullptr, &rawCtrls, 0);
    std::unique_ptr<LDAPControl*, ControlsFree> ctrls(rawCtrls);
    if (rc != LDAP_SUCCESS) return ldapError(rc);
    if (code != LDAP_SUCCESS) return ldapError(code);
    LDAPControl* response = ctrls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, ctrls.get(), nullptr) : nullptr;
    if (!response) return {};  // the server does not page: everything came at once
    ber_int_t estimate = 0;
    // The old cookie has already gone out with this page's request. It is freed before the parse
    // overwrites the pointer, and emptied so that a failed parse leaves nothing to free twice.
    ber_memfree(cookie.bv_val);
    cookie = berval{0, nullptr};
    if ((rc = ldap_parse_pageresponse_control(ld_, response, &estimate, &cookie)) != LDAP_SUCCESS)
      return ldapError(rc);
    // An empty cookie is how the server marks the last page.
    if (cookie.bv_len == 0) return {};
  }
}

// The base stays empty, which together with Base scope addresses the server's root entry. The
// callback stops after one entry. A failed search is replaced by the fixed text, so its LDAP code
// is lost and ldapCodeOf gives 0.
Result<std::string> LdapConnection::defaultNamingContext() {
  SearchRequest req;
  req.scope = SearchRequest::Scope::Base;
  req.filter = "(objectClass=*)";
  req.attrs = {"defaultNamingContext"};
  req.sizeLimit = 1;
  std::string base;
  Status st = search(req, [&](LdapEntry&& e) {
    base = e.first("defaultNamingContext");
    return false;
  });
  if (!st || base.empty()) return Error("the domain controller did not say its base DN");
  return base;
}

}  // namespace tp
