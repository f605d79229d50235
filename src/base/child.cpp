#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tp {

namespace {

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// In the child between fork and exec: system calls only (no allocation, no
// lock), since other threads of the parent may have held any lock.
[[noreturn]] void execChild(char* const* argv, int in, int out, int quiet, const ChildLimits& lim) {
  // The helper goes with the thread that started it (which waits for it).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(lim.errorsToOutput ? out : quiet, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const rlim_t mem = static_cast<rlim_t>(lim.memoryBytes);
  const rlim_t cpu = static_cast<rlim_t>(lim.cpu.count());
  rlimit as{mem, mem}, cpuLimit{cpu, cpu + 1}, core{0, 0};
  if (::setrlimit(RLIMIT_AS, &as) != 0 || ::setrlimit(RLIMIT_CPU, &cpuLimit) != 0) ::_exit(127);
  ::setrlimit(RLIMIT_CORE, &core);
  if (lim.fileSizeMax >= 0) {
    // An ignored signal stays ignored across exec: a write past the limit
    // fails instead of ending the program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    const rlim_t size = static_cast<rlim_t>(lim.fileSizeMax);
    rlimit fsize{size, size};
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(127);
  }
  static char path[] = "PATH=/usr/bin:/bin";
  static char* const cleanEnv[] = {path, nullptr};
  if (lim.confine) {
    // A network namespace of its own has no interface but an unconfigured
    // loopback; without the right to make one, the rlimits still hold.
    if (::unshare(CLONE_NEWNET) != 0) (void)::unshare(CLONE_NEWUSER | CLONE_NEWNET);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::chdir("/") != 0) ::_exit(127);
    ::execve(argv[0], argv, cleanEnv);
  } else {
    ::execv(argv[0], argv);
  }
  ::_exit(127);
}

int exitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 128;
}

}  // namespace

Result<ChildOutput> runChild(const std::vector<std::string>& argv, const ChildLimits& limits, std::stop_token stop,
                             Reader* input) {
  if (argv.empty()) return Error("no program to run", ErrorKind::Invalid);
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.fd < 0) return Error::fromErrno(errno, "open /dev/null");
  // The input goes through a socket rather than a pipe: a child that stops
  // reading gives EPIPE on send (MSG_NOSIGNAL), never SIGPIPE here.
  Fd feedEnd, childIn;
  if (input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Error::fromErrno(errno, "socketpair");
    feedEnd.fd = pair[0];
    childIn.fd = pair[1];
    ::shutdown(childIn.fd, SHUT_WR);
    ::shutdown(feedEnd.fd, SHUT_RD);
    ::fcntl(feedEnd.fd, F_SETFL, ::fcntl(feedEnd.fd, F_GETFL) | O_NONBLOCK);
  }

  const pid_t pid = ::fork();
  if (pid < 0) return Error::fromErrno(errno, "fork");
  if (pid == 0) execChild(args.data(), input ? childIn.fd : devNull.fd, writeEnd.fd, devNull.fd, limits);
  writeEnd.reset();
  devNull.reset();
  childIn.reset();

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.wall;
  ChildOutput result;
  Status failed;
  char buf[4096];
  std::string pending;  // input read but not yet taken by the child
  size_t sent = 0;
  for (;;) {
    if (stop.stop_requested()) {
      failed = Error("stopped", ErrorKind::Cancelled);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failed = Error("time limit exceeded", ErrorKind::Timeout);
      break;
    }
    if (feedEnd.fd >= 0 && sent == pending.size()) {
      // The next piece of input; at its end the child sees end of file.
      pending.resize(1 << 16);
      auto got = input->read(pending.data(), pending.size());
      if (!got) {
        failed = got.error();
        break;
      }
      pending.resize(*got);
      sent = 0;
      if (*got == 0) feedEnd.reset();
    }
    // Short slices, so that the stop signal is seen within a tenth of a
    // second.
    pollfd p[2] = {{readEnd.fd, POLLIN, 0}, {feedEnd.fd, POLLOUT, 0}};
    int r = ::poll(p, feedEnd.fd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed = Error::fromErrno(errno, "poll");
      break;
    }
    if (r == 0) continue;
    if (feedEnd.fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(feedEnd.fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        feedEnd.reset();  // the child stopped reading: its answer tells the rest
      }
    }
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end: the child closed its output
    size_t room = limits.outputMax - std::min(limits.outputMax, result.output.size());
    if (static_cast<size_t>(n) > room) result.outputCut = true;
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  feedEnd.reset();
  // A child that closed its output may still run: the same deadline holds.
  int raw = 0;
  rusage usage{};
  for (;;) {
    if (!failed) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return failed.error();
    }
    pid_t w = ::wait4(pid, &raw, WNOHANG, &usage);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return Error::fromErrno(errno, "wait");
    if (stop.stop_requested()) failed = Error("stopped", ErrorKind::Cancelled);
    else if (Clock::now() >= deadline) failed = Error("time limit exceeded", ErrorKind::Timeout);
    else ::usleep(10000);
  }
  result.status = exitStatus(raw);
  result.peakMemoryKiB = usage.ru_maxrss;
  return result;
}

std::string findExecutable(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;  // only absolute folders
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace tp
