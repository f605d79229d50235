// Body limits, time limits and what a connection costs: 413 before the
// body, limits on chunked bodies, a 300 MB body streamed through a handler,
// slow and stalled clients cut off, idle connections holding no threads.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

// AddressSanitizer keeps up to 256 MiB of freed blocks resident, which
// hides what the server itself holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

namespace tp::http {
namespace {

using namespace test;

TEST(HttpLimits, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
  TestServer ts;
  std::atomic<int> calls{0};
  ts.route("POST", "/ipp/print/", 1000, [&](Request&) {
    ++calls;
    return Response::text(200, "ran");
  });
  ts.start();
  for (bool expect : {true, false}) {
    SCOPED_TRACE(expect ? "with Expect" : "without Expect");
    Conn c(ts.port());
    // Only the headers go out: the answer must not wait for the body.
    c.send(std::string("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n") +
           (expect ? "Expect: 100-continue\r\n" : "") + "\r\n");
    auto r = c.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);  // and no 100 Continue before it
    EXPECT_EQ(r->body, "413 request body too large\n");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed(5s));
  }
  EXPECT_EQ(calls, 0);
}

TEST(HttpLimits, OversizePassedToTheHandlerLetsItChooseTheAnswer) {
  TestServer ts;
  ts.route("POST", "/api/login", 100, [](Request& r) {
    char buf[16];
    auto got = r.body().read(buf, sizeof buf);
    std::string text = std::string(r.bodyTooLarge() ? "too large" : "fits") + "; read: " +
                       (got ? std::to_string(*got) : got.error().message());
    return Response::json(r.bodyTooLarge() ? 413 : 200, text);
  }, Oversize::PassToHandler);
  ts.start();
  Conn c(ts.port());
  c.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  auto r = c.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "too large; read: request body too large");
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(c.waitClosed(5s));

  Conn d(ts.port());
  d.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  r = d.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fits; read: 5");
}

TEST(HttpLimits, AChunkedBodyPastTheLimitFailsTheRead) {
  TestServer ts;
  std::mutex mu;
  std::optional<Error> seen;
  ts.route("POST", "/api/release", 1000, [&](Request& r) {
    auto b = readAll(r.body(), 1 << 20);
    std::lock_guard lock(mu);
    if (!b) seen = b.error();
    return Response::text(400, "bad request\n");
  });
  ts.start();
  Conn c(ts.port());
  std::string chunk(600, 'c');
  c.send("POST /api/release HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" +
         chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->message(), "request body too large");
  EXPECT_TRUE(seen->is(ErrorKind::Invalid));
}

TEST(HttpLimits, A300MBBodyStreamsWithoutBeingHeldInMemory) {
  constexpr size_t kSize = 300u << 20;
  constexpr int64_t kLimit = 512ll << 20;
  TestServer ts;
  ts.route("POST", "/ipp/print/", kLimit, [](Request& r) {
    std::vector<char> buf(64 * 1024);
    size_t total = 0;
    for (;;) {
      auto n = r.body().read(buf.data(), buf.size());
      if (!n) return Response::text(500, n.error().message());
      if (*n == 0) break;
      total += *n;
    }
    return Response::text(200, std::to_string(total));
  });
  ts.start();
  bool peakReset = resetPeakRss();
  long before = procStatusKiB("VmRSS");

  Conn c(ts.port());
  std::thread sender([&] {
    c.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Type: application/ipp\r\nContent-Length: " +
           std::to_string(kSize) + "\r\n\r\n");
    std::string block(64 * 1024, 'd');
    for (size_t sent = 0; sent < kSize; sent += block.size()) {
      if (!c.send(block)) return;
    }
  });
  auto r = c.read(false, 120s);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(kSize));

  long after = peakReset ? procStatusKiB("VmHWM") : procStatusKiB("VmRSS");
  if (!kAsan) {
    EXPECT_LT(after - before, 64 * 1024) << "resident memory grew by " << (after - before) / 1024 << " MiB";
  }
}

TEST(HttpLimits, SlowHeadersAreCutOffAtTheHeaderLimit) {
  TestServer ts;
  ts.route("GET", "/", 0, [](Request&) { return Response::text(200, "ok"); });
  ServerOptions o;
  o.headerTimeout = 1s;
  o.idleTimeout = 500ms;
  ts.start(o);

  // A byte every 100 ms keeps the socket busy but never ends the headers.
  Conn slow(ts.port());
  auto t0 = std::chrono::steady_clock::now();
  slow.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    if (!slow.send("a")) closed = true;
    if (!closed && slow.waitClosed(100ms)) closed = true;
  }
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);

  // Silence from the start is cut off by the same limit.
  Conn silent(ts.port());
  EXPECT_TRUE(silent.waitClosed(4s));

  // A kept-alive connection waits for its next request only idleTimeout.
  Conn idle(ts.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitClosed(4s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(HttpLimits, AStalledBodyFailsTheHandlersRead) {
  TestServer ts;
  std::mutex mu;
  std::optional<Error> seen;
  ts.route("POST", "/ipp/print/", 1 << 20, [&](Request& r) {
    auto b = readAll(r.body(), 1 << 20);
    std::lock_guard lock(mu);
    if (!b) seen = b.error();
    return Response::text(400, "bad IPP request");
  });
  ServerOptions o;
  o.readTimeout = 300ms;
  ts.start(o);
  Conn c(ts.port());
  c.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(c.waitClosed(5s));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return seen.has_value();
  }));
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen->is(ErrorKind::Timeout)) << seen->message();
}

TEST(HttpLimits, IdleConnectionsHoldNoThreads) {
  TestServer ts;
  ts.route("GET", "/x", 0, [](Request&) { return Response::text(200, "x"); });
  ts.start();
  size_t threadsBefore = threadCount();
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 500; ++i) {
    conns.push_back(std::make_unique<Conn>(ts.port()));
    ASSERT_TRUE(conns.back()->connected()) << i;
  }
  ASSERT_TRUE(waitFor([&] { return ts.server().connections() == 500; }));
  // Half of them have sent part of a request: slow clients cost no thread either.
  for (int i = 0; i < 250; ++i) conns[static_cast<size_t>(i)]->send("GET /x HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(threadCount(), threadsBefore + 2);
  // And the server still answers.
  auto& last = *conns.back();
  last.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = last.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

}  // namespace
}  // namespace tp::http
