// The directory settings: reading, rules, filters, the directory in force.
#include "directory/settings.h"

#include <fmt/format.h>
#include <lber.h>
#include <ldap.h>

#include <cctype>
#include <memory>

#include "base/format.h"
#include "base/json_reader.h"
#include "directory/domain.h"

// libldap's filter encoder, the one every search runs its filter through.
// It is exported but not declared in the installed headers.
extern "C" int ldap_pvt_put_filter(BerElement* ber, const char* str);

namespace tp {

namespace {

// Marks the error as bad input, so callers can tell a settings mistake from other failures by its
// kind.
Error invalid(std::string msg) { return Error(std::move(msg), ErrorKind::Invalid); }

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// The 1 frees the buffer as well, since checkSearchFilter allocates the element itself and nothing
// else holds its memory.
struct BerFree {
  void operator()(BerElement* b) const { ber_free(b, 1); }
};

struct DnFree {
  void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};

// Whether the URL has the scheme ldap or ldaps and a host.
bool isDirectoryUrl(const std::string& url) {
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(url.c_str(), &desc) != LDAP_URL_SUCCESS || !desc) return false;
  std::unique_ptr<LDAPURLDesc, decltype(&ldap_free_urldesc)> own(desc, &ldap_free_urldesc);
  const std::string scheme = desc->lud_scheme ? asciiLower(desc->lud_scheme) : std::string();
  const bool host = desc->lud_host && *desc->lud_host;
  return (scheme == "ldap" || scheme == "ldaps") && host;
}

}  // namespace

// Works byte by byte, so a value cannot close or extend the filter it is put into: "a(b" becomes
// "a\28b", and "é" in UTF-8 becomes "\c3\a9". The unsigned type keeps ch >> 4 between 0 and 15 for
// bytes above 0x7f.
std::string escapeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    const bool plain = ch > 0x20 && ch < 0x7f && ch != '*' && ch != '(' && ch != ')' && ch != '\\';
    if (plain || ch == ' ') {
      out += static_cast<char>(ch);
    } else {
      out += '\\';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    }
  }
  return out;
}

// Encodes the filter into a scratch buffer that is then thrown away; only the encoder's verdict
// counts. Nothing is sent, so it can run while settings are being checked.
Status checkSearchFilter(std::string_view filter) {
  // The encoder reads a C string: a NUL inside would end the text early.
  if (filter.find('\0') != std::string_view::npos) return Error(ldap_err2string(LDAP_FILTER_ERROR));
  std::unique_ptr<BerElement, BerFree> ber(ber_alloc_t(LBER_USE_DER));
  if (!ber) return Error(ldap_err2string(LDAP_NO_MEMORY));
  const std::string text(filter);
  if (ldap_pvt_put_filter(ber.get(), text.c_str()) != 0) return Error(ldap_err2string(LDAP_FILTER_ERROR));
  return {};
}

