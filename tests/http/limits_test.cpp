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
  // A limit above kReadWholeMax: the body streams to the handler.
  ts.route("POST", "/ipp/print/", 2 << 20, [&](Request& r) {
    auto b = readAll(r.body(), 2 << 20);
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

TEST(HttpLimits, ASlowSmallBodyTakesNoWorkerAndIsCutOff) {
  TestServer ts;
  std::atomic<int> calls{0};
  ts.route("POST", "/api/login", 8192, [&](Request& r) {
    ++calls;
    auto b = readAll(r.body(), 8192);
    return Response::text(200, b ? *b : b.error().message());
  }, Oversize::PassToHandler);
  ServerOptions o;
  o.bodyAheadTimeout = 1s;
  o.minBodyRate = 1024;
  ts.start(o);

  // Ten bytes of a hundred, then nothing: as many clients as the pool has
  // workers, and more.
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 80; ++i) {
    slow.push_back(std::make_unique<Conn>(ts.port()));
    slow.back()->send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Length: 100\r\n\r\n{\"user\":\"a");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ts.engine().workers().threads(), 0u);
  // A client that sends its body whole is served meanwhile.
  Conn fast(ts.port());
  fast.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  auto r = fast.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{}");
  // The slow ones are closed once their time is up, without their handler
  // ever running.
  auto t0 = std::chrono::steady_clock::now();
  for (auto& c : slow) EXPECT_TRUE(c->waitClosed(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(calls, 1);
}

// A head ends at the first line feed (the IPP route's head is its message).
// A body that starts with "!" can never have one.
int64_t lineHead(std::string_view bytes) {
  if (!bytes.empty() && bytes[0] == '!') return -1;
  size_t nl = bytes.find('\n');
  return nl == std::string_view::npos ? 0 : static_cast<int64_t>(nl + 1);
}

TEST(HttpLimits, AHeadRouteRunsItsHandlerOnceTheHeadArrived) {
  TestServer ts;
  std::atomic<int> calls{0};
  ts.route("POST", "/ipp/print/", 10 << 20, [&](Request& r) {
    ++calls;
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = r.body().read(buf, sizeof buf);
      if (!n) {
        got += "|" + n.error().message();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    return Response::text(200, std::string(r.bodyTooLarge() ? "too large:" : "") + got);
  }, Oversize::PassToHandler, lineHead);
  ts.start();

  Conn c(ts.port());
  c.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\nmess");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ts.engine().workers().threads(), 0u);
  c.send("age\ndoc");
  // The handler runs with the head; the rest streams to it.
  ASSERT_TRUE(waitFor([&] { return calls == 1; }));
  c.send("ument");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "message\ndocument");

  // Bytes that cannot start a head: the handler runs with them and is not
  // left waiting for more from a client that may never send them.
  Conn bad(ts.port());
  bad.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n!x");
  r = bad.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "!x|request body does not start as the route expects");

  // A declared length over the limit: the head is still read and handed
  // over, the rest never.
  Conn big(ts.port());
  big.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\nExpect: 100-continue\r\n\r\n");
  auto cont = big.read(false, 5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  big.send("message\n");
  r = big.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "too large:message\n|request body too large");
  EXPECT_TRUE(big.waitClosed(5s));
}

TEST(HttpLimits, ConnectionsHavePlacesPerAddressAndInAll) {
  TestServer ts({.ioThreads = 1, .maxPerAddress = 3, .maxConnections = 5});
  ts.route("GET", "/x", 0, [](Request&) { return Response::text(200, "x"); });
  ts.start();
  auto served = [&](Conn& c) {
    if (!c.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    auto r = c.read(false, 5s);
    return r && r->body == "x";
  };
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Conn>(ts.port()));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  // A fourth from the same address is closed at once; another address
  // still gets in, up to the total.
  Conn fourth(ts.port());
  EXPECT_TRUE(fourth.waitClosed(5s));
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(ts.port(), "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(served(*held.back())) << i;
  }
  Conn over(ts.port(), "127.0.0.1", "127.0.0.3");
  EXPECT_TRUE(over.waitClosed(5s));
  EXPECT_EQ(ts.engine().connections(), 5u);
  // A place comes back when its connection ends.
  held.front().reset();
  ASSERT_TRUE(waitFor([&] { return ts.engine().connections() == 4; }));
  Conn again(ts.port());
  EXPECT_TRUE(served(again));
}

}  // namespace
}  // namespace tp::http
