// The joined domain, its controllers from DNS, and Kerberos binds.
#include "directory/domain.h"

#include <arpa/nameser.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <ldap.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sasl/sasl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"

namespace tp {

namespace {

// One krb5 context, freed when it goes.
class Krb5 {
 public:
  Krb5() {
    if (krb5_init_context(&ctx_) != 0) ctx_ = nullptr;
  }
  ~Krb5() {
    if (ctx_) krb5_free_context(ctx_);
  }
  Krb5(const Krb5&) = delete;
  Krb5& operator=(const Krb5&) = delete;
  krb5_context get() const { return ctx_; }

  // The library's text for a code (never a password or a ticket).
  std::string message(krb5_error_code code) const {
    const char* m = krb5_get_error_message(ctx_, code);
    std::string out = m ? m : "Kerberos error";
    krb5_free_error_message(ctx_, m);
    return out;
  }

 private:
  krb5_context ctx_ = nullptr;
};

struct DefaultRealm {
  std::string realm;
  std::string machine;  // "NAME$@REALM" from the machine keytab; "" when none
};

// The machine keytab: the service's credential when it has one, else the
// default keytab.
krb5_error_code openMachineKeytab(const Krb5& k, krb5_keytab* kt) {
  const std::string credential = machineKeytabPath();
  if (!credential.empty()) return krb5_kt_resolve(k.get(), ("FILE:" + credential).c_str(), kt);
  return krb5_kt_default(k.get(), kt);
}

// The default realm and the computer's account in the machine keytab.
DefaultRealm machineAccount(const Krb5& k) {
  DefaultRealm out;
  if (!k.get()) return out;
  char* realm = nullptr;
  if (krb5_get_default_realm(k.get(), &realm) != 0 || !realm) return out;
  out.realm = realm;
  krb5_free_default_realm(k.get(), realm);

  krb5_keytab kt = nullptr;
  if (openMachineKeytab(k, &kt) != 0) return out;
  krb5_kt_cursor cursor;
  if (krb5_kt_start_seq_get(k.get(), kt, &cursor) == 0) {
    krb5_keytab_entry entry;
    const std::string suffix = "$@" + out.realm;
    while (out.machine.empty() && krb5_kt_next_entry(k.get(), kt, &entry, &cursor) == 0) {
      char* name = nullptr;
      if (krb5_unparse_name(k.get(), entry.principal, &name) == 0 && name) {
        std::string n = name;
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            n.find('/') == std::string::npos)
          out.machine = n;
        krb5_free_unparsed_name(k.get(), name);
      }
      krb5_free_keytab_entry_contents(k.get(), &entry);
    }
    krb5_kt_end_seq_get(k.get(), kt, &cursor);
  }
  krb5_kt_close(k.get(), kt);
  return out;
}

// A memory credential cache holding one ticket-granting ticket; destroyed
// when it goes.
class TicketCache {
 public:
  explicit TicketCache(const Krb5& k) : k_(k) {}
  ~TicketCache() {
    if (cc_) krb5_cc_destroy(k_.get(), cc_);
  }
  TicketCache(const TicketCache&) = delete;
  TicketCache& operator=(const TicketCache&) = delete;

  // Gets a ticket for principal with a password, or from the machine
  // keytab when password is nullopt. A ticket got with a password is
  // trusted only once the machine keytab confirms it (machine: the
  // computer's account there).
  Status obtain(const std::string& principal, const std::optional<std::string>& password,
                const std::string& machine = {}) {
    if (!k_.get()) return Error("Kerberos is not available");
    krb5_principal princ = nullptr;
    if (krb5_error_code e = krb5_parse_name(k_.get(), principal.c_str(), &princ)) return Error(k_.message(e));
    std::unique_ptr<krb5_principal_data, std::function<void(krb5_principal)>> ownPrinc(
        princ, [this](krb5_principal p) { krb5_free_principal(k_.get(), p); });
    krb5_creds creds{};
    krb5_error_code e = 0;
    if (password) {
      e = krb5_get_init_creds_password(k_.get(), &creds, princ, password->c_str(), nullptr, nullptr, 0, nullptr,
                                       nullptr);
      if (e == 0) {
        if (Status st = confirm(creds, machine); !st) {
          krb5_free_cred_contents(k_.get(), &creds);
          return st;
        }
      }
    } else {
      krb5_keytab kt = nullptr;
      e = openMachineKeytab(k_, &kt);
      if (e == 0) {
        e = krb5_get_init_creds_keytab(k_.get(), &creds, princ, kt, 0, nullptr, nullptr);
        krb5_kt_close(k_.get(), kt);
      }
    }
    if (e) return Error(k_.message(e));
    if ((e = krb5_cc_new_unique(k_.get(), "MEMORY", nullptr, &cc_)) == 0 &&
        (e = krb5_cc_initialize(k_.get(), cc_, princ)) == 0)
      e = krb5_cc_store_cred(k_.get(), cc_, &creds);
    krb5_free_cred_contents(k_.get(), &creds);
    if (e) return Error(k_.message(e));
    name_ = std::string(krb5_cc_get_type(k_.get(), cc_)) + ":" + krb5_cc_get_name(k_.get(), cc_);
    return {};
  }
  const std::string& name() const { return name_; }

