// Opening the directory, reading its people, directory sign-in.
#include "directory/directory.h"

#include <fmt/format.h>
#include <ldap.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/format.h"
#include "base/log.h"
#include "config/config.h"
#include "directory/domain.h"
#include "directory/tls_memory.h"

namespace tp {

namespace {

// Opens a directory, binds to it, and uses the session to read everybody, check one person's
// password or look somebody up by name. These jobs go through openDirectory, which takes the
// caller's opener or the real one; the real one branches to an LDAP server bound as the service
// account or a domain controller bound as the computer. The opener leaves a checkUser function in
// the session, so directoryLogin need not know which kind it has. The person's entry must be found
// first, because the check takes its DN and user name from it.
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMaxControllers = 3;

// The directories a sign-in went to in the clear in this run, each warned
// about once.
std::mutex plainMu;
std::unordered_set<std::string> warnedPlain;

void warnPlainSignIn(const DirectoryCfg& s) {
  // A domain is keyed by its name and not by controller, so reaching it through another controller
  // does not warn again.
  const std::string key = s.kind == "windows" ? s.domain : s.url;
  {
    std::lock_guard lk(plainMu);
    if (!warnedPlain.insert(key).second) return;
  }
  log::warn("directory sign-in: the connection to the directory is not encrypted",
            {{"source", s.mode()}, {"directory", key}, {"hint", "use ldaps:// or enable LDAPS on the domain controller"}});
}

// One text for every refusal, so the answer does not tell whether the name, the password or the
// directory was at fault.
Error signInFailed() { return Error("directory sign-in failed"); }

Result<DirSession> openLDAP(const DirectoryCfg& s, const LdapLimits& limits) {
  // Stopped here because a simple bind with a DN but no password is an unauthenticated bind in
  // LDAP, which a server may accept without checking anything.
  if (s.bindPassword.empty()) return Error("the directory password has not arrived from Tarnwey Print yet");
  // A directory that accepted StartTLS before never gets a password in
  // the clear: its refusal now is more likely a stand-in on the path.
  const PlainFallback fallback = acceptedStartTlsBefore(s) ? PlainFallback::Refused : PlainFallback::Allowed;
  auto conn = dialTLSOrPlain(s.url, s.insecureTLS, limits, fallback);
  if (!conn && conn.error().payload<StartTlsRefused>()) return Error(std::string(kStartTlsRefusedAgain));
  if (!conn) return ldapSafe(conn.error()).wrap("could not reach the directory: ");
  // Recorded before the bind, so the memory is kept even when the service account is then turned
  // away.
  if (conn->startTls()) rememberStartTls(s);
  if (Status st = conn->simpleBind(s.bindDN, s.bindPassword); !st)
    return ldapSafe(st.error()).wrap("the service account could not sign in to the directory: ");
  DirSession session;
  session.plain = conn->plain();
  session.conn = std::move(*conn);
  session.baseDN = s.baseDN;
  // The check binds on the session's own connection as the person's entry.
  session.checkUser = [](LdapConnection& c, const std::string& dn, const std::string&, const std::string& password) {
    // This bind replaces the service account's identity on the connection, so the check has to be
    // the session's last use. directoryLogin has already refused an empty password.
    return c.simpleBind(dn, password);
  };
  return session;
}

// One domain controller: connected in the clear, where the Kerberos bind
// seals the connection itself (controllers refuse a sealed bind inside
// TLS).
Result<DirSession> openController(const DirectoryCfg& s, const std::string& dc, const LdapLimits& limits) {
  const std::string url = "ldap://" + dc;
  auto conn = dialPlain(url, limits);
  if (!conn) return ldapSafe(conn.error()).wrap("could not reach the directory: ");
  if (Status st = bindAsComputer(*conn); !st) {
    if (ldapCodeOf(st.error()) == LDAP_STRONG_AUTH_REQUIRED)
      return Error(
          "the domain requires LDAP signing and the domain controller offers no TLS; give it a certificate "
          "(LDAPS) or set the directory in the portal");
    return ldapSafe(st.error()).wrap("the computer could not sign in to the domain: ");
  }
  // The strength of the SASL layer is known only after the bind. It starts at 0, so both a bind
  // without a sealing layer and an option that cannot be read count as plain.
  ber_len_t ssf = 0;
  ldap_get_option(conn->handle(), LDAP_OPT_X_SASL_SSF, &ssf);
  DirSession session;
  session.plain = ssf == 0;
  // The controller is asked for its base while conn still holds the connection, before the move
  // below.
  if (s.baseDN.empty()) {
    auto base = conn->defaultNamingContext();
    if (!base) return base.error();
    session.baseDN = *base;
  } else {
    session.baseDN = s.baseDN;
  }
  session.conn = std::move(*conn);
  // Captures copies, since the function outlives this call's arguments. It dials the same
  // controller again for the person's bind and leaves the session's own connection bound as the
  // computer.
  session.checkUser = [url, realm = s.domain, limits](LdapConnection&, const std::string&, const std::string& user,
                                                       const std::string& password) -> Status {
    auto again = dialPlain(url, limits);
    if (!again) return again.error();
    return bindAsPerson(*again, realm, user, password);
  };
  return session;
}

// Returns the first session that opens. An unreachable controller and a refused bind both lead on
// to the next one; with five listed, the fourth and fifth are not tried. When all fail, the last
// error is returned.
Result<DirSession> openWindowsDomain(const DirectoryCfg& s, const DirectoryEnv& env) {
  const LdapLimits& limits = env.limits;
  // Lower case serves the controller lookup; the realm for the password check stays s.domain as
  // configured.
  const std::string domain = asciiLower(s.domain);
  std::vector<std::string> dcs = env.controllers ? env.controllers(domain) : domainControllers(domain);
  if (dcs.size() > kMaxControllers) dcs.resize(kMaxControllers);
  std::optional<Error> last;
  for (const std::string& dc : dcs) {
    auto session = openController(s, dc, limits);
    if (session) return session;
    last = session.error();
  }
  if (last) return *last;
  return Error("no domain controller found");
}

}  // namespace

// Any kind other than "windows" is opened as LDAP, which uses the limits but not the controllers
// hook.
Result<DirSession> openDirectoryReal(const DirectoryCfg& settings, const DirectoryEnv& env) {
  if (settings.kind == "windows") return openWindowsDomain(settings, env);
  return openLDAP(settings, env.limits);
}

Result<DirSession> openDirectory(const DirectoryCfg& settings, const DirectoryEnv& env) {
  return env.open ? env.open(settings) : openDirectoryReal(settings, env);
}

DirectoryRead searchDirectory(const DirectoryCfg& settings, const DirectoryEnv& env) {
  DirectoryRead out;
  auto session = openDirectory(settings, env);
  if (!session) {
    out.error = session.error();
    return out;
  }
  // Set before the search, so a failed search still reports the missing encryption.
  out.plain = session->plain;

  SearchRequest req;
  req.base = session->baseDN;
  req.filter = settings.userSearchFilter();
  req.attrs = settings.attrs();
  req.pageSize = kDirectoryPageSize;
  std::unordered_set<std::string> taken;
  bool tooMany = false;
  Status st = session->conn.search(req, [&](LdapEntry&& e) {
    DirectoryUser u = entryUser(e, settings.cardAttr);
    std::string key = normUser(u.username);
    // The first entry for a normalised name wins; returning true skips this one and goes on with
    // the search.
    if (key.empty() || !taken.insert(std::move(key)).second) return true;
    // Comes after the duplicate test, so repeated names do not count: the 50000th person is kept
    // and the 50001st distinct name stops the search.
    if (out.people.size() >= kMaxDirectoryPeople) {
      tooMany = true;
      return false;
    }
    out.people.push_back(std::move(u));
    return true;
  });
  if (!st) {
    out.error = ldapSafe(st.error()).wrap("the directory search failed: ");
  } else if (tooMany) {
    out.error = Error(fmt::format(
        "the directory has more than {} people for these settings; limit it with a group", kMaxDirectoryPeople));
  }
  // Part of a list could be taken for the whole directory, so an error drops what was read.
  if (out.error) out.people.clear();
  return out;
}

namespace {

// The search condition for a name as typed: the part after any DOMAIN\,
// by UPN when it holds "@", else by sAMAccountName; nullopt for names that
// cannot be anyone's.
std::optional<std::string> nameCondition(const std::string& username) {
  std::string name(trimSpace(username));
  if (name.empty() || name.size() > kMaxNameBytes) return std::nullopt;
  // "CORP\ann" becomes "ann"; "CORP\" leaves nothing and is refused on the next line. The length
  // limit above still counted the domain part.
  if (size_t slash = name.rfind('\\'); slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  // The name is escaped because filter syntax in it would change the search: a bare * would match
  // everybody.
  return name.find('@') != std::string::npos ? "(userPrincipalName=" + escapeFilterValue(name) + ")"
                                              : "(sAMAccountName=" + escapeFilterValue(name) + ")";
}

// The one entry the condition selects within the settings' filter and
// group; nullopt for none, two or a failed search.
std::optional<LdapEntry> findOne(DirSession& session, const DirectoryCfg& settings, const std::string& condition) {
  SearchRequest req;
  req.base = session.baseDN;
  req.filter = settings.userSearchFilter(condition);
  req.attrs = settings.attrs();
  // Two entries are enough to tell a unique match from an ambiguous one.
  req.sizeLimit = 2;
  std::vector<LdapEntry> found;
  Status st = session.conn.search(req, [&](LdapEntry&& e) {
    found.push_back(std::move(e));
    return found.size() <= 2;
  });
  // Two matches count as nobody, rather than choosing one to check the password against.
  if (!st || found.size() != 1) return std::nullopt;
  return std::move(found.front());
}

}  // namespace

// Input that cannot succeed is refused before a connection is opened. The person returned is built
// from the directory's entry, not from the typed name.
Result<DirectoryUser> directoryLogin(const std::string& username, const std::string& password,
                                     const DirectoryCfg& settings, const DirectoryEnv& env) {
  // A NUL would end the password early on its way to Kerberos ("right\0junk"
  // would sign in as "right"); nobody's password holds one.
  if (password.empty() || password.size() > kMaxPasswordBytes || password.find('\0') != std::string::npos)
    return signInFailed();
  std::optional<std::string> condition = nameCondition(username);
  if (!condition) return signInFailed();

  auto session = openDirectory(settings, env);
  if (!session) {
    log::warn("directory sign-in: the directory is not available", {log::Attr(session.error())});
    return signInFailed();
  }
  if (session->plain) warnPlainSignIn(settings);
  std::optional<LdapEntry> entry = findOne(*session, settings, *condition);
  if (!entry) return signInFailed();
  DirectoryUser u = entryUser(*entry, settings.cardAttr);
  // An opener supplied by the caller may leave checkUser unset, and calling an empty std::function
  // throws.
  if (u.username.empty() || !session->checkUser) return signInFailed();
  // Passes the entry's user name, not the typed one: bindAsPerson refuses a name with "@", so a
  // sign-in by UPN would fail with the typed text.
  if (!session->checkUser(session->conn, entry->dn, u.username, password)) return signInFailed();
  return u;
}

// Unlike directoryLogin it hands opening errors on, so a caller can tell an unavailable directory
// from an unknown person.
Result<DirectoryUser> directoryLookup(const std::string& username, const DirectoryCfg& settings,
                                      const DirectoryEnv& env) {
  std::optional<std::string> condition = nameCondition(username);
  if (!condition) return Error("not in the directory");
  auto session = openDirectory(settings, env);
  if (!session) return session.error();
  std::optional<LdapEntry> entry = findOne(*session, settings, *condition);
  if (!entry) return Error("not in the directory");
  DirectoryUser u = entryUser(*entry, settings.cardAttr);
  if (u.username.empty()) return Error("not in the directory");
  return u;
}

}  // namespace tp
