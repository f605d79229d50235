/*
 * Runs a private slapd for a test and fills it with a generated company. Slapd::start prepares the
 * folders, certificate and configuration in dir, launches the server, waits for it to answer a
 * search, and then loads LDIF text through ldapadd. That text is built from the kPeople table,
 * numbered extra people and four groups. The suffix, the DNs and the service and admin passwords
 * are repeated as literals in the configuration, the LDIF and the commands, so a change to one
 * must be made in the others and in the constants of Slapd.
 */
#include "support/slapd.h"

#include <fmt/format.h>

#include "base/files.h"
#include "support/loopback.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp::test {

namespace {

constexpr milliseconds kCommandLimit(60000);

// One row of the fixed company. The id names the entry (uid=<id>) and is the local part of its
// mail and userPrincipalName, so it must be unique; sam need not be.
struct Person {
  const char* id;
  const char* given;
  const char* family;
  const char* department;
  int control;       // userAccountControl: 514 is disabled
  const char* card;  // "" for none
  const char* sam;   // sAMAccountName
};

// Group membership is set in companyLdif by id, so renaming a row here means changing it there
// too.
const Person kPeople[] = {
    {"alice", "Alice", "Archer", "Finance", 512, "0004711001", "alice"},
    {"bob", "Bob", "Baker", "IT", 512, "0004711002", "bob"},
    {"carol", "Carol", "Clark", "Finance", 514, "0004711003", "carol"},
    {"dave", "Dave", "Dunn", "Sales", 66048, "", "dave"},
    {"erin", "Erin", "Evans", "Sales", 512, "0004711005", "erin"},
    {"twin1", "Twin", "One", "Sales", 512, "", "twin"},
    {"twin2", "Twin", "Two", "Sales", 512, "", "twin"},
};

// Builds one LDIF record. The blank line at the end separates it from the next record, so records
// can simply be appended to each other.
std::string personLdif(const std::string& id, const std::string& given, const std::string& family,
                       const std::string& department, int control, const std::string& card, const std::string& sam) {
  std::string s = fmt::format(
      "dn: uid={0},ou=people,dc=example,dc=test\nobjectClass: user\nuid: {0}\ncn: {1} {2}\nsn: {2}\n"
      "givenName: {1}\ndisplayName: {1} {2}\nmail: {0}@example.test\nsAMAccountName: {5}\n"
      "userPrincipalName: {0}@example.test\nobjectCategory: person\nuserAccountControl: {4}\n"
      "department: {3}\nuserPassword: {6}\n",
      id, given, family, department, control, sam, Slapd::kPassword);
  // Someone without a card gets no cardNumber attribute at all, rather than an empty one.
  if (!card.empty()) s += "cardNumber: " + card + "\n";
  return s + "\n";
}

// Members are full DNs, which lets a group hold another group. The class groupOfNames is the one
// the memberof overlay is told to watch in config.
std::string groupLdif(const std::string& name, const std::vector<std::string>& members) {
  std::string s = fmt::format(
      "dn: cn={0},ou=groups,dc=example,dc=test\nobjectClass: group\nobjectClass: groupOfNames\ncn: {0}\n"
      "sAMAccountName: {0}\nobjectCategory: group\n",
      name);
  for (const auto& m : members) s += "member: " + m + "\n";
  return s + "\n";
}

// Order matters here: ldapadd adds records one after another, so parents precede children, and
// members precede the groups that name them, since the overlay writes memberOf into entries that
// already exist.
std::string companyLdif(int extraPeople) {
  std::string s =
      "dn: dc=example,dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
      "dn: ou=people,dc=example,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=groups,dc=example,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n"
      "dn: ou=service,dc=example,dc=test\nobjectClass: organizationalUnit\nou: service\n\n"
      "dn: cn=svc-print,ou=service,dc=example,dc=test\nobjectClass: applicationProcess\n"
      "objectClass: simpleSecurityObject\ncn: svc-print\nuserPassword: svc-secret\n\n";
  for (const Person& p : kPeople) s += personLdif(p.id, p.given, p.family, p.department, p.control, p.card, p.sam);
  // For i = 25 this gives uid p00025, family name 25, department Dept 5 (25 % 20) and card
  // 9000000025, so departments repeat after twenty people while ids and cards stay distinct.
  for (int i = 0; i < extraPeople; i++) {
    const std::string id = fmt::format("p{:05}", i);
    s += personLdif(id, "Person", std::to_string(i), "Dept " + std::to_string(i % 20), 512,
                    fmt::format("9{:09}", i), id);
  }
  auto dn = [](const std::string& id) { return "uid=" + id + ",ou=people,dc=example,dc=test"; };
  s += groupLdif("sales", {dn("dave"), dn("erin")});
  s += groupLdif("finance", {dn("alice"), dn("carol")});
  s += groupLdif("it-admins", {dn("bob")});
  // The group sales is itself a member, so it has to be added before this one.
  s += groupLdif("print-users", {dn("alice"), dn("bob"), "cn=sales,ou=groups,dc=example,dc=test"});
  return s;
}

// Builds slapd.conf, where position carries meaning: lines before "database mdb" are global, and
// those after it, including the access rules and the overlay, belong to that database.
std::string config(const std::string& dir, bool tls) {
  std::string s = fmt::format(
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "include {0}/slapd/ad-lite.schema\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "moduleload memberof\n"
      "pidfile {1}/slapd.pid\n"
      "argsfile {1}/slapd.args\n",
      supportDir(), dir);
  if (tls) s += fmt::format("TLSCertificateFile {0}/tls/cert.pem\nTLSCertificateKeyFile {0}/tls/key.pem\n", dir);
  // slapd uses the first access rule that matches, so the userPassword rule must stay above the
  // general one. It lets a bind check the password but lets no reader see it; the rootdn is not
  // bound by these rules.
  s += fmt::format(
      "sizelimit size.soft=500 size.hard=500 size.prtotal=unlimited\n"
      "database mdb\n"
      "maxsize 1073741824\n"
      "suffix \"dc=example,dc=test\"\n"
      "rootdn \"cn=admin,dc=example,dc=test\"\n"
      "rootpw admin-secret\n"
      "directory {0}/data\n"
      "index objectClass,uid,sAMAccountName,userPrincipalName,mail,cardNumber eq\n"
      "access to attrs=userPassword\n  by anonymous auth\n  by * none\n"
      "access to *\n  by dn.exact=\"cn=svc-print,ou=service,dc=example,dc=test\" read\n"
      "  by self read\n  by users read\n  by * none\n"
      "overlay memberof\n"
      "memberof-group-oc groupOfNames\n"
      "memberof-member-ad member\n"
      "memberof-memberof-ad memberOf\n",
      dir);
  return s;
}

// Runs a command to its end and turns a non-zero exit status into an error that points to the log.
Status run(const std::vector<std::string>& argv, const std::string& log, milliseconds limit = kCommandLimit) {
  auto code = runCommand({argv, {}, log}, limit);
  if (!code) return code.error();
  if (*code != 0) return Error(argv[0] + " failed; see " + log);
  return {};
}

}  // namespace

