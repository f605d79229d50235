// The worker pool (grows, caps, shrinks, stops) and the body queue between
// a connection and its handler.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "http/exchange.h"
#include "http/worker_pool.h"

namespace tp::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsToTheCapQueuesBeyondAndShrinksWhenIdle) {
  WorkerPool pool({.maxThreads = 3, .idleTimeout = 100ms});
  test::Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      gate.pass();
      ++done;
    }));
  }
  // Three run at once (each blocks), two wait their turn.
  ASSERT_TRUE(gate.waitArrivals(3));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  gate.open();
  ASSERT_TRUE(test::waitFor([&] { return done == 5; }));
  // Idle threads end after idleTimeout; none is left on a quiet pool.
  ASSERT_TRUE(test::waitFor([&] { return pool.threads() == 0; }));
  // And it grows again on demand.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  ASSERT_TRUE(test::waitFor([&] { return ran.load(); }));
}

TEST(WorkerPool, ABlockedTaskDoesNotHoldUpOthers) {
  WorkerPool pool({.maxThreads = 8, .idleTimeout = 1s});
  test::Gate gate;
  ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
  ASSERT_TRUE(gate.waitArrivals(1));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(test::waitFor([&] { return ran.load(); }));
  gate.open();
}

TEST(WorkerPool, StopFinishesQueuedTasksThenRefuses) {
  WorkerPool pool({.maxThreads = 1, .idleTimeout = 1s});
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));  // logged, not fatal
  pool.stop();
  EXPECT_EQ(done, 10);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

void pushText(detail::Exchange& ex, std::string_view text) {
  detail::Chunk c = ex.takeBuffer();
  ASSERT_LE(text.size(), ex.chunkSize());
  std::memcpy(c.data.get(), text.data(), text.size());
  c.size = text.size();
  ex.push(std::move(c));
}

TEST(HttpExchange, QueueIsBoundedAndDrainingWakesTheProducer) {
  std::atomic<int> wakes{0};
  std::atomic<bool> answered{true};
  detail::Exchange ex(RequestInfo{}, 8, 8, 5s, [&](bool a) {
    ++wakes;
    answered = a;
  });
  EXPECT_TRUE(ex.poll(true).space);
  pushText(ex, "abcdef");
  pushText(ex, "ghij");  // 10 bytes: over the capacity of 8
  pushText(ex, "");      // nothing: just hands the buffer back
  auto n = ex.poll(true);
  EXPECT_FALSE(n.space);
  EXPECT_FALSE(n.responded);

  char buf[4];
  auto r = ex.request().body().read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "abcd");
  EXPECT_EQ(wakes, 0);  // 6 bytes left: above half, the producer sleeps on
  r = ex.request().body().read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, *r), "efgh");  // a read spans chunks
  EXPECT_EQ(wakes, 1);  // down to half: the waiting producer is woken once
  EXPECT_FALSE(answered);
  ex.finish();
  auto rest = readAll(ex.request().body(), 100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "ij");
  EXPECT_EQ(wakes, 1);
}

TEST(HttpExchange, BytesBeforeAFailureAreReadThenTheError) {
  std::atomic<int> wakes{0};
  detail::Exchange ex(RequestInfo{}, 64, 1024, 5s, [&wakes](bool) { ++wakes; });
  pushText(ex, "part");
  ex.fail(Error(std::string(kBodyTooLarge), ErrorKind::Invalid));
  pushText(ex, "ignored");
  ex.finish();  // a failure stays a failure
  char buf[16];
  auto r = ex.request().body().read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, *r), "part");
  r = ex.request().body().read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kBodyTooLarge);
  EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
}

