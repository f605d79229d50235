/*
 * Tests descriptor ownership, complete writes and waiting on stop signals. The descriptor tests
 * work on a real pipe and ask the kernel whether a number is still open. The waiting tests raise a
 * signal before the wait, during it from a second thread, or not at all, and tell the cases apart
 * by the returned bool.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/stop.h"

using namespace tp;
using namespace std::chrono_literals;

namespace {
// F_GETFD fails on a number that is not open. The kernel reuses freed numbers, so nothing may be
// opened between a close and this check.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends stay invalid if pipe2 fails, which is why the tests assert valid() first.
struct Pipe {
  UniqueFd in, out;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      in = UniqueFd(fds[0]);
      out = UniqueFd(fds[1]);
    }
  }
};
}  // namespace

TEST(UniqueFd, ClosesWhatItOwnsOnceAndGivesUpOnRelease) {
  Pipe p;
  ASSERT_TRUE(p.in.valid() && p.out.valid());
  const int a = p.in.get(), b = p.out.get();

  UniqueFd moved(std::move(p.in));
  EXPECT_FALSE(p.in.valid());
  EXPECT_EQ(moved.get(), a);

  // Taking another descriptor closes the one held before.
  moved = std::move(p.out);
  EXPECT_FALSE(isOpen(a));
  EXPECT_TRUE(isOpen(b));

  // After release the number has no owner; the block below takes it over and closes it once.
  int raw = moved.release();
  EXPECT_EQ(raw, b);
  { UniqueFd again(raw); }
  EXPECT_FALSE(isOpen(b));

  UniqueFd none;
  EXPECT_EQ(none.close(), 0);
}

TEST(WriteAll, WritesEverythingThroughShortWritesAndNamesWhatFailed) {
  Pipe p;
  ASSERT_TRUE(p.in.valid());
  ::fcntl(p.out.get(), F_SETPIPE_SZ, 4096);  // many short writes
  std::string data(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 4096 shifts each page, so a lost or repeated
  // page shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string got;
  // The reader must run during the write: 1 MiB does not fit in the pipe, and writeAll would
  // block.
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(p.in.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Status st = writeAll(p.out.get(), data, "pipe");
  // Closing the write end gives the reader its end of file; without it join would hang.
  p.out.close();
  reader.join();
  EXPECT_TRUE(st);
  EXPECT_EQ(got, data);

  Status bad = writeAll(p.in.get(), "x", "the spool file");  // read end: EBADF
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().errnoValue(), EBADF);
  EXPECT_EQ(bad.error().message().rfind("write the spool file: ", 0), 0u) << bad.error().message();
}

TEST(WaitUntilStop, EndsOnTheSignalOrTheDeadline) {
  std::stop_source raised;
  raised.request_stop();
  EXPECT_TRUE(waitUntilStop(raised.get_token()));
  EXPECT_TRUE(waitUntilStop(raised.get_token(), 1h));
  // The result is the reverse of waitUntilStop: sleepFor is true when the full time passed.
  EXPECT_FALSE(sleepFor(raised.get_token(), 1h));

  std::stop_source quiet;
  EXPECT_FALSE(waitUntilStop(quiet.get_token(), std::chrono::steady_clock::now() - 1s));
  EXPECT_FALSE(waitUntilStop(std::stop_token{}, 1ms));
  EXPECT_TRUE(sleepFor(quiet.get_token(), 1ms));

  // A signal raised while waiting without a deadline ends the wait.
  std::stop_source later;
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_TRUE(waitUntilStop(later.get_token()));
  raiser.join();
}

TEST(EitherStop, IsRaisedByEitherSignalAndLetsGoOfBoth) {
  std::stop_source raised;
  raised.request_stop();
  EXPECT_TRUE(EitherStop(std::stop_token{}, raised.get_token()).token().stop_requested());

  std::stop_source run, own;
  {
    EitherStop either(run.get_token(), own.get_token());
    EXPECT_FALSE(either.token().stop_requested());
    std::thread raiser([&] {
      std::this_thread::sleep_for(20ms);
      own.request_stop();
    });
    EXPECT_TRUE(waitUntilStop(either.token()));
    raiser.join();
  }
  // Once it is gone, raising either signal reaches nothing of it (the
  // sanitizer would see a write to the gone source) and leaves its token
  // as it was.
  std::stop_source a, b;
  // Outlives the EitherStop it comes from, to show what its token says afterwards.
  std::stop_token kept;
  {
    EitherStop either(a.get_token(), b.get_token());
    kept = either.token();
  }
  a.request_stop();
  b.request_stop();
  EXPECT_FALSE(kept.stop_requested());
}
