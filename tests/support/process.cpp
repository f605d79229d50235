/*
 * Starts, watches and ends child processes with fork and exec, and reads or resets memory figures
 * under /proc. A child's end is collected in one place, reap(), which running(), waitFor() and
 * stop() all go through; after it pid_ is -1 and the exit code stays in status_. One-shot commands
 * are built from the same spawn, wait and stop. There is no lock, so an object belongs to one
 * thread at a time.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace tp::test {

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped first, or it would run on without an owner. This can block
    // for the default grace time.
    stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
  }
  return *this;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return Error("spawn: no program");
  // Everything the child needs is made before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::vector<std::string> envText;
  // Leaves out names that opts.env sets, so the child gets one value for each of them.
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : opts.env) replaced = replaced || k == key;
    if (!replaced) envText.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // These pointers lead into the strings of envText, which must not grow or change from here until
  // exec.
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  // Looked up here because execve does not search PATH. The child still sees the name as given in
  // argv[0].
  std::string program = findProgram(args[0]);
  if (program.empty()) return Error("spawn " + args[0] + ": program not found", ErrorKind::NotFound);
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string out = opts.outputFile.empty() ? "/dev/null" : opts.outputFile;
  // Append mode lets several runs share one log. The close-on-exec flag drops this descriptor at
  // exec, while the copies made by dup2 stay open.
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (outFd < 0) return Error::fromErrno(errno, "open " + out);
  int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (inFd < 0) {
    ::close(outFd);
    return Error::fromErrno(errno, "open /dev/null");
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(outFd);
    ::close(inFd);
    return Error::fromErrno(e, "fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent PID
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    // Signals blocked or ignored by the test runner would be inherited.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(inFd);
  // A failed exec is not reported here. The child exits with 127, which the caller sees as its
  // exit code.
  ChildProcess c;
  c.pid_ = pid;
  return c;
}

// True means that no child is left to wait for, which includes an object that never had one.
bool ChildProcess::reap(bool block) {
  if (pid_ < 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means that the child is still running.
  if (r == 0) return false;
  // A child ended by SIGTERM (15) gives 143. If waitpid fails, the code stays unknown.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  pid_ = -1;
  return true;
}

bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::waitFor(milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is checked before the clock, so a limit of 0 still makes one check.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return status_;
}

std::optional<int> ChildProcess::stop(milliseconds grace) {
  if (pid_ < 0) return status_;
  // Collects a child that ended by itself, keeping its own exit code.
  if (reap(false)) return status_;
  ::kill(pid_, SIGTERM);
  if (waitFor(grace)) return status_;
  ::kill(pid_, SIGKILL);
  reap(true);
  return status_;
}

Result<int> runCommand(const SpawnOptions& opts, milliseconds limit) {
  auto child = ChildProcess::spawn(opts);
  if (!child) return child.error();
  if (auto code = child->waitFor(limit)) return *code;
  // The grace time comes on top of limit, so a timeout can return about half a second late.
  child->stop(milliseconds(500));
  return Error(opts.argv[0] + ": still running after its time limit", ErrorKind::Timeout);
}

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  // Peers live in sbin folders, which a non-root PATH may lack.
  std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Skips empty PATH entries, which a shell would take as the current directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string missingProgram(const std::vector<std::string>& programs) {
  for (const auto& p : programs)
    if (findProgram(p).empty()) return p;
  return "";
}

long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

bool resetPeakResident(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The write reaches the kernel here, so a refusal shows in the stream state checked next.
  out.flush();
  return out.good();
}

}  // namespace tp::test
