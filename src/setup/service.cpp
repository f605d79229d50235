/*
 * Checks the two paths of a service definition and turns a command word into a call on a
 * ServiceManager. One table serves both the test for a known word and its execution, so the two
 * can't disagree. A failed call goes through adminHint, which adds advice about sudo when the
 * error looks like a refusal for want of rights.
 */
#include "setup/service.h"

#include <array>
#include <functional>
#include <utility>

#include "base/console.h"
#include "base/format.h"

namespace tp {

namespace {

// The first control character of s, if any (C0, DEL).
bool hasControl(std::string_view s) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Status checkPath(const std::string& p) {
  if (p.empty() || p[0] != '/') return Error("service: " + quote(p) + " is not an absolute path", ErrorKind::Invalid);
  if (hasControl(p)) return Error("service: " + quote(p) + " holds a control character", ErrorKind::Invalid);
  return {};
}

using Action = std::function<Status(ServiceManager&, const ServiceDefinition&)>;

const std::array<std::pair<std::string_view, Action>, 5>& actions() {
  // Built on the first call and kept until exit, so the returned reference stays valid. Only
  // install uses the definition; the others take it to share one signature.
  static const std::array<std::pair<std::string_view, Action>, 5> table{{
      {"install", [](ServiceManager& m, const ServiceDefinition& d) { return m.install(d); }},
      {"uninstall", [](ServiceManager& m, const ServiceDefinition&) { return m.uninstall(); }},
      {"start", [](ServiceManager& m, const ServiceDefinition&) { return m.start(); }},
      {"stop", [](ServiceManager& m, const ServiceDefinition&) { return m.stop(); }},
      {"restart", [](ServiceManager& m, const ServiceDefinition&) { return m.restart(); }},
  }};
  return table;
}

}  // namespace

Result<ServiceDefinition> newService(const std::string& configPath, const std::string& programPath) {
  // The program is checked first, so its error is the one reported when both paths are bad.
  if (Status st = checkPath(programPath); !st) return st.error();
  if (Status st = checkPath(configPath); !st) return st.error();
  return ServiceDefinition{programPath, configPath};
}

std::string stateText(ServiceState s) {
  switch (s) {
    case ServiceState::Running: return "running";
    case ServiceState::Stopped: return "stopped";
    case ServiceState::Other: return "";
    case ServiceState::Unknown: break;
  }
  return "unknown";
}

bool isServiceCommand(std::string_view word) {
  for (const auto& [name, action] : actions())
    if (name == word) return true;
  return false;
}

Status serviceCommand(std::string_view command, ServiceManager& manager, const ServiceDefinition& def,
                      std::FILE* out) {
  for (const auto& [name, action] : actions()) {
    if (name != command) continue;
    // A failed action returns here, before the "done" line is printed.
    if (Status st = action(manager, def); !st) return adminHint(st.error(), command);
    printConsole(out, std::string(kServiceDisplayName) + ": " + std::string(command) + " done\n");
    return {};
  }
  return Error("unknown command " + quote(command), ErrorKind::Invalid);
}

Error adminHint(const Error& e, std::string_view command) {
  // Lower-cased because the words below are matched in lower case: "Permission denied" is found by
  // "permission".
  std::string text = asciiLower(e.message());
  bool refused = e.is(ErrorKind::Permission);
  for (std::string_view word : {"access denied", "access is denied", "permission", "authentication required"})
    refused = refused || text.find(word) != std::string::npos;
  if (!refused) return e;
  return e.wrapAs(e.message() + "\n\nThis needs root rights. Run it again with sudo: sudo tarnwey-print " +
                  std::string(command));
}

}  // namespace tp