 private:
  // Whether the answer that gave creds came from a KDC that knows this
  // computer's key: a service ticket to the computer's account, got with
  // creds, must open with the key in the machine keytab. Whoever answers
  // in the KDC's place can make a ticket for any password, but not that.
  Status confirm(krb5_creds& creds, const std::string& machine) {
    if (machine.empty()) return Error("no machine keytab to check the domain's answer against");
    krb5_keytab kt = nullptr;
    if (krb5_error_code e = openMachineKeytab(k_, &kt))
      return Error("the machine keytab could not be opened: " + k_.message(e));
    krb5_principal server = nullptr;
    krb5_error_code e = krb5_parse_name(k_.get(), machine.c_str(), &server);
    if (e == 0) {
      krb5_verify_init_creds_opt opts;
      krb5_verify_init_creds_opt_init(&opts);
      // Without a key to check with, fail rather than trust the answer.
      krb5_verify_init_creds_opt_set_ap_req_nofail(&opts, 1);
      e = krb5_verify_init_creds(k_.get(), &creds, server, kt, nullptr, &opts);
      krb5_free_principal(k_.get(), server);
    }
    krb5_kt_close(k_.get(), kt);
    if (e) {
      Error err("the domain's answer could not be checked with this computer's keytab: " + k_.message(e));
      log::warn("directory sign-in: a Kerberos answer was refused", {log::Attr(err)});
      return err;
    }
    return {};
  }

  const Krb5& k_;
  krb5_ccache cc_ = nullptr;
  std::string name_;
};

// The GSSAPI credential cache of this thread, set for one bind and put
// back afterwards.
class ThreadCacheName {
 public:
  explicit ThreadCacheName(const std::string& name) {
    OM_uint32 minor = 0;
    const char* old = nullptr;
    ok_ = gss_krb5_ccache_name(&minor, name.c_str(), &old) == GSS_S_COMPLETE;
    if (old) old_ = old;
  }
  ~ThreadCacheName() {
    OM_uint32 minor = 0;
    if (ok_) gss_krb5_ccache_name(&minor, old_ ? old_->c_str() : nullptr, nullptr);
  }
  ThreadCacheName(const ThreadCacheName&) = delete;
  ThreadCacheName& operator=(const ThreadCacheName&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::optional<std::string> old_;
};

// SASL asks for nothing but an authorisation identity, which stays empty.
int saslInteract(LDAP*, unsigned, void*, void* in) {
  for (auto* i = static_cast<sasl_interact_t*>(in); i && i->id != SASL_CB_LIST_END; i++) {
    i->result = "";
    i->len = 0;
  }
  return LDAP_SUCCESS;
}

// The GSSAPI bind with the tickets of cache, to ldap/<the connection's
// host> (no canonical name looked up in DNS).
Status gssapiBind(LdapConnection& conn, const TicketCache& cache) {
  if (!conn.open()) return ldapError(LDAP_SERVER_DOWN);
  ThreadCacheName use(cache.name());
  if (!use.ok()) return Error("Kerberos credentials could not be used");
  ldap_set_option(conn.handle(), LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
  int rc = ldap_sasl_interactive_bind_s(conn.handle(), nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                        saslInteract, nullptr);
  if (rc != LDAP_SUCCESS) return ldapError(rc);
  return {};
}

}  // namespace

std::string machineKeytabPath() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (!dir || !*dir) return "";
  const std::string path = joinPath(dir, "krb5.keytab");
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : "";
}

std::string joinedDomain() {
  Krb5 k;
  DefaultRealm m = machineAccount(k);
  if (m.machine.empty()) return "";
  return asciiLower(m.realm);
}

std::vector<std::string> domainControllers(const std::string& domain) {
  const std::string name = "_ldap._tcp.dc._msdcs." + domain;
  std::vector<unsigned char> buf(8192);
  struct __res_state rs {};
  std::vector<std::string> none{domain};
  if (res_ninit(&rs) != 0) return none;
  const int n = res_nquery(&rs, name.c_str(), ns_c_in, ns_t_srv, buf.data(), static_cast<int>(buf.size()));
  res_nclose(&rs);
  if (n <= 0) return none;
  ns_msg msg;
  if (ns_initparse(buf.data(), n, &msg) != 0) return none;
  struct Target {
    unsigned priority;
    std::string host;
  };
  std::vector<Target> found;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rdata = ns_rr_rdata(rr);
    char host[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, host, sizeof host) < 0) continue;
    std::string h = host;
    while (!h.empty() && h.back() == '.') h.pop_back();
    if (!h.empty()) found.push_back({ns_get16(rdata), std::move(h)});
  }
  if (found.empty()) return none;
  std::stable_sort(found.begin(), found.end(), [](const Target& a, const Target& b) { return a.priority < b.priority; });
  std::vector<std::string> out;
  for (auto& t : found) out.push_back(std::move(t.host));
  return out;
}

Status bindAsComputer(LdapConnection& conn) {
  Krb5 k;
  DefaultRealm m = machineAccount(k);
  if (m.machine.empty()) return Error("this computer has no account in a domain");
  TicketCache cache(k);
  if (Status st = cache.obtain(m.machine, std::nullopt); !st) return st;
  return gssapiBind(conn, cache);
}

Status bindAsPerson(LdapConnection& conn, const std::string& realm, const std::string& user,
                    const std::string& password) {
  if (password.empty()) return Error("empty password");
  // A name with its own realm or an instance is not a person of this domain.
  if (user.empty() || user.find_first_of("@/\\") != std::string::npos) return Error("not a user name");
  // The library takes the password up to a NUL: "right\0junk" would be
  // "right".
  if (password.find('\0') != std::string::npos) return Error("a password holds no NUL byte");
  Krb5 k;
  DefaultRealm m = machineAccount(k);
  TicketCache cache(k);
  if (Status st = cache.obtain(user + "@" + realm, password, m.machine); !st) return st;
  return gssapiBind(conn, cache);
}

}  // namespace tp
