// The guided set-up: started by a person from a console with nothing set up
// (or with the `setup` command), it asks for the pairing code made in the
// portal, installs the program into the installation folder, pairs, fetches
// the configuration, installs and starts the service, and says where the
// release screen is. Started again later it reports the installation and,
// when it is another copy of the program, replaces the installed program
// and restarts the service; it also finishes what an interrupted set-up
// left (a service missing or stopped).
//
// The service runs as its own system user: the set-up makes it, leaves the
// installation folder root's with that user's group allowed to add files
// (sticky, so the service never replaces root's program) and gives the
// user the files the service writes. Root writes into that folder only
// through fresh names and descriptors that follow no link.
//
// Console functions: call them from the main thread of a command.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "setup/service.h"

namespace tp {

inline constexpr const char* kInstallDir = "/opt/tarnwey-print";

// Where the set-up installs and which portal it pairs with.
struct SetupOptions {
  std::string installDir = kInstallDir;  // program, configuration, pairing
  std::string unitDir;                   // the service's unit folder; "" for the system's
  std::string portal;                    // the portal's address; "" for the default
  ConfigRules rules;                     // the configuration fetched at pairing is normalised under them
};

// What the set-up needs of this computer and of the portal link; the
// program's own are hostSetup's, tests replace them.
struct SetupHost {
  ServiceManager* services = nullptr;
  std::function<Result<std::string>()> runningProgram;
  // Pairs with the code and writes the pairing and the configuration file
  // (pairSiteAndFetch); prints its own lines.
  std::function<Status(const std::string& code, const std::string& portal, const std::string& configPath,
                       std::FILE* out)>
      pair;
  std::function<std::string()> lanIp;
  std::function<std::string()> firewallHint;
};

// The files of an installation folder.
std::string programFileIn(const std::string& installDir);  // tarnwey-print
std::string configFileIn(const std::string& installDir);   // tarnwey-print.json
std::string pairingFileIn(const std::string& installDir);  // portal.json

// Whether a bare start (no command) runs the set-up: never when a service
// manager started the process; otherwise when neither the configuration
// file nor portal.json beside it exists.
bool needsSetup(const std::string& configPath, bool startedByServiceManager);

// A typed line read as a pairing code: upper case, the last word (none
// when the line is blank).
std::string codeFromLine(std::string_view line);
// Four letters or digits, an optional "-", four more.
bool isPairingCode(std::string_view code);

// The flow on the console's input and output. Both branches make the
// service's user when missing, refuse an unsafe installation folder
// (checkInstallDir) and give the service its files (grantServiceFiles).
// Already set up, it installs the service when it is missing (or when the
// program is updated, so that a new definition arrives with it) and starts
// it when it is not running, so that a set-up that stopped after pairing
// is finished by running it again. Errors: "no pairing code entered" (five
// refused codes, or the end of input), the pairing's error, folder, copy
// and user errors with the root hint, "installed, but the service did not
// start: %w", "could not replace the program: %w" (root hint), "could not
// install the service: %w" (root hint), "updated, but the service did not
// start: %w".
Status guidedSetup(std::FILE* in, std::FILE* out, const SetupOptions& opts, const SetupHost& host);

// The entry of the `setup` command and of a bare start that needs the
// set-up: refuses to go on without root rights (saying how to run it with
// sudo), runs the flow on standard input and output, prints
// "\nSet-up stopped: <error>" to standard error when it failed and, when a
// person is at a terminal, waits for Enter. Returns the exit status: 0, or
// 1 when it failed.
int runSetup(const SetupOptions& opts);

// The `setup` command's words (after "setup"): -portal <address>,
// -install-dir <folder>, -unit-dir <folder>. Errors: "flag provided but not
// defined: -%s", "flag needs an argument: -%s", "unexpected %q".
Result<SetupOptions> setupOptions(const std::vector<std::string>& words);

// "\nRelease screen for copiers, tablets and phones:\n  http://<address>:8631/panel/\n"
// and how to use it; address is the computer's LAN address or, when
// empty, "<this computer's IP address>".
void printPanelAddress(std::FILE* out, const std::string& address);

// Whether two paths name the same file: symbolic links resolved when both
// resolve, "." and ".." parts and doubled separators removed.
bool samePath(const std::string& a, const std::string& b);

// Copies a program file to `to` through a temporary file beside it with a
// fresh random name (created only when no file or link has that name, mode
// 0755 from its first byte, synced) and a rename over `to`, then syncs the
// folder: a running program is replaced whole, a failure leaves the old one
// and removes the temporary file, and a link planted in the folder is
// never followed.
Status copyFile(const std::string& from, const std::string& to);

// Refuses an installation folder that someone other than root could change
// while root installs into it: "the installation folder %q " and why: "is a
// symbolic link; ...", "is not a folder", "belongs to user N, ...", "is
// writable by every user (mode NNNN); ...", "is writable by group N (mode
// NNNN); ..." (writable by the service's group is allowed with the sticky
// bit, as prepareInstallDir leaves it). A folder that does not exist yet is
// fine.
Status checkInstallDir(const std::string& dir, const ServiceAccount& account);

// Checks the folder (checkInstallDir), makes it with its parents when
// missing and gives it to the service's group with mode 01775: the service
// may add files and replace those it owns, never root's program beside
// them. Errors: checkInstallDir's, "mkdir|open|chown|chmod <dir>: ...".
Status prepareInstallDir(const std::string& dir, const ServiceAccount& account);

// Gives the service's user the files of the installation folder that the
// service writes (configuration, portal.json, portal-state.json, site.key, spool.key,
// tls.crt, tls.key and the spool folder with what it holds) where they
// belong to the user running the set-up: made by root (the pairing, an
// older service that ran as root). Links, special files and files with
// another name elsewhere are left alone. Errors: "stat|open|chown <path>: ...".
Status grantServiceFiles(const std::string& dir, const ServiceAccount& account);

// The service commands' console entry: words[0] is the command ("install",
// ...), then -unit-dir <folder> (the system's unit folder by default). The
// service runs this program with -config configPath.
Status runServiceCommand(const std::vector<std::string>& words, const std::string& configPath, std::FILE* out);

// The `pair` command: `pair <CODE> [-portal <address>]`, options and code
// in any order. Errors: "unexpected %q" (a second code), "usage:
// tarnwey-print pair <CODE> [-portal <default>]", an option error, or the
// pairing's error. On success prints the restart hint. The configuration
// is fetched and checked under `rules` (pairSiteAndFetch).
Status pairCommand(const std::vector<std::string>& words, const std::string& configPath, std::FILE* out,
                   const ConfigRules& rules);

// The computer's own SetupHost on the manager given.
SetupHost hostSetup(ServiceManager& services, const ConfigRules& rules);

}  // namespace tp
