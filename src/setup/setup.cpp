#include "setup/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/console.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/version.h"
#include "pagecount/protocol.h"

namespace tp {

namespace {

constexpr int kAttempts = 5;

// The service writes scan folders as its own user: where they may live
// (the roots the service's definition leaves writable) and how to let it.
void printScanFolderHint(std::FILE* out, const std::string& user) {
  printConsole(out,
               fmt::format("\nScan folders: the service runs as the user {0}. Put them under /srv, /mnt or /media and "
                           "let that user write them, for example: chgrp {0} <folder> && chmod g+rwx <folder>\n",
                           user));
}

// One line of input without its line end; nullopt at the end of input.
std::optional<std::string> readLine(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') return line;
    line += static_cast<char>(c);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The first attempt's line and the line of every later one.
constexpr const char* kAskFirst =
    "Create a pairing code in the Tarnwey Print portal: Sites & print servers > your site > Create pairing code.\n";
constexpr const char* kAskAgain =
    "That does not look like a pairing code. It has 8 letters and digits, for example ABCD-EFGH.\n";

// The page counting program the server runs beside it, copied with the
// program when it lies beside the running one (as a build or an unpacked
// package has it); without it the server counts PDF pages by a byte scan.
Status copyHelper(const std::string& self, const std::string& installDir) {
  const std::string name(pagecount::kProgram);
  const std::string helper = joinPath(dirName(self), name);
  if (!exists(helper)) return {};
  return copyFile(helper, joinPath(installDir, name));
}

// The service's user, made when missing; root's errors with the hint.
Result<ServiceAccount> serviceAccount(const SetupHost& host) {
  auto account = host.services->account();
  if (!account) return adminHint(account.error(), "setup");
  return account;
}

Status firstInstall(std::FILE* in, std::FILE* out, const SetupOptions& opts, const SetupHost& host,
                    const std::string& portal) {
  const std::string programFile = programFileIn(opts.installDir);
  const std::string configFile = configFileIn(opts.installDir);
  printConsole(out, "This sets up the print server on this computer.\n");
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    printConsole(out, attempt == 0 ? kAskFirst : kAskAgain);
    printConsole(out, "\nPairing code (looks like ABCD-EFGH): ");
    auto line = readLine(in);
    if (!line) break;
    std::string code = codeFromLine(*line);
    if (!isPairingCode(code)) continue;

    auto account = serviceAccount(host);
    if (!account) return account.error();
    if (Status st = prepareInstallDir(opts.installDir, *account); !st) return adminHint(st.error(), "setup");
    auto self = host.runningProgram();
    if (!self) return self.error();
    if (!samePath(*self, programFile)) {
      if (Status st = copyFile(*self, programFile); !st) return adminHint(st.error(), "setup");
      if (Status st = copyHelper(*self, opts.installDir); !st) return adminHint(st.error(), "setup");
      printConsole(out, fmt::format("Copied the program to {}\n", programFile));
    }
    printConsole(out, "Pairing with Tarnwey...\n");
    if (Status st = host.pair(code, portal, configFile, out); !st) return st;
    if (Status st = grantServiceFiles(opts.installDir, *account); !st) return adminHint(st.error(), "setup");
    auto def = newService(configFile, programFile);
    if (!def) return def.error();
    // A service left from an earlier installation is replaced.
    (void)host.services->stop();
    (void)host.services->uninstall();
    if (Status st = host.services->install(*def); !st) return adminHint(st.error(), "setup");
    if (Status st = host.services->start(); !st) return st.error().wrap("installed, but the service did not start: ");
    printConsole(out, "\nDone. Tarnwey Print is running as a service and starts with the computer.\n");
    if (std::string hint = host.firewallHint(); !hint.empty()) printConsole(out, hint + "\n");
    printScanFolderHint(out, account->name);
    printPanelAddress(out, host.lanIp());
    printConsole(out,
                 "\nNext: in the portal, add the machines (Machines > Add machine, with each copier's IP address), "
                 "then add the queue to computers.\n");
    return {};
  }
  return Error("no pairing code entered");
}

// Reports the installation and finishes or updates it: a different copy
// of the program replaces the installed one, and a service that is missing
// is installed and one that is not running is started (a set-up that
// stopped after the pairing goes on from there).
Status alreadySetUp(std::FILE* out, const SetupOptions& opts, const SetupHost& host) {
  const std::string programFile = programFileIn(opts.installDir);
  auto def = newService(configFileIn(opts.installDir), programFile);
  const ServiceState state = def ? host.services->state() : ServiceState::Unknown;
  printConsole(out, fmt::format("Tarnwey Print is already set up on this computer ({}).\nService: {}\n",
                                opts.installDir, stateText(state)));
  auto account = serviceAccount(host);
  if (!account) return account.error();
  if (Status st = checkInstallDir(opts.installDir, *account); !st) return st;
  auto self = host.runningProgram();
  const bool update = self && def && !samePath(*self, programFile);
  if (update) {
    printConsole(out, fmt::format("\nUpdating the installed program to version {}...\n", kVersion));
    (void)host.services->stop();
    Status st = copyFile(*self, programFile);
    if (st) st = copyHelper(*self, opts.installDir);
    if (!st) {
      (void)host.services->start();
      return adminHint(st.error().wrap("could not replace the program: "), "setup");
    }
  }
  // Files made by root since (a pairing, a service that ran as root) go to
  // the service before it starts again.
  if (Status st = prepareInstallDir(opts.installDir, *account); !st) return adminHint(st.error(), "setup");
  if (Status st = grantServiceFiles(opts.installDir, *account); !st) return adminHint(st.error(), "setup");
  if (def && (update || state == ServiceState::Unknown)) {
    if (Status st = host.services->install(*def); !st)
      return adminHint(st.error().wrap("could not install the service: "), "setup");
  }
  if (update) {
    if (Status st = host.services->start(); !st) return st.error().wrap("updated, but the service did not start: ");
    printConsole(out, fmt::format("Updated to {} and restarted.\n", kVersion));
  } else if (def && (state == ServiceState::Unknown || state == ServiceState::Stopped)) {
    if (Status st = host.services->start(); !st) return st.error().wrap("installed, but the service did not start: ");
    printConsole(out,
                 state == ServiceState::Unknown ? "Installed and started the service.\n" : "Started the service.\n");
  }
  printScanFolderHint(out, account->name);
  printPanelAddress(out, host.lanIp());
  return {};
}

}  // namespace

std::string programFileIn(const std::string& installDir) { return joinPath(installDir, "tarnwey-print"); }
std::string configFileIn(const std::string& installDir) { return joinPath(installDir, "tarnwey-print.json"); }
std::string pairingFileIn(const std::string& installDir) { return joinPath(installDir, "portal.json"); }

bool needsSetup(const std::string& configPath, bool startedByServiceManager) {
  if (startedByServiceManager) return false;
  if (exists(configPath)) return false;
  return !exists(joinPath(dirName(configPath), "portal.json"));
}

std::string codeFromLine(std::string_view line) {
  std::string last;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
    if (i > start) last = line.substr(start, i - start);
  }
  for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return last;
}