// A body that turns out long gets larger buffers and a larger queue; a
// buffer of the old size read empty is not handed out again as a large
// one (the I/O side would fill it past its end).
TEST(HttpExchange, LengthenedBuffersAreLargerAndSmallOnesAreNotReused) {
  detail::Exchange ex(RequestInfo{}, 8, 16, 5s, nullptr);
  pushText(ex, "abcdefgh");
  pushText(ex, "ijklmnop");
  EXPECT_FALSE(ex.poll(false).space);
  ex.lengthen(64, 256);
  EXPECT_EQ(ex.chunkSize(), 64u);
  EXPECT_TRUE(ex.poll(false).space);  // the queue is larger now
  std::string_view got;
  for (int i = 0; i < 2; i++) {  // a view lends a buffer, the next read takes it back
    auto v = ex.request().body().readView(nullptr, 100);
    ASSERT_TRUE(v.ok());
    got = *v;
  }
  EXPECT_EQ(got, "ijklmnop");
  const std::string big(64, 'x');
  for (int i = 0; i < 4; i++) {
    detail::Chunk c = ex.takeBuffer();
    ASSERT_EQ(c.capacity, 64u);
    std::memcpy(c.data.get(), big.data(), big.size());  // ASan: a small buffer would overflow
    c.size = big.size();
    ex.push(std::move(c));
    char buf[64];
    auto r = ex.request().body().read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 64u);
  }
  ex.lengthen(8, 8);  // never shrinks
  EXPECT_EQ(ex.chunkSize(), 64u);
}

TEST(HttpExchange, AReadWithNoProducerTimesOut) {
  detail::Exchange ex(RequestInfo{}, 64, 1024, 50ms, nullptr);
  char buf[16];
  auto r = ex.request().body().read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
}

TEST(HttpExchange, TheAnswerWakesTheIoSideOnce) {
  std::atomic<int> wakes{0};
  std::atomic<bool> answered{false};
  detail::Exchange ex(RequestInfo{}, 64, 1024, 5s, [&](bool a) {
    ++wakes;
    answered = a;
  });
  EXPECT_FALSE(ex.takeResponse().has_value());
  std::thread worker([&] { ex.respond(Response::text(200, "ok")); });
  worker.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ex.poll(false).responded);
  auto r = ex.takeResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(ex.takeResponse().has_value());
}

// A client that sends a long body in tiny pieces while the handler is
// busy gets no more buffers queued than the queue's bytes would fill.
TEST(HttpExchange, TinyPiecesAreBoundedInBuffersToo) {
  detail::Exchange ex(RequestInfo{}, 8, 16, 5s, nullptr);
  pushText(ex, "a");
  EXPECT_TRUE(ex.poll(false).space);
  pushText(ex, "b");
  EXPECT_FALSE(ex.poll(false).space) << "two buffers hold the 16 bytes the queue may hold";
  char buf[1];
  auto r = ex.request().body().read(buf, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(ex.poll(false).space);
}

// A handler that writes a body out takes the queued bytes in place: a
// view it holds is never handed back to the I/O side for refilling before
// its next read.
TEST(HttpExchange, ALentViewStaysIntactUntilTheNextRead) {
  detail::Exchange ex(RequestInfo{}, 8, 64, 5s, nullptr);
  pushText(ex, "abcdefgh");
  pushText(ex, "ijkl");
  char scratch[8];
  auto first = ex.request().body().readView(scratch, 5);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "abcde");
  EXPECT_NE(first->data(), scratch) << "queued bytes are lent, not copied";
  auto second = ex.request().body().readView(scratch, 8);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "fgh");  // the rest of the first chunk, which is now lent whole
  // The I/O side refills every buffer it can get meanwhile.
  for (int i = 0; i < 4; i++) pushText(ex, "XXXXXXXX");
  EXPECT_EQ(*second, "fgh");
  auto third = ex.request().body().readView(scratch, 8);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "ijkl");
  // A plain read after views goes on where they stopped.
  ex.finish();
  auto rest = readAll(ex.request().body(), 100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, std::string(32, 'X'));
  auto end = ex.request().body().readView(scratch, 8);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(end->empty());
}

}  // namespace
}  // namespace tp::http
