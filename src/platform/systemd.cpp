#include "platform/systemd.h"

#include <unistd.h>

#include <cerrno>

#include "base/child.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/account.h"

namespace tp {

namespace {

const std::string kUnit = std::string(kServiceName) + ".service";

// One word of a command line in a unit file: in double quotes, with "\" and
// the quote escaped, "%" doubled (a specifier otherwise) and "$" doubled (a
// variable otherwise). newService has refused control characters.
std::string unitWord(std::string_view w) {
  std::string out = "\"";
  for (char c : w) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

// One path of a path list (ReadWritePaths=): in double quotes with "\" and
// the quote escaped and "%" doubled; "$" is no variable there.
std::string pathWord(std::string_view p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

std::string oneLine(std::string_view s) {
  std::string out(trimSpace(s));
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::string unitFileText(const ServiceDefinition& def) {
  std::string s;
  s += "# " + std::string(kServiceDisplayName) + ": the print server as a systemd service.\n";
  s += "[Unit]\n";
  s += "Description=" + std::string(kServiceDescription) + "\n";
  s += "Documentation=man:tarnwey-print(1)\n";
  s += "After=network-online.target\n";
  s += "Wants=network-online.target\n";
  s += "\n[Service]\n";
  // READY=1 once the listeners are bound, STOPPING=1 on the stop signal.
  s += "Type=notify\n";
  s += "ExecStart=" + unitWord(def.program) + " -config " + unitWord(def.configPath) + "\n";
  s += "Restart=always\n";
  s += "RestartSec=30\n";
  // The listeners stop within 10 s and everything within 15 s.
  s += "TimeoutStopSec=20\n";
  // Many copiers and computers keep connections open at once.
  s += "LimitNOFILE=65536\n";
  // Its own system user, no capabilities at all (every port it listens on
  // is above 1024) and sandboxing that no feature needs to be without.
  s += "User=" + std::string(kServiceUser) + "\n";
  s += "Group=" + std::string(kServiceUser) + "\n";
  s += "CapabilityBoundingSet=\n";
  s += "AmbientCapabilities=\n";
  // The whole file system is read-only but for the installation folder
  // (configuration, pairing, site key, certificate, spool) and the roots
  // where scan folders live: /srv for folders this computer shares, /mnt
  // and /media for mounted shares. Naming the roots rather than each scan
  // folder lets a folder the portal adds later work without a change here;
  // what the service may write inside them is left to ordinary file
  // permissions. A root that does not exist is skipped ("-").
  s += "ProtectSystem=strict\n";
  s += "ReadWritePaths=" + pathWord(dirName(def.configPath)) + " -/srv -/mnt -/media\n";
  s += "ProtectHome=read-only\n";
  // The machine keytab stays root's alone: systemd hands the service a copy
  // in $CREDENTIALS_DIRECTORY. Without a keytab (a computer that is not in
  // a domain) the start would fail; the fallback is instead a keytab that
  // holds no key (its format's two version bytes).
  s += "LoadCredential=krb5.keytab:/etc/krb5.keytab\n";
  s += "SetCredential=krb5.keytab:\\x05\\x02\n";
  // The spool key, sealed (on a machine with a TPM, to it) with
  // systemd-creds; without that file the server uses spool.key.
  s += "LoadCredentialEncrypted=spool-key:/etc/credstore.encrypted/tarnwey-print.spool-key\n";
  s += "SetCredential=spool-key:none\n";
  // It needs local, Internet and netlink sockets (interface addresses) and
  // nothing of the kernel beyond an ordinary network service's calls; it
  // sets its children's resource limits but never changes users.
  s += "RemoveIPC=yes\n";
  s += "NoNewPrivileges=yes\n";
  s += "PrivateTmp=yes\n";
  s += "PrivateDevices=yes\n";
  s += "PrivateMounts=yes\n";
  s += "ProtectKernelTunables=yes\n";
  s += "ProtectKernelModules=yes\n";
  s += "ProtectKernelLogs=yes\n";
  s += "ProtectControlGroups=yes\n";
  s += "ProtectClock=yes\n";
  s += "ProtectHostname=yes\n";
  s += "ProtectProc=invisible\n";
  s += "RestrictSUIDSGID=yes\n";
  s += "RestrictRealtime=yes\n";
  s += "RestrictNamespaces=yes\n";
  s += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  s += "LockPersonality=yes\n";
  s += "MemoryDenyWriteExecute=yes\n";
  s += "SystemCallArchitectures=native\n";
  s += "SystemCallFilter=@system-service\n";
  s += "SystemCallFilter=~@privileged\n";
  s += "SystemCallErrorNumber=EPERM\n";
  s += "\n[Install]\n";
  s += "WantedBy=multi-user.target\n";
  return s;
}

Result<ServiceAccount> SystemdManager::account() { return ensureAccount(kServiceUser); }

std::string SystemdManager::unitPath() const { return joinPath(unitDir_, kUnit); }

Result<std::string> SystemdManager::systemctl(const std::vector<std::string>& words) const {
  std::string program = findExecutable("systemctl");
  if (program.empty()) return Error("systemctl not found: this computer does not run systemd", ErrorKind::NotFound);
  std::vector<std::string> argv{program, "--no-ask-password"};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildLimits lim;
  lim.memoryBytes = int64_t{1} << 30;
  lim.cpu = std::chrono::seconds(60);
  lim.wall = std::chrono::minutes(2);
  lim.outputMax = 16384;
  lim.errorsToOutput = true;
  std::string what = "systemctl";
  for (const std::string& w : words) what += " " + w;
  auto r = runChild(argv, lim);
  if (!r) return r.error().wrap(what + ": ");
  if (r->status != 0) {
    std::string text = oneLine(r->output);
    if (text.empty()) text = "exit status " + std::to_string(r->status);
    return Error(what + ": " + text);
  }
  return r->output;
}

Status SystemdManager::install(const ServiceDefinition& def) {
  if (Status st = writeFileAtomic(unitPath(), unitFileText(def), 0644); !st) return st;
  if (auto r = systemctl({"daemon-reload"}); !r) return r.error();
  if (auto r = systemctl({"enable", kUnit}); !r) return r.error();
  return {};
}

Status SystemdManager::uninstall() {
  if (auto r = systemctl({"disable", kUnit}); !r) return r.error();
  if (::unlink(unitPath().c_str()) != 0 && errno != ENOENT) return Error::fromErrno(errno, "remove " + unitPath());
  if (auto r = systemctl({"daemon-reload"}); !r) return r.error();
  return {};
}

Status SystemdManager::start() {
  if (auto r = systemctl({"start", kUnit}); !r) return r.error();
  return {};
}

Status SystemdManager::stop() {
  if (auto r = systemctl({"stop", kUnit}); !r) return r.error();
  return {};
}

Status SystemdManager::restart() {
  if (auto r = systemctl({"restart", kUnit}); !r) return r.error();
  return {};
}

ServiceState SystemdManager::state() {
  auto r = systemctl({"show", "--property=LoadState", "--property=ActiveState", kUnit});
  if (!r) return ServiceState::Unknown;
  std::string load, active;
  std::string_view rest = *r;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("LoadState=")) load = trimSpace(line.substr(10));
    if (line.starts_with("ActiveState=")) active = trimSpace(line.substr(12));
  }
  if (load.empty() || load == "not-found") return ServiceState::Unknown;
  if (active == "active") return ServiceState::Running;
  if (active == "inactive" || active == "failed") return ServiceState::Stopped;
  return ServiceState::Other;
}

}  // namespace tp
