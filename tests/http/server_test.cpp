// HTTP/1.1 as real clients speak it, over loopback: routing answers,
// keep-alive, chunked bodies, Expect: 100-continue, what a handler sees.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace tp::http {
namespace {

using namespace test;

// Reads the whole body before answering, then echoes the request's parts so that a test can
// compare them in one string. len is -1 when the body came chunked, as no length was announced. A
// body that fails to read gives 400 with the reader's message.
Response echoInfo(Request& req) {
  auto body = readAll(req.body(), 1 << 20);
  if (!body) return Response::text(400, body.error().message());
  std::string out = req.method() + " " + req.path() + " q=" + req.query() + " host=" + std::string(req.host()) +
                    " tls=" + (req.tls() ? "1" : "0") + " len=" + std::to_string(req.contentLength()) +
                    " body=" + *body;
  return Response::text(200, out);
}

TEST(HttpServer, RoutingAnswersOnTheWire) {
  TestServer ts;
  ts.route("GET", "/panel/", 0, [](Request& r) { return Response::text(200, "panel " + r.path()); });
  ts.route("POST", "/api/login", 100, echoInfo);
  ts.start();
  Conn c(ts.port());
  ASSERT_TRUE(c.connected());

  c.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r->header("Date").empty());

  c.send("GET /api/login HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Allow"), "POST");

  c.send("HEAD /panel/base.js HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag tells the reader that no body follows. "panel /panel/base.js" is 20 bytes, so
  // Content-Length says 20, and a reader that waited for them would wait in vain.
  r = c.read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), std::to_string(std::string("panel /panel/base.js").size()));  // announced, not sent
  EXPECT_EQ(r->body, "");

  c.send("GET /panel?printer=p1 HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location"), "/panel/?printer=p1");

  // All of it on one connection, and it still works.
  c.send("GET /panel/ HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "panel /panel/");
}

