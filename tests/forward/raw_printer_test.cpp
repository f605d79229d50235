// The raw back-end against a listener of the test's own on a loopback
// address: the bytes arrive unchanged, on port 9100 unless the URI names
// another, and a machine that never reads ends with the write error.
#include <gtest/gtest.h>

#include "forward/raw_printer.h"
#include "support/loopback.h"
#include "support/raw_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp {
namespace {

using test::RawSink;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so a stop requested in one test does not
// carry over to the next.
class RawPrinterTest : public ::testing::Test {
 protected:
  // Port 0 leaves the choice to the system and the test reads it back from the sink. A failed
  // start is only recorded here; the null result makes the caller's ASSERT_TRUE end the test
  // before anything dereferences it.
  std::unique_ptr<RawSink> sink(uint16_t port, RawSink::Mode mode = RawSink::Mode::Keep) {
    auto s = RawSink::start(addr.str(), port, mode);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  SendJob job(const std::string& bytes) {
    SendJob j;
    j.documentPath = dir.file("doc.prn");
    test::writeFile(j.documentPath, bytes);
    j.copies = 3;  // not sent: the document goes as stored
    j.sides = "two-sided-long-edge";
    return j;
  }

  test::LoopbackAddress addr;
  test::TempDir dir{"raw"};
  std::stop_source stop;
};

// The fixed seed gives the same bytes on every run, so a mismatch can be reproduced. The uint32_t
// arithmetic wraps modulo 2^32: the first step turns 12345 into 3554416254, whose top byte is
// 0xD3.
std::string binaryDocument(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat after a few steps.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(RawPrinterTest, BytesArriveUnchangedOnPort9100WhenNoneIsGiven) {
  auto s = sink(9100);
  ASSERT_TRUE(s);
  PrinterCfg cfg;
  cfg.id = "raw";
  cfg.uri = "socket://" + addr.str();
  const std::string doc = "\x1b%-12345X@PJL\r\n" + binaryDocument(3 << 20);
  auto id = printerFor(cfg)->send(stop.get_token(), job(doc));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 0);
  // The sink reads on its own side, so the last bytes may still be under way when send returns.
  ASSERT_TRUE(test::waitUntil([&] { return s->finishedCount() == 1; }, 10s));
  // Compared inside EXPECT_TRUE so that a failure prints two sizes instead of 3 MiB of binary
  // data.
  EXPECT_TRUE(s->finished()[0] == doc) << "received " << s->finished()[0].size() << " of " << doc.size() << " bytes";
}

TEST_F(RawPrinterTest, PortOfTheURIIsUsed) {
  auto s = sink(0);
  ASSERT_TRUE(s);
  PrinterCfg cfg;
  cfg.uri = "socket://" + addr.str() + ":" + std::to_string(s->port());
  auto id = printerFor(cfg)->send(stop.get_token(), job("hello printer"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(test::waitUntil([&] { return s->finishedCount() == 1; }, 10s));
  EXPECT_EQ(s->finished()[0], "hello printer");
}

TEST_F(RawPrinterTest, MachineThatNeverReadsEndsWithTheWriteError) {
  auto s = sink(0, RawSink::Mode::NeverRead);
  ASSERT_TRUE(s);
  SendLimits limits;
  limits.request = 300ms;  // the transfer deadline, 10 min in service
  RawPrinter p(addr.str() + ":" + std::to_string(s->port()), limits);
  // 32 MiB is meant to be more than the socket buffers take, so the write blocks until the
  // deadline.
  auto id = p.send(stop.get_token(), job(binaryDocument(32 << 20)));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "write tcp " + addr.str() + ":" + std::to_string(s->port()) + ": i/o timeout");
  EXPECT_TRUE(id.error().is(ErrorKind::Timeout));
  // A single connection shows that the timed-out document was not tried again.
  EXPECT_EQ(s->accepted(), 1u);
}

TEST_F(RawPrinterTest, StopSignalEndsAStalledTransfer) {
  auto s = sink(0, RawSink::Mode::NeverRead);
  ASSERT_TRUE(s);
  RawPrinter p(addr.str() + ":" + std::to_string(s->port()));
  // Waiting for the accept makes the stop hit a transfer under way and not the dial.
  std::thread stopper([&] {
    test::waitUntil([&] { return s->accepted() == 1; }, 10s);
    stop.request_stop();
  });
  auto id = p.send(stop.get_token(), job(binaryDocument(32 << 20)));
  // Joined before the assertion: an early return with the thread still joinable would end the
  // whole program.
  stopper.join();
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(id.error().is(ErrorKind::Cancelled)) << id.error().message();
}

TEST_F(RawPrinterTest, RefusedConnectionIsTheDialError) {
  auto port = test::freePort(addr.str());
  ASSERT_TRUE(port.ok());
  RawPrinter p(addr.str() + ":" + std::to_string(*port));
  auto id = p.send(stop.get_token(), job("x"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "dial tcp " + addr.str() + ":" + std::to_string(*port) + ": connect: connection refused");
}

}  // namespace
}  // namespace tp
