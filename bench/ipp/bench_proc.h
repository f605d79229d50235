// Child processes of the IPP benchmark: peers (cupsd, the server under
// test) owned by the benchmark and stopped by their PID, and one-shot
// commands (lpadmin, wrk, dd) whose output is read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ippbench {

// A running child whose standard output can be read line by line; stopped
// with SIGTERM (then SIGKILL) when the owner goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv (argv[0] looked up on PATH); standard error goes to
  // errFile (or /dev/null).
  bool start(const std::vector<std::string>& argv, const std::string& errFile = "/dev/null") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 1);
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    return true;
  }

  // The next line of standard output (without the line feed); false at
  // the end.
  bool readLine(std::string& line) {
    line.clear();
    if (!out_) return false;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    return c != EOF || !line.empty();
  }

  pid_t pid() const { return pid_; }
  // The child has been reaped by the caller.
  void forget() { pid_ = -1; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 100; i++) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Runs a command to its end (killed after limit); its standard output.
// ok: it ran and exited with status 0.
inline std::string runCommand(const std::vector<std::string>& argv, bool& ok,
                              std::chrono::seconds limit = std::chrono::seconds(120)) {
  Child c;
  ok = false;
  if (!c.start(argv)) return {};
  std::string out, line;
  std::thread reader([&] {
    while (c.readLine(line)) out += line + "\n";
  });
  int status = 0;
  pid_t pid = c.pid();
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  c.forget();
  reader.join();
  ok = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace ippbench
