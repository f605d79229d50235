// The console entries of the set-up, the service commands and `pair`:
// options, root rights, the computer's own host, and the exit status.
#include <cstdio>
#include <map>

#include "base/console.h"
#include "base/format.h"
#include "platform/host.h"
#include "platform/systemd.h"
#include "setup/setup.h"
#include "sync/pair.h"
#include "sync/portal_file.h"

namespace tp {

namespace {

// Reads to the end of the line, so anything typed before Enter is swallowed too. End of input also
// ends the wait, otherwise a closed input would loop forever.
void waitForEnter(std::FILE* in, std::FILE* out) {
  printConsole(out, "\nPress Enter to close this window.");
  // An int, not a char, so that EOF stays distinct from every byte that can be read.
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
  }
}

}  // namespace

// An option that isn't given keeps the default from SetupOptions. runSetup later replaces an empty
// portal or unit folder with the built-in one.
Result<SetupOptions> setupOptions(const std::vector<std::string>& words) {
  auto o = readFlags(words, {"portal", "install-dir", "unit-dir"});
  if (!o) return o.error();
  SetupOptions opts;
  if (o->count("portal")) opts.portal = o->at("portal");
  if (o->count("install-dir")) opts.installDir = o->at("install-dir");
  if (o->count("unit-dir")) opts.unitDir = o->at("unit-dir");
  return opts;
}

// The result keeps a bare pointer to `services`, which must therefore outlive it. The rules are
// copied into the pairing function and carry no such condition.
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
  // Without root rights guidedSetup is never entered. The error takes the same way out as a failed
  // set-up, so it is printed and the window still waits.
  if (!isRoot()) {
    st = adminHint(Error("the set-up installs a service and writes to " + opts.installDir, ErrorKind::Permission),
                   "setup");
  } else {
    SystemdManager services(opts.unitDir.empty() ? kUnitDir : opts.unitDir);
    st = guidedSetup(stdin, stdout, opts, hostSetup(services, opts.rules));
  }
  if (!st) {
    // stdout may be buffered; flushing it first keeps the steps already reported ahead of the
    // error when both streams go to the same terminal.
    std::fflush(stdout);
    printConsole(stderr, "\nSet-up stopped: " + st.error().message() + "\n");
  }
  // Waits after success and failure alike, so the outcome can be read before a window closes. When
  // input is not a terminal it is skipped, and a script is not held up.
  if (inputIsTerminal()) waitForEnter(stdin, stdout);
  return st ? 0 : 1;
}

Status runServiceCommand(const std::vector<std::string>& words, const std::string& configPath, std::FILE* out) {
  if (words.empty()) return Error("no command", ErrorKind::Invalid);
  // The first word is the command itself, so flags are read from the second on: in "restart
  // -unit-dir X" only the last two words are parsed.
  auto o = readFlags({words.begin() + 1, words.end()}, {"unit-dir"});
  if (!o) return o.error();
  SystemdManager services(o->count("unit-dir") ? o->at("unit-dir") : kUnitDir);
  auto program = runningProgram();
  if (!program) return program.error();
  auto def = newService(configPath, *program);
  if (!def) return def.error();
  return serviceCommand(words[0], services, *def, out);
}

Status pairCommand(const std::vector<std::string>& words, const std::string& configPath, std::FILE* out,
                   const ConfigRules& rules) {
  std::string portal = kDefaultPortal;
  std::string code;
  bool haveCode = false;
  for (size_t i = 0; i < words.size(); i++) {
    // A lone "--" is kept out of the flag branch because it is handled as a separator below.
    if (isFlagWord(words[i]) && words[i] != "--") {
      auto f = readFlag(words, i, {{"portal"}});
      if (!f) return f.error();
      portal = f->value;
      continue;
    }
    if (words[i] == "--" && i + 1 < words.size()) {
      // Everything after "--" is a word; only one code is allowed.
      i++;
    }
    const std::string& word = words[i];
    // A second code is refused rather than replacing the first, and this happens before any
    // pairing starts.
    if (haveCode) return Error("unexpected " + quote(word));
    code = word;
    haveCode = true;
  }
  if (!haveCode) return Error(std::string("usage: tarnwey-print pair <CODE> [-portal ") + kDefaultPortal + "]");
  // A failure returns here, so the advice to restart appears only once the pairing has succeeded.
  if (Status st = pairSiteAndFetch(code, portal, configPath, out, rules); !st) return st;
  printConsole(out,
               "Restart the service to use it: tarnwey-print restart (a running server also picks it up within a "
               "minute).\n");
  return {};
}

}  // namespace tp