// An empty text parses as a DN without parts and gives true, so a caller that needs a name must
// test for empty first, as normalise does for groupDN.
bool isDistinguishedName(std::string_view dn) {
  if (dn.find('\0') != std::string_view::npos) return false;
  LDAPDN parsed = nullptr;
  const std::string text(dn);
  if (ldap_str2dn(text.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
  std::unique_ptr<LDAPRDN, DnFree> own(parsed);
  return true;
}

// Changes the fields in place while checking them, so after an error some are already trimmed and
// others are not. Filter, group and card attribute are checked for every kind, the connection
// fields only for "ldap". An unknown kind is reported last, after any fault in the shared fields.
Status DirectoryCfg::normalise() {
  kind = asciiLower(trimSpace(kind));
  if (kind.empty()) kind = "ldap";

  userFilter = trimmed(userFilter);
  if (userFilter.empty()) userFilter = kDefaultUserFilter;
  // front and back need a non-empty string, which the default just above provides.
  if (userFilter.front() != '(' || userFilter.back() != ')')
    return invalid("user_filter must be an LDAP filter in brackets");
  if (Status st = checkSearchFilter(userFilter); !st) return invalid("user_filter: " + st.error().message());

  groupDN = trimmed(groupDN);
  if (!groupDN.empty() && !isDistinguishedName(groupDN)) return invalid("group_dn is not a valid DN");

  cardAttr = trimmed(cardAttr);
  // These characters have a meaning in filters, DNs or attribute lists, so a name holding one
  // could not stand as a single attribute.
  if (cardAttr.find_first_of("()=*,\\ ") != std::string::npos) return invalid("card_attribute must be an attribute name");

  if (kind == "ldap") {
    url = trimmed(url);
    if (!isDirectoryUrl(url)) return invalid("url must be ldap://host or ldaps://host");
    baseDN = trimmed(baseDN);
    if (baseDN.empty()) return invalid("base_dn is required");
    bindDN = trimmed(bindDN);
    if (bindDN.empty()) return invalid("bind_dn is required (a service account that can read users)");
    // The password may still be missing: it arrives with a full pull.
    return {};
  }
  if (kind == "windows") return {};
  return invalid(fmt::format("kind {} is not supported (use ldap or windows)", quote(kind)));
}

std::string DirectoryCfg::mode() const { return kind == "windows" ? "windows-domain" : "ldap"; }

// LdapEntry::values compares names exactly, so these spellings must stay the same as those
// entryUser asks for. A field added there needs its attribute here as well.
std::vector<std::string> DirectoryCfg::attrs() const {
  std::vector<std::string> a{"sAMAccountName", "userPrincipalName", "displayName", "mail", "department", "memberOf"};
  if (!cardAttr.empty()) a.push_back(cardAttr);
  return a;
}

// Leaves out the bind password.
std::string DirectoryCfg::describe() const { return fmt::format("{} {} base={} bind={}", kind, url, baseDN, bindDN); }

// Wraps from the inside out: with filter F, group G and extra E the result is
// (&(&F(memberOf:rule:=G))E), so an entry must meet all three. The group DN is escaped here, but
// extra goes in as it stands: the caller must bracket it and escape its values. The default covers
// settings that never went through normalise.
std::string DirectoryCfg::userSearchFilter(std::string_view extra) const {
  std::string f = userFilter.empty() ? std::string(kDefaultUserFilter) : userFilter;
  if (!groupDN.empty())
    f = fmt::format("(&{}(memberOf:{}:={}))", f, kNestedMemberRule, escapeFilterValue(groupDN));
  if (!extra.empty()) f = fmt::format("(&{}{})", f, extra);
  return f;
}

// Only reads the fields; rules and defaults come with normalise, which the caller runs afterwards.
// The reader's status is asked once, after the last key.
Result<DirectoryCfg> parseDirectoryCfg(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error();
  DirectoryCfg d;
  json::ObjectReader r(*v, "directory");
  if (!r.isObject()) return invalid("directory must be an object");
  r.text("kind", d.kind);
  r.text("url", d.url);
  r.text("base_dn", d.baseDN);
  r.text("bind_dn", d.bindDN);
  r.text("bind_password", d.bindPassword);
  r.text("user_filter", d.userFilter);
  r.text("group_dn", d.groupDN);
  r.text("card_attribute", d.cardAttr);
  r.boolean("insecure_skip_verify", d.insecureTLS);
  if (Status st = r.status(); !st) return st.error();
  return d;
}

// Three outcomes: no directory JSON gives an empty optional, which is not an error; text that does
// not parse or breaks a rule gives the error; otherwise the settings come back normalised.
Result<std::optional<DirectoryCfg>> configuredDirectory(const Config& c) {
  if (!c.directoryJSON) return std::optional<DirectoryCfg>();
  auto d = parseDirectoryCfg(*c.directoryJSON);
  if (!d) return d.error();
  if (Status st = d->normalise(); !st) return st.error();
  return std::optional<DirectoryCfg>(std::move(*d));
}

// A configured "ldap" directory wins, and the joined domain is then not even looked up. In the
// other cases the domain decides, and without one there is no directory. An error from
// configuredDirectory counts here as nothing configured and is not passed on.
std::optional<DirectoryCfg> effectiveDirectory(const Config& c, const std::function<std::string()>& joined) {
  auto configured = configuredDirectory(c);
  std::optional<DirectoryCfg> mine = configured ? std::move(*configured) : std::nullopt;
  if (mine) mine->spoolDir = c.spoolDir;
  if (mine && mine->kind == "ldap") return mine;
  const std::string domain = joined ? joined() : joinedDomain();
  if (domain.empty()) return std::nullopt;
  DirectoryCfg d;
  d.kind = "windows";
  d.userFilter = kDefaultUserFilter;
  d.domain = domain;
  d.spoolDir = c.spoolDir;
  // "corp.example" becomes "CORP.EXAMPLE". The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& ch : d.domain) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Only the settings about who may be found carry over. URL, base DN, bind account and
  // insecureTLS keep their defaults even if the configuration names them.
  if (mine) {
    d.userFilter = mine->userFilter;
    d.groupDN = mine->groupDN;
    d.cardAttr = mine->cardAttr;
  }
  return d;
}

ConfigRules configRules() {
  ConfigRules rules;
  // Normalises a local copy just for the verdict. The text itself stays as written, which is why
  // configuredDirectory normalises again on reading.
  rules.directory = [](const std::string& text) -> Status {
    auto d = parseDirectoryCfg(text);
    if (!d) return d.error();
    return d->normalise();
  };
  return rules;
}

}  // namespace tp
