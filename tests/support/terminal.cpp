/*
 * Drives a program inside a private tmux server, so that tests can type to it and read what it
 * shows. Each operation is one tmux command sent through Terminal::tmux to the socket in dir_, and
 * waiting is done by polling the captured screen. The exit status travels the same way, as a line
 * the shell prints after the program.
 */
#include "support/terminal.h"

#include <cstdio>
#include <thread>

#include "support/process.h"

namespace tp::test {

namespace {

// The program's status line, written after it ends.
constexpr const char* kExitMark = "[program exited with status ";

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::start(const std::vector<std::string>& argv,
                                                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::unique_ptr<Terminal> t(new Terminal());
  if (findProgram("tmux").empty()) return Error("tmux is not installed", ErrorKind::NotFound);
  // The history limit applies to panes created later, so it is set before the session starts.
  writeFile(t->dir_.file("tmux.conf"), "set-option -g history-limit 10000\n");
  // sh runs the program in the foreground of the terminal (timeout
  // --foreground keeps it there), then says how it ended and lingers a
  // little, so that the test can read the status.
  std::vector<std::string> words{"new-session", "-d",  "-x", "200", "-y", "50", "--", "/bin/sh", "-c",
                                 std::string("timeout --foreground -s KILL 120 \"$@\"; echo \"") + kExitMark +
                                     "$?]\"; sleep 30",
                                 "sh", "env", "-u", "INVOCATION_ID"};
  // The word "sh" became $0, so "$@" starts at env, which takes its NAME=value words before the
  // command.
  for (const auto& [k, v] : env) words.push_back(k + "=" + v);
  words.insert(words.end(), argv.begin(), argv.end());
  if (auto r = t->tmux(words); !r) return r.error();
  return t;
}

// dir_ is destroyed after this body, so the socket still exists for kill-server.
Terminal::~Terminal() { (void)tmux({"kill-server"}); }

Result<std::string> Terminal::tmux(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"tmux", "-S", dir_.file("sock"), "-f", dir_.file("tmux.conf")};
  argv.insert(argv.end(), words.begin(), words.end());
  const std::string out = dir_.file("out");
  // Output left by the previous command must not be taken for this one's.
  std::remove(out.c_str());
  auto code = runCommand({.argv = argv, .env = {{"TERM", "xterm"}}, .outputFile = out},
                         std::chrono::seconds(10));
  if (!code) return code.error();
  std::string text = readFileOrEmpty(out);
  if (*code != 0) return Error("tmux " + words.front() + ": " + text);
  return text;
}

Status Terminal::typeLine(const std::string& text) {
  // With -l the text is typed literally; without it a word such as Enter would be pressed as a
  // key.
  if (!text.empty())
    if (auto r = tmux({"send-keys", "-l", "--", text}); !r) return r.error();
  return press("Enter");
}

Status Terminal::press(const std::string& key) {
  if (auto r = tmux({"send-keys", key}); !r) return r.error();
  return {};
}

std::string Terminal::screen() {
  auto r = tmux({"capture-pane", "-p", "-J", "-S", "-"});
  // A failed capture reads as an empty screen, so waitFor just tries again.
  return r ? *r : "";
}

bool Terminal::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (screen().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<int> Terminal::waitExit(std::chrono::milliseconds limit) {
  if (!waitFor(kExitMark, limit)) return std::nullopt;
  std::string s = screen();
  size_t at = s.find(kExitMark) + std::string(kExitMark).size();
  // atoi stops at the closing bracket: "3]" gives 3. A program killed by the time limit shows 137
  // (128 + 9).
  return std::atoi(s.c_str() + at);
}

}  // namespace tp::test
