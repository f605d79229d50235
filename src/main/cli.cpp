#include "main/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "base/format.h"
#include "directory/settings.h"
#include "auth/hash_command.h"
#include "config/config.h"
#include "discover/discoverer.h"
#include "discover/makers.h"
#include "dnssd/records.h"
#include "installed/installed.h"
#include "main/search_sources.h"
#include "main/service.h"
#include "platform/account.h"
#include "platform/host.h"
#include "setup/setup.h"
#include "sync/pair.h"

namespace tp {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  printConsole(stderr, "tarnwey-print: " + message + "\n");
  std::exit(1);
}

// A command run as root (pair, hash-pin) may make files in the service's
// folder (the pairing, the configuration, the site key) that the service,
// running as its own user, could not read: they go to that user as the
// set-up leaves them. The service's folder is the one the set-up or the
// package gave to the service's group; any other folder is left alone.
void handToService(const std::string& configPath) {
  if (::geteuid() != 0) return;
  std::string dir = dirName(configPath);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_gid == 0) return;
  auto account = lookupAccount(kServiceUser);
  if (!account || st.st_gid != account->gid) return;
  if (Status granted = grantServiceFiles(dir, *account); !granted)
    printConsole(stderr,
                 "warning: the service may not read what this command wrote: " + granted.error().message() + "\n");
}

void usage() {
  printConsole(
      stderr,
      "Usage: tarnwey-print [-config <path>] [command]\n"
      "  -config <path>  site configuration file\n"
      "Commands: setup, install, uninstall, start, stop, restart, pair, hash-pin, hash-card, hash-password,\n"
      "  discover, dns-sd-records [-host <name>].\n"
      "With no command the print server runs in the foreground (or, in a console with nothing set up,\n"
      "the guided set-up).\n");
}

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) fatal(Error::fromErrno(errno, "getwd").message());
  return joinPath(buf, p);
}

}  // namespace

std::string defaultConfigPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "tarnwey-print.json";
  buf[n] = 0;
  return joinPath(dirName(buf), "tarnwey-print.json");
}

int cliMain(int argc, char** argv) {
  // Every configuration read from here on has its directory settings checked.
  const ConfigRules rules = configRules();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string configPath = defaultConfigPath();
  size_t i = 0;
  // Options are read up to the first word that is not an option.
  while (i < args.size()) {
    if (!isFlagWord(args[i])) break;
    if (args[i] == "--") {
      i++;
      break;
    }
    auto flag = readFlag(args, i, {{"h", false}, {"help", false}, {"config"}});
    if (!flag) {
      printConsole(stderr, flag.error().message() + "\n");
      usage();
      return 2;
    }
    if (flag->name == "h" || flag->name == "help") {
      usage();
      return 0;
    }
    configPath = flag->value;
    i++;
  }
  configPath = absolutePath(configPath);
  std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  std::string command = rest.empty() ? "" : rest[0];

  if (command.empty()) {
    if (needsSetup(configPath, startedByServiceManager())) {
      SetupOptions fresh;
      fresh.rules = rules;
      return runSetup(fresh);
    }
    return runForeground(configPath, rules);
  }
  if (command == "setup") {
    auto opts = setupOptions({rest.begin() + 1, rest.end()});
    if (!opts) fatal(opts.error().message());
    opts->rules = rules;
    return runSetup(*opts);
  }
  if (isServiceCommand(command)) {
    if (Status st = runServiceCommand(rest, configPath, stdout); !st) fatal(st.error().message());
    return 0;
  }
  if (command == "pair") {
    Status st = pairCommand({rest.begin() + 1, rest.end()}, configPath, stdout, rules);
    handToService(configPath);
    if (!st) fatal(st.error().message());
    return 0;
  }
  if (command == "discover") {
    // The search needs no pairing; a configuration that turns the network
    // search off is obeyed.
    bool networkSearch = true;
    if (auto c = loadConfig(configPath, rules); c) {
      networkSearch = c->networkSearch;
    } else if (c.error().kind() != ErrorKind::NotFound) {
      fatal(c.error().message());
    }
    compileMakerPatterns();
    compileInstalledPatterns();
    if (Status st = discoverCommand(stdout, thisComputer(), networkSearch); !st) fatal(st.error().message());
    return 0;
  }
  if (command == "dns-sd-records") {
    // The records of the queues in force, for a site's DNS server; -host
    // names this server (default: its host name).
    auto flags = readFlags({rest.begin() + 1, rest.end()}, {"host"});
    if (!flags) fatal(flags.error().message());
    auto c = loadConfig(configPath, rules);
    if (!c) fatal(c.error().message());
    std::string host = flags->count("host") ? flags->at("host") : hostName();
    if (host.empty()) fatal("this computer's host name is unknown: give it with -host <name>");
    printConsole(stdout, dnssd::zoneRecords(*c, host));
    return 0;
  }
  if (command == "hash-pin" || command == "hash-card" || command == "hash-password") {
    auto line = hashCommand(rest, configPath, rules);
    handToService(configPath);
    if (!line) fatal(line.error().message());
    printConsole(stdout, line.value() + "\n");
    return 0;
  }
  fatal("unknown command " + quote(command));
}

}  // namespace tp
