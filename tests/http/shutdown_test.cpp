// Listening and stopping: addresses in the system's form, a taken port,
// and the graceful shutdown with its grace.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace tp::http {
namespace {

using namespace test;

// serve() on its own thread; the owner shuts the server down and joins.
class Serving {
 public:
  // std::launch::async puts serve() on another thread at once. A deferred call would not start
  // before get() or wait(), and ended() would never see it ready.
  explicit Serving(Server& s) : server_(s), result_(std::async(std::launch::async, [&s] { return s.serve(); })) {}
  // The shutdown has to come before the wait, because serve() returns only once the server stops.
  ~Serving() {
    (void)server_.shutdown(1s);
    // result() leaves the future invalid, and waiting on an invalid future is undefined.
    if (result_.valid()) result_.wait();
  }
  // Looks without consuming the result, so result() can still follow.
  bool ended(Duration limit) { return result_.wait_for(limit) == std::future_status::ready; }
  // May be called once: get() moves the Status out of the future.
  Status result() { return result_.get(); }

 private:
  Server& server_;
  std::future<Status> result_;
};

TEST(HttpShutdown, RequestsInProgressFinishNewOnesAreRefused) {
  TestServer ts;
  Gate gate;
  ts.route("POST", "/api/release", 0, [&](Request&) {
    gate.pass();
    return Response::text(200, "released");
  });
  ts.route("GET", "/api/jobs", 0, [](Request&) { return Response::text(200, "jobs"); });
  // The engine still belongs to ts, so this shared_ptr gets a deleter that does nothing; the
  // default one would delete it a second time.
  Server server(ts.router, {.listen = "127.0.0.1:0"}, std::shared_ptr<Engine>(&ts.engine(), [](Engine*) {}));
  ASSERT_TRUE(server.listen().ok());
  int port = server.port();
  Serving serving(server);

  // One answered request leaves this connection open with nothing in progress, the state that
  // shutdown may close at once.
  Conn idle(port);
  idle.send("GET /api/jobs HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.read());
  Conn busy(port);
  busy.send("POST /api/release HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // Without this wait the shutdown could begin before the request reached its handler, and there
  // would be nothing to wait for.
  ASSERT_TRUE(gate.waitArrivals(1));

  auto t0 = std::chrono::steady_clock::now();
  // shutdown() blocks until the held request ends, and only this thread opens the gate, so the
  // call needs a thread of its own.
  auto stopping = std::async(std::launch::async, [&] { return server.shutdown(10s); });

  EXPECT_TRUE(idle.waitClosed(3s)) << "an idle connection stays open during shutdown";
  // The listener closes at some moment after the other thread enters shutdown(), so each try makes
  // a fresh connection until one fails.
  EXPECT_TRUE(waitFor([&] { return !Conn(port).connected(); })) << "new connections are still accepted";
  EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout) << "shutdown did not wait for the request";

  gate.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed(3s));

  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
  Status st = stopping.get();
  EXPECT_TRUE(st.ok()) << st.error().message();
  // Half the 10s grace: shutdown returns when the last request is done and does not sit out its
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Asserted before result(), whose get() would block for as long as serve() runs.
  ASSERT_TRUE(serving.ended(2s));
  EXPECT_TRUE(serving.result().ok());
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpShutdown, WhenTheGraceRunsOutEverythingIsClosed) {
  TestServer ts;
  Gate gate;
  // A limit above kReadWholeMax: the handler runs while the body streams.
  ts.route("POST", "/ipp/print/", 2 << 20, [&](Request&) {
    gate.pass();
    return Response::text(200, "late");
  });
  ts.start();
  Conn busy(ts.port());
  busy.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(gate.waitArrivals(1));
  // A second one still sending its body when the grace ends.
  Conn sending(ts.port());
  // Only 3 of the 100 announced bytes are sent. The handler still reaches the gate, since it does
  // not wait for the whole body.
  sending.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(gate.waitArrivals(2));

  auto t0 = std::chrono::steady_clock::now();
  // The gate stays closed throughout, so both requests outlast the 300ms and the shutdown has to
  // report a timeout.
  Status st = ts.server().shutdown(300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::Timeout));
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(busy.read(false, 2s).has_value()) << "an answer after the grace";
  EXPECT_TRUE(sending.waitClosed(2s));
  EXPECT_EQ(ts.server().connections(), 0u);
  EXPECT_TRUE(ts.server().shutdown(1s).ok());  // a second call returns at once
  // Only now can the two handlers return, after their connections have been closed.
  gate.open();
}

TEST(HttpListen, AddressesInTheSystemsForm) {
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->handle("GET", "/who", 0, [](Request& r) { return Response::text(200, r.remoteAddr()); }).ok());
  auto engine = std::make_shared<Engine>();

  // Every address: one socket that takes IPv4 too; peers show as IPv4.
  Server all(router, {.listen = ":0"}, engine);
  ASSERT_TRUE(all.start().ok());
  EXPECT_EQ(all.address(), "[::]:" + std::to_string(all.port()));
  {
    Conn c(all.port(), "127.0.0.1");
    ASSERT_TRUE(c.connected());
    c.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    // rfind with position 0 tests for a prefix; the client's port after the colon differs from run
    // to run.
    EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;
  }

  Server named(router, {.listen = "localhost:0"}, engine);
  ASSERT_TRUE(named.listen().ok());
  EXPECT_EQ(named.address(), "127.0.0.1:" + std::to_string(named.port()));

  Server v6(router, {.listen = "[::1]:0"}, engine);
  // A machine without IPv6 cannot bind ::1, so these checks run only where the start succeeds.
  if (v6.start().ok()) {
    EXPECT_EQ(v6.address(), "[::1]:" + std::to_string(v6.port()));
    Conn c(v6.port(), "::1");
    c.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("[::1]:", 0), 0u) << r->body;
  }

  // A taken port fails at once, with the reason.
  Server first(router, {.listen = "127.0.0.1:0"}, engine);
  ASSERT_TRUE(first.listen().ok());
  std::string taken = first.address();
  // address() gives the port the system picked, not the 0 that was asked for, so the second server
  // really asks for the same one.
  Server second(router, {.listen = taken}, engine);
  Status st = second.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listen tcp " + taken + ": bind: Address already in use");
  EXPECT_FALSE(Server(router, {.listen = taken}, engine).serve().ok());

  // In order: no colon before the port, a port above 65535, a port that is no number, and a
  // bracket left open.
  for (std::string bad : {"8631", "127.0.0.1:99999", "127.0.0.1:nope", "[::1:80"}) {
    Server s(router, {.listen = bad}, engine);
    Status b = s.listen();
    EXPECT_FALSE(b.ok()) << bad;
  }
  for (Server* s : {&all, &named, &v6, &first}) (void)s->shutdown(1s);
}

}  // namespace
}  // namespace tp::http
