/*
 * Looks up and makes system users by running getent and useradd as child processes. Each call
 * finds its program, runs it, and judges the exit status and output; a passwd line becomes an
 * account only after its fields are checked. Making a user is a lookup, useradd when the name is
 * missing, then a second lookup.
 */
#include "platform/account.h"

#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

#include "base/child.h"
#include "base/format.h"

namespace tp {

namespace {

// A program on PATH, else in the folders where Debian keeps it (sudo and
// su without "-" may leave /usr/sbin off PATH).
std::string program(const std::string& name) {
  std::string found = findExecutable(name);
  if (!found.empty()) return found;
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A non-zero exit is no error here: callers read the status themselves. Error output is joined to
// the output so that their messages can carry it.
Result<ChildOutput> run(const std::vector<std::string>& words) {
  std::string path = program(words[0]);
  if (path.empty()) return Error(words[0] + " not found", ErrorKind::NotFound);
  std::vector<std::string> argv = words;
  argv[0] = path;
  ChildLimits lim;
  lim.wall = std::chrono::minutes(1);
  lim.errorsToOutput = true;
  return runChild(argv, lim);
}

// The whole text must be a number that fits T: "12a" stops before the end, and "-1" is refused for
// an unsigned id.
template <typename T>
bool number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

std::optional<ServiceAccount> accountFromPasswdLine(std::string_view line) {
  std::vector<std::string_view> fields;
  // Empty fields are kept, so "a::1" gives three; the last field is what follows the final colon.
  while (true) {
    size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (fields.size() != 7 || fields[0].empty()) return std::nullopt;
  ServiceAccount a;
  a.name = std::string(fields[0]);
  if (!number(fields[2], a.uid) || !number(fields[3], a.gid)) return std::nullopt;
  return a;
}

Result<ServiceAccount> lookupAccount(const std::string& name) {
  auto r = run({"getent", "passwd", name});
  if (!r) return r.error();
  // getent: 2 when the key is not found.
  if (r->status == 2) return Error("no user " + quote(name), ErrorKind::NotFound);
  std::string_view out = trimSpace(r->output);
  if (r->status != 0) return Error("getent passwd " + name + ": " + std::string(out));
  auto a = accountFromPasswdLine(out.substr(0, out.find('\n')));
  // getent also takes a numeric key as a uid, so "1000" could answer with another user's line;
  // comparing names refuses that.
  if (!a || a->name != name) return Error("getent passwd " + name + ": unexpected answer " + quote(out));
  return *a;
}

Result<ServiceAccount> ensureAccount(const std::string& name) {
  auto found = lookupAccount(name);
  if (found || !found.error().is(ErrorKind::NotFound)) return found;
  auto r = run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                "/usr/sbin/nologin", "--comment", std::string(kServiceDisplayName) + " service", name});
  if (!r) return r.error().wrap("useradd: ");
  if (r->status != 0) {
    std::string text(trimSpace(r->output));
    if (text.empty()) text = "exit status " + std::to_string(r->status);
    return Error("useradd " + name + ": " + text);
  }
  // useradd picks the ids, so they are read back here.
  return lookupAccount(name);
}

}  // namespace tp