Result<std::unique_ptr<Slapd>> Slapd::start(const std::string& dir, const SlapdOptions& opts) {
  if (std::string missing = missingProgram({"slapd", "ldapadd", "ldapsearch", "openssl"}); !missing.empty())
    return Error(missing + " is not installed");
  // slapd does not create its database directory, so data must exist before it starts.
  for (const char* sub : {"data", "tls"})
    if (auto s = makeDirs(dir + "/" + sub, 0700); !s) return s.error();
  std::unique_ptr<Slapd> d(new Slapd());
  d->dir_ = dir;
  d->tls_ = opts.tls;
  const std::string log = dir + "/commands.log";
  if (opts.tls) {
    // The certificate must be there before slapd reads its configuration. Clients connect by
    // address, hence the IP entry in subjectAltName, and -nodes leaves the key without a
    // passphrase that slapd would have to ask for.
    if (Status st = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/tls/key.pem",
                         "-out", dir + "/tls/cert.pem"},
                        log);
        !st)
      return st.error();
  }
  writeFile(dir + "/slapd.conf", config(dir, opts.tls));

  // A port can be taken between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 3 && !d->proc_.running(); attempt++) {
    // Each attempt takes fresh ports, because the last ones may be what made slapd exit.
    auto port = freePort();
    auto tlsPort = freePort();
    if (!port || !tlsPort) return Error("no free port");
    d->port_ = *port;
    d->tlsPort_ = *tlsPort;
    std::string urls = d->ldapUrl() + "/";
    if (opts.tls) urls += " " + d->ldapsUrl() + "/";
    // With -d, even at level 0, slapd stays in the foreground, so the process held in proc_ is the
    // server itself and can be watched and stopped.
    auto proc = ChildProcess::spawn({{"slapd", "-d", "0", "-f", dir + "/slapd.conf", "-h", urls}, {}, dir + "/slapd.log"});
    if (!proc) return proc.error();
    d->proc_ = std::move(*proc);
    waitUntil(
        [&] {
          // A slapd that has exited ends the wait at once, and the loop then tries other ports
          // instead of sitting out the 15 seconds.
          if (!d->proc_.running()) return true;
          // An anonymous search of the root entry shows that slapd answers. That entry lies
          // outside the database, so its access rules do not apply.
          auto code = runCommand(
              {{"ldapsearch", "-x", "-H", d->ldapUrl(), "-s", "base", "-b", "", "namingContexts"}, {}, ""},
              milliseconds(5000));
          return code && *code == 0;
        },
        milliseconds(15000), milliseconds(100));
  }
  if (!d->proc_.running()) return Error("slapd did not start; see " + dir + "/slapd.log");

  writeFile(dir + "/company.ldif", companyLdif(opts.extraPeople));
  // The time limit grows with the load: 10000 extra people give 60 s + 10000 * 30 ms = 360 s.
  if (Status st = run({"ldapadd", "-x", "-H", d->ldapUrl(), "-D", "cn=admin,dc=example,dc=test", "-w", "admin-secret",
                       "-f", dir + "/company.ldif"},
                      log, kCommandLimit + milliseconds(30) * opts.extraPeople);
      !st)
    return st.error();
  return d;
}

void Slapd::stop() { proc_.stop(); }

}  // namespace tp::test