TEST(HttpServer, KeepAlivePipeliningAndClose) {
  TestServer ts;
  ts.route("POST", "/echo", 1000, echoInfo);
  ts.start();
  {
    Conn c(ts.port());
    // Three requests in one write: answered in order on one connection.
    c.send(
        "POST /echo?a=1 HTTP/1.1\r\nHost: h1\r\nContent-Length: 3\r\n\r\none"
        "POST /echo HTTP/1.1\r\nHost: h2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: h3\r\nContent-Length: 5\r\n\r\nthree");
    // The answers come back in the order sent, and each leaves the connection open. The second
    // request is chunked, so its len is -1, though the body "two" is read in full.
    for (const char* want : {"POST /echo q=a=1 host=h1 tls=0 len=3 body=one", "POST /echo q= host=h2 tls=0 len=-1 body=two",
                             "POST /echo q= host=h3 tls=0 len=5 body=three"}) {
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
      EXPECT_NE(r->header("Connection"), "close");
    }
    c.send("POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed(5s));
  }
  {
    // HTTP/1.0 without keep-alive: one answer, then the server closes.
    Conn c(ts.port());
    c.send("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /echo q= host= tls=0 len=2 body=hi");
    EXPECT_TRUE(c.waitClosed(5s));
  }
}

TEST(HttpServer, WhatTheHandlerSees) {
  TestServer ts;
  RequestInfo seen;
  // The handler runs on a server thread, so the lock guards seen there and again where the test
  // reads it.
  std::mutex mu;
  ts.route("", "/ipp/print/", 100, [&](Request& r) {
    std::lock_guard lock(mu);
    seen.remoteAddr = r.remoteAddr();
    seen.localPort = r.localPort();
    seen.bodyLimit = r.bodyLimit();
    // RequestInfo serves here as a set of slots: target holds the parsed path, and method, further
    // down, holds the number of X-Multi values, "2", not a method.
    seen.target = r.path();
    seen.headers = {{"ua", std::string(r.header("user-agent"))}, {"x", std::string(r.header("X-MULTI"))}};
    seen.method = std::to_string(r.headerValues("x-multi").size());
    return Response::text(200, "ok");
  });
  ts.start();
  Conn c(ts.port());
  c.send("GET http://print.local:8631/ipp/print/office?x HTTP/1.1\r\nHost: print.local:8631\r\nUser-Agent: CUPS/2.4\r\n"
         "X-Multi: a\r\nx-multi: b\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  std::lock_guard lock(mu);
  // rfind with position 0 is a starts-with test; the rest is the client's port, which can change
  // from run to run.
  EXPECT_EQ(seen.remoteAddr.rfind("127.0.0.1:", 0), 0u) << seen.remoteAddr;
  EXPECT_EQ(seen.localPort, ts.port());
  EXPECT_EQ(seen.bodyLimit, 100);
  EXPECT_EQ(seen.target, "/ipp/print/office");  // absolute form: the path only
  EXPECT_EQ(seen.headers[0].value, "CUPS/2.4");
  EXPECT_EQ(seen.headers[1].value, "a");
  EXPECT_EQ(seen.method, "2");
}

TEST(HttpServer, ChunkedPostIsReadWhole) {
  TestServer ts;
  ts.route("POST", "/up", 1 << 20, [](Request& r) {
    auto b = readAll(r.body(), 1 << 20);
    if (!b) return Response::text(400, b.error().message());
    size_t sum = 0;
    for (unsigned char ch : *b) sum += ch;
    return Response::text(200, std::to_string(b->size()) + " " + std::to_string(sum));
  });
  ts.start();
  // 200 chunks of varying sizes, with an extension and a trailer.
  std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t total = 0, sum = 0;
  for (int i = 1; i <= 200; ++i) {
    // Sizes run from 37 to 7400 bytes, 743700 in all, which stays under the route's 1 << 20. The
    // letter changes with i, so the byte sum checks content as well as length.
    std::string chunk(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26));
    total += chunk.size();
    for (unsigned char ch : chunk) sum += ch;
    char hex[32];
    // Chunk sizes are written in hexadecimal: the first chunk, 37 bytes, is announced as 25, and
    // the seventh, 259 bytes, as 103;ext=1.
    snprintf(hex, sizeof hex, "%zx", chunk.size());
    req += std::string(hex) + (i == 7 ? ";ext=1" : "") + "\r\n" + chunk + "\r\n";
  }
  // The zero-size chunk ends the body. The trailer after it must be consumed but not counted, or
  // the totals would differ.
  req += "0\r\nX-Trailer: t\r\n\r\n";
  Conn c(ts.port());
  c.send(req);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(total) + " " + std::to_string(sum));
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer ts;
  ts.route("POST", "/ipp/print/", 1 << 20, [](Request& r) {
    auto b = readAll(r.body(), 1 << 20);
    return Response::text(200, b ? std::to_string(b->size()) : b.error().message());
  });
  ts.start();
  Conn c(ts.port());
  // Just the head goes out here. Content-Length promises 5 bytes that the client holds back until
  // it has seen the 100.
  c.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer comes while we hold the body back.
  auto cont = c.read(false, 5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.send("hello");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "5");

  // An expectation we do not know: 417.
  Conn d(ts.port());
  // The body is never sent, so the 417 has to come from the headers alone.
  d.send("POST /ipp/print/q HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: something\r\n\r\n");
  r = d.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 417);
}

TEST(HttpServer, CurlWithExpectContinueDoesNotStall) {
  TestServer ts;
  ts.route("POST", "/ipp/print/", 64 << 20, [](Request& r) {
    auto b = readAll(r.body(), 64 << 20);
    return Response::text(200, b ? std::to_string(b->size()) : b.error().message());
  });
  ts.start();
  TempDir dir;
  writeFile(dir.file("doc.bin"), std::string(2 << 20, 'x'));
  // curl waits for the 100 Continue before it sends the body, here for
  // longer than it may take in all: without the interim answer it runs
  // out of time (exit 28) instead of sending.
  auto res = run({"curl", "-sS", "--noproxy", "*", "--max-time", "20", "--expect100-timeout", "60", "--data-binary",
                  "@" + dir.file("doc.bin"), "-H", "Expect: 100-continue", "-H", "Content-Type: application/ipp",
                  ts.url("/ipp/print/q")});
  ASSERT_EQ(res.exitCode, 0) << "the client waited for 100 Continue: " << res.out;
  EXPECT_EQ(res.out, std::to_string(2 << 20));
}

