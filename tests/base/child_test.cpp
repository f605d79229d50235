// A helper program run within its budget.
#include "base/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stop_token>
#include <thread>

using namespace tp;
using namespace std::chrono_literals;

namespace {

std::string sh() { return findExecutable("sh"); }

ChildLimits quick() {
  ChildLimits l;
  l.wall = 20s;
  return l;
}

}  // namespace

TEST(RunChild, OutputAndExitStatus) {
  ASSERT_FALSE(sh().empty());
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string output;
  } cases[] = {
      {"output kept", "echo 42; echo ignored >&2", 0, "42\n"},
      {"exit status", "printf x; exit 3", 3, "x"},
      {"ended by a signal", "kill -9 $$", 128 + 9, ""},
      {"output cut at its limit", "head -c 10000 /dev/zero | tr '\\0' a", 0, std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    ChildLimits l = quick();
    l.outputMax = 64;
    auto r = runChild({sh(), "-c", c.script}, l);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->output, c.output) << c.what;
  }
  auto missing = runChild({"/nonexistent/program"}, quick());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 127);
}

// The child sees no file of ours but its standard ones, even one opened
// without close-on-exec (as a listening socket may be).
TEST(RunChild, InheritsNoOtherFiles) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  auto r = runChild({sh(), "-c", "ls /proc/$$/fd"}, quick());
  ::close(fd);
  ASSERT_TRUE(r.ok());
  // sh's own descriptors 0-2, and the one ls opens for the folder, if any.
  EXPECT_EQ(r->output.find(std::to_string(fd) + "\n"), std::string::npos) << r->output;
  EXPECT_EQ(r->output.substr(0, 6), "0\n1\n2\n") << r->output;
}

TEST(RunChild, Budget) {
  const std::string python = findExecutable("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  // Memory: 64 MiB of address space cannot hold 200 MiB.
  ChildLimits mem = quick();
  mem.memoryBytes = 64 << 20;
  auto r = runChild({python, "-c", "x = bytearray(200 << 20); print(len(x))"}, mem);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->status, 0);
  EXPECT_EQ(r->output, "");

  // Processor time: a busy loop is ended by the kernel.
  ChildLimits cpu = quick();
  cpu.cpu = 1s;
  cpu.wall = 120s;  // a loaded machine gives a second of processor slowly
  auto busy = runChild({sh(), "-c", "while :; do :; done"}, cpu);
  ASSERT_TRUE(busy.ok()) << busy.error().message();
  EXPECT_GE(busy->status, 128);

  // Waiting: killed at the wall time.
  ChildLimits wall = quick();
  wall.wall = 300ms;
  auto slow = runChild({sh(), "-c", "sleep 30"}, wall);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(ErrorKind::Timeout));

  // The stop signal ends the wait too.
  std::stop_source stop;
  std::jthread raise([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto stopped = runChild({sh(), "-c", "sleep 30"}, quick(), stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(ErrorKind::Cancelled));
}

TEST(FindExecutable, OnPath) {
  EXPECT_EQ(findExecutable("sh").front(), '/');
  EXPECT_EQ(findExecutable("no-such-program-here"), "");
  EXPECT_EQ(findExecutable("../sh"), "");
  EXPECT_EQ(findExecutable(""), "");
}
