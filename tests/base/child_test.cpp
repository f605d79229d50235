// A helper program run within its budget.
#include "base/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The input comes from a reader while the output is read, so a child that
// answers as it reads does not block on a full pipe; one that reads
// nothing is not waited on.
TEST(RunChild, StandardInputFromAReader) {
  ChildLimits l = quick();
  l.outputMax = 4 << 20;
  const std::string big(3 << 20, 'x');
  StringReader in(big);
  auto echoed = runChild({findExecutable("cat")}, l, {}, &in);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(echoed->status, 0);
  EXPECT_EQ(echoed->output.size(), big.size());
  EXPECT_FALSE(echoed->outputCut);
  EXPECT_GT(echoed->peakMemoryKiB, 0);

  StringReader unread(big);
  auto ignored = runChild({sh(), "-c", "echo done"}, l, {}, &unread);
  ASSERT_TRUE(ignored.ok()) << ignored.error().message();
  EXPECT_EQ(ignored->output, "done\n");

  l.outputMax = 1000;
  StringReader cut(big);
  auto over = runChild({findExecutable("cat")}, l, {}, &cut);
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over->outputCut);
  EXPECT_EQ(over->output.size(), 1000u);
}

// A confined child writes to no file, sees no environment of ours and, where
// the system allows a network namespace of its own, has no network but an
// unconfigured loopback.
TEST(RunChild, Confined) {
  ::setenv("TP_CHILD_SECRET", "42", 1);
  ChildLimits l = quick();
  l.confine = true;
  l.fileSizeMax = 0;
  const std::string target = ::testing::TempDir() + "confined-" + std::to_string(::getpid());
  ::unlink(target.c_str());
  auto r = runChild({sh(), "-c", "echo x > " + target + "; echo wrote=$?; echo env=$TP_CHILD_SECRET; pwd; env | wc -l"},
                    l);
  ::unsetenv("TP_CHILD_SECRET");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 0);
  EXPECT_NE(r->output.find("wrote=1"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("env=\n/\n"), std::string::npos) << r->output;
  struct stat st {};
  EXPECT_TRUE(::stat(target.c_str(), &st) != 0 || st.st_size == 0);
  ::unlink(target.c_str());

  const std::string unshare = findExecutable("unshare");
  auto allowed = unshare.empty() ? Result<ChildOutput>(Error("none")) : runChild({unshare, "-rn", "true"}, quick());
  if (!allowed || allowed->status != 0) GTEST_SKIP() << "no network namespaces here";
  auto net = runChild({sh(), "-c", "cat /proc/net/dev | tail -n +3 | cut -d: -f1"}, l);
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(net->output, "    lo\n");
}

TEST(FindExecutable, OnPath) {
  EXPECT_EQ(findExecutable("sh").front(), '/');
  EXPECT_EQ(findExecutable("no-such-program-here"), "");
  EXPECT_EQ(findExecutable("../sh"), "");
  EXPECT_EQ(findExecutable(""), "");
}
