/*
 * Starts a program with its output and error streams on two pipes, reads both together until they
 * close, then polls for its exit status, all under one deadline. Small owner types close the
 * descriptors and kill and reap the child on any early return, so the result keeps whatever was
 * read and a status of -1.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tp::testing {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Owns the child: kills and reaps it if the test leaves early.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessResult r;
  int o[2], e[2];
  if (::pipe2(o, O_CLOEXEC) != 0) return r;
  Fd outR{o[0]}, outW{o[1]};
  // If this fails, the first pipe is already owned and gets closed on return.
  if (::pipe2(e, O_CLOEXEC) != 0) return r;
  Fd errR{e[0]}, errW{e[1]};

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Child child;
  child.pid = ::fork();
  if (child.pid < 0) return r;
  if (child.pid == 0) {
    ::dup2(outW.fd, 1);
    ::dup2(errW.fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file and would
  // wait out the limit.
  outW.reset();
  errW.reset();

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outR.fd, POLLIN, 0}, {errR.fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;  // Child kills it
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        sinks[i]->append(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t got = ::waitpid(child.pid, &status, WNOHANG);
    if (got == child.pid) {
      // The child is reaped now, so its number may be reused; clearing it keeps the destructor
      // from killing an unrelated process.
      child.pid = -1;
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    ::usleep(2000);
  }
  return r;
}

}  // namespace tp::testing