TEST(HttpServer, HeaderInjectionFromAHandlerIsDefused) {
  TestServer ts;
  ts.route("GET", "/r", 0, [](Request&) {
    // CR and LF each become a space, so the value stays on one header line, with two spaces after
    // /x. Passed through as they are, they would end Location and start a second header from the
    // handler's text.
    Response r = Response::redirect(302, "/x\r\nX-Evil: 1");
    r.add("Bad Name", "v");
    r.add("Content-Length", "999");  // the server's, not the handler's
    return r;
  });
  ts.start();
  Conn c(ts.port());
  c.send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("X-Evil"), "");
  EXPECT_EQ(r->header("Location"), "/x  X-Evil: 1");
  EXPECT_EQ(r->header("Bad Name"), "");
  EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
}

TEST(HttpServer, MalformedRequests) {
  TestServer ts;
  // The pattern takes any method and any path, so a request that gets past the checks ends in a
  // throw and a 500. A row with another status therefore shows that the handler was not run. The
  // return after the throw gives the lambda its Response type.
  ts.route("", "/", 100, [](Request&) {
    throw std::runtime_error("handler bug");
    return Response();
  });
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  ts.start(o);
  struct Case {
    std::string request;
    int status;
  };
  // gzip gives 501 whether it stands alone, comes before chunked in one header or has a header
  // line of its own. Chunked together with Content-Length, which would leave two answers to where
  // the body ends, gives 400, and so does chunked on HTTP/1.0.
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", 400},                                                 // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},                           // two Hosts
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(8000, 'y') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 500},  // the handler threw
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 60));
    Conn c(ts.port());
    c.send(k.request);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
  }
}

TEST(HttpServer, HeadersPastTheLimitAreAnswered431) {
  TestServer ts;
  ts.route("GET", "/", 0, [](Request& r) { return Response::text(200, std::to_string(r.header("X").size())); });
  ts.start();  // the listeners' default limit: 64 KiB
  // One size fits under 65536 and two go over. 60000 leaves 5536 bytes for the request line and
  // the other headers. At 200000 the client sends far more than the limit, and the 431 must still
  // reach it.
  for (size_t size : {60000u, 70000u, 200000u}) {
    SCOPED_TRACE(size);
    Conn c(ts.port());
    c.send("GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(size, 'y') + "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    if (size < 65536) {
      EXPECT_EQ(r->body, std::to_string(size));
    } else {
      EXPECT_EQ(r->status, 431);
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c.waitClosed(5s));
    }
  }
}

// A long body of declared length is read in large pieces past the
// parser: every byte reaches the handler in order, and a request sent
// right behind it in the same stream is still served.
TEST(HttpServer, ALongBodyAndTheRequestBehindItOnOneConnection) {
  TestServer ts;
  ts.route("POST", "/up", 64 << 20, [](Request& r) {
    char scratch[4096];
    uint64_t total = 0, sum = 0;
    for (;;) {
      // The bytes are taken through the returned view, not from scratch. An empty view means the
      // end of the body, and a read error is a separate case.
      auto got = r.body().readView(scratch, sizeof scratch);
      if (!got) return Response::text(400, got.error().message());
      if (got->empty()) break;
      // Multiplying by 31 makes the sum depend on order: bytes 1, 2 give 33, while 2, 1 give 63.
      // The unsigned sum wraps around, in the same way on both sides.
      for (unsigned char ch : *got) sum = sum * 31 + ch;
      total += got->size();
    }
    return Response::text(200, std::to_string(total) + " " + std::to_string(sum));
  });
  ts.route("POST", "/echo", 1000, echoInfo);
  ts.start();
  std::string body(5 * 1048576 + 3, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < body.size(); i++) {
    // Byte 100, for example, is 791900 >> 9 = 1546, cut down to 10. The contents vary with
    // position, so pieces swapped or repeated would show in the sum.
    body[i] = static_cast<char>((i * 7919) >> 9);
    sum = sum * 31 + static_cast<unsigned char>(body[i]);
  }
  Conn c(ts.port());
  // Both requests leave in one send. If the server took one byte too many or too few for the body,
  // the second request line would be damaged and its answer wrong.
  ASSERT_TRUE(c.send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body + "POST /echo HTTP/1.1\r\nHost: next\r\nContent-Length: 4\r\n\r\nnext"));
  auto r = c.read(false, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(body.size()) + " " + std::to_string(sum));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /echo q= host=next tls=0 len=4 body=next");
}