bool isPairingCode(std::string_view code) {
  auto alnum = [](std::string_view s) {
    for (char c : s)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
  };
  if (code.size() == 8) return alnum(code);
  return code.size() == 9 && code[4] == '-' && alnum(code.substr(0, 4)) && alnum(code.substr(5));
}

Status guidedSetup(std::FILE* in, std::FILE* out, const SetupOptions& opts, const SetupHost& host) {
  printConsole(out, fmt::format("Tarnwey Print Server {}\n\n", kVersion));
  const std::string portal = opts.portal;
  if (!exists(pairingFileIn(opts.installDir))) return firstInstall(in, out, opts, host, portal);
  return alreadySetUp(out, opts, host);
}

void printPanelAddress(std::FILE* out, const std::string& address) {
  printConsole(out, fmt::format("\nRelease screen for copiers, tablets and phones:\n  http://{}:8631/panel/\n",
                                address.empty() ? "<this computer's IP address>" : address));
  printConsole(
      out, "Open it in the copier's web browser, or on a tablet next to the machine, and choose the machine once.\n");
}

bool samePath(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code ea, eb;
  fs::path ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  if (ea || eb) {
    ra = a;
    rb = b;
  }
  return ra.lexically_normal() == rb.lexically_normal();
}

Status copyFile(const std::string& from, const std::string& to) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) return Error::fromErrno(errno, "open " + from);
  // A name nobody could have planted a link or a file at beforehand, its
  // mode set before its first byte.
  auto dst = createTempBeside(to, 0755);
  if (!dst) return dst.error();
  auto fail = [&](Error e) -> Status {
    dst->fd.close();
    ::unlink(dst->path.c_str());
    return e;
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "read " + from));
    if (n == 0) break;
    if (Status st = writeAll(dst->fd.get(), std::string_view(buf, static_cast<size_t>(n)), dst->path); !st)
      return fail(st.error());
  }
  // The bytes are made durable before the rename puts them in place.
  if (::fsync(dst->fd.get()) != 0) return fail(Error::fromErrno(errno, "sync " + dst->path));
  if (dst->fd.close() != 0) return fail(Error::fromErrno(errno, "close " + dst->path));
  // rename replaces the old file in one step, also while it runs.
  if (::rename(dst->path.c_str(), to.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + dst->path));
  return syncDir(dirName(to));
}

}  // namespace tp
