// The console entries of the set-up and the service commands: options,
// root rights, the computer's own host, and the exit status.
#include <cstdio>
#include <map>

#include "base/format.h"
#include "platform/host.h"
#include "platform/systemd.h"
#include "setup/setup.h"
#include "sync/pair.h"
#include "sync/portal_file.h"

namespace tp {

namespace {

// -name value and -name=value options, with one or two leading "-", of
// the names allowed; no other words.
Result<std::map<std::string, std::string>> readOptions(const std::vector<std::string>& words,
                                                       std::initializer_list<std::string_view> allowed) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& a = words[i];
    if (a.size() < 2 || a[0] != '-') return Error("unexpected " + quote(a), ErrorKind::Invalid);
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    bool known = false;
    for (std::string_view n : allowed) known = known || n == name;
    if (!known) return Error("flag provided but not defined: -" + name, ErrorKind::Invalid);
    if (!hasValue) {
      if (i + 1 >= words.size()) return Error("flag needs an argument: -" + name, ErrorKind::Invalid);
      value = words[++i];
    }
    out[name] = value;
  }
  return out;
}

void waitForEnter(std::FILE* in, std::FILE* out) {
  std::fputs("\nPress Enter to close this window.", out);
  std::fflush(out);
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
  }
}

}  // namespace

Result<SetupOptions> setupOptions(const std::vector<std::string>& words) {
  auto o = readOptions(words, {"portal", "install-dir", "unit-dir"});
  if (!o) return o.error();
  SetupOptions opts;
  if (o->count("portal")) opts.portal = o->at("portal");
  if (o->count("install-dir")) opts.installDir = o->at("install-dir");
  if (o->count("unit-dir")) opts.unitDir = o->at("unit-dir");
  return opts;
}

SetupHost hostSetup(ServiceManager& services, const ConfigRules& rules) {
  SetupHost h;
  h.services = &services;
  h.runningProgram = [] { return runningProgram(); };
  h.pair = [rules](const std::string& code, const std::string& portal, const std::string& configPath,
                   std::FILE* out) { return pairSiteAndFetch(code, portal, configPath, out, rules); };
  h.lanIp = [] { return lanIP(); };
  h.firewallHint = [] { return firewallHint(); };
  return h;
}

int runSetup(const SetupOptions& given) {
  SetupOptions opts = given;
  if (opts.portal.empty()) opts.portal = kDefaultPortal;
  Status st;
  if (!isRoot()) {
    st = adminHint(Error("the set-up installs a service and writes to " + opts.installDir, ErrorKind::Permission),
                   "setup");
  } else {
    SystemdManager services(opts.unitDir.empty() ? kUnitDir : opts.unitDir);
    st = guidedSetup(stdin, stdout, opts, hostSetup(services, opts.rules));
  }
  if (!st) {
    std::fflush(stdout);
    std::string line = "\nSet-up stopped: " + st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  if (inputIsTerminal()) waitForEnter(stdin, stdout);
  return st ? 0 : 1;
}

Status runServiceCommand(const std::vector<std::string>& words, const std::string& configPath, std::FILE* out) {
  if (words.empty()) return Error("no command", ErrorKind::Invalid);
  auto o = readOptions({words.begin() + 1, words.end()}, {"unit-dir"});
  if (!o) return o.error();
  SystemdManager services(o->count("unit-dir") ? o->at("unit-dir") : kUnitDir);
  auto program = runningProgram();
  if (!program) return program.error();
  auto def = newService(configPath, *program);
  if (!def) return def.error();
  return serviceCommand(words[0], services, *def, out);
}

}  // namespace tp