TEST(HttpServer, UnreadBodiesKeepTheConnectionOnlyWhenShort) {
  TestServer ts;
  // The handler never touches the body; what becomes of it is left to the server.
  ts.route("POST", "/ignore", 10 << 20, [](Request&) { return Response::text(401, "signed out\n"); });
  ts.start();
  Conn c(ts.port());
  // A short unread body is drained: the next request on the connection works.
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_NE(r->header("Connection"), "close");
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c.read());
  // A long one is not worth reading: the answer says close, and it does.
  c.send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  // The client sends none of the 5000000 bytes, so the answer cannot wait for them. The length is
  // under the route's limit of 10 << 20, so it is the unread body, not its size against the limit,
  // that makes the server close.
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
}

TEST(HttpServer, ABlockedHandlerDoesNotBlockOtherRequests) {
  TestServer ts;
  Gate gate;
  ts.route("POST", "/api/release", 0, [&](Request&) {
    gate.pass();
    return Response::text(200, "released");
  });
  ts.route("GET", "/api/jobs", 0, [](Request&) { return Response::text(200, "jobs"); });
  ts.start();
  Conn slow(ts.port());
  slow.send("POST /api/release HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // Wait until the slow handler is inside the gate; otherwise the fast requests could be served
  // before anything was blocked.
  ASSERT_TRUE(gate.waitArrivals(1));
  for (int i = 0; i < 3; ++i) {
    Conn fast(ts.port());
    fast.send("GET /api/jobs HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = fast.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "jobs");
  }
  gate.open();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

// A route's quick handler answers on the I/O thread, with every worker
// busy; what it declines reaches the worker with its body whole.
TEST(HttpServer, AQuickHandlerAnswersWithoutAWorkerAndDeclinesToOne) {
  Engine::Options eo;
  // With one worker, a single held handler takes up the whole pool.
  eo.workers.maxThreads = 1;
  TestServer ts(eo);
  Gate gate;
  ts.route("POST", "/busy", 0, [&](Request&) {
    gate.pass();
    return Response::text(200, "done");
  });
  ts.route("POST", "/q", 1024, [](Request& req) {
    auto body = readAll(req.body(), 1024);
    return Response::text(200, "worker:" + (body ? *body : std::string("?")));
  });
  // Counted on a server thread and read on the test's, hence atomic.
  std::atomic<int> asked{0};
  ASSERT_TRUE(ts.router
                  ->handleQuick("POST", "/q",
                                [&](const Request& req, std::string_view body) -> std::optional<Response> {
                                  asked++;
                                  if (body != "ping") return std::nullopt;
                                  return Response::text(200, "quick:" + req.path());
                                })
                  .ok());
  ts.start();

  Conn q(ts.port());
  // Declined: the worker reads the same body.
  q.send("POST /q HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\npong");
  auto r = q.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "worker:pong");

  // The only worker is held: quick answers still come, on one connection.
  Conn slow(ts.port());
  slow.send("POST /busy HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // The pings prove that no worker is needed only once the worker is known to be in the gate.
  ASSERT_TRUE(gate.waitArrivals(1));
  for (int i = 0; i < 3; ++i) {
    q.send("POST /q HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping");
    r = q.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "quick:/q");
  }
  // One pong and three pings make four calls; /busy has no quick handler and adds none.
  EXPECT_EQ(asked.load(), 4);
  gate.open();
  r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
}

}  // namespace
}  // namespace tp::http
