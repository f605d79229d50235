// One connection: the coroutine that reads requests, hands them to the
// worker pool, streams their bodies and writes the answers. The states and
// the ownership are described at the top of server.cpp.
#include <algorithm>
#include <cstring>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "base/format.h"
#include "base/ip.h"
#include "base/log.h"
#include "http/address.h"
#include "http/asio_server.h"
#include "http/exchange.h"
#include "metrics/metrics.h"

namespace tp::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 64 * 1024;           // one body read
constexpr size_t kQueueBytes = 8 * kChunk;     // body bytes waiting for the handler
// A long body of declared length (a document) is read in larger pieces:
// fewer reads, wake-ups and writes per byte. A chunked body moves to them
// once kLongBody of it has arrived; on a plain connection each piece then
// takes every read the socket can answer at once, until it is half full.
constexpr uint64_t kLongBody = 1 << 20;
constexpr size_t kLongChunk = 1024 * 1024;
constexpr size_t kLongQueueBytes = 4 * kLongChunk;
constexpr size_t kLongParserRead = 256 * 1024;  // the parser's room for one read of a long chunked body
constexpr uint64_t kDrainMax = 256 * 1024;     // unread body worth reading to keep the connection
constexpr Duration kDrainTime = 5s;
constexpr Duration kCloseLinger = 500ms;       // let the client read our answer before we close

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// "Sun, 06 Nov 1994 08:49:37 GMT", without the locale's help.
std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const std::string& cachedDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    last = t;
    text = httpDate(t);
  }
  return text;
}

bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header a handler set, made safe to write: a name that is not a token is
// dropped, and CR, LF and NUL in a value become spaces, so no text a
// handler passes through (a file name, a location) can split the answer.
bool cleanHeader(const Header& h, std::string& value) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), tokenChar)) return false;
  value = h.value;
  std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return true;
}

bool serverOwnedHeader(std::string_view name) {
  return asciiEqualFold(name, "Content-Length") || asciiEqualFold(name, "Transfer-Encoding") ||
         asciiEqualFold(name, "Date") || asciiEqualFold(name, "Connection");
}

bool quietError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// The request line ends in "HTTP/<digit>.<digit>" (a version we do not
// speak rather than garbage).
bool wellFormedVersion(const beast::flat_buffer& buf) {
  std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
  size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = text.substr(0, eol);
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

// Whether the request's transfer codings are exactly "chunked": we decode
// no other coding, so "gzip, chunked" would hand a handler bytes it cannot
// read.
bool onlyChunked(const Parser::value_type& h) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) {
        ++codings;
        chunked = asciiEqualFold(token, "chunked");
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked;
}

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Server::Core> core, Stream stream, std::string remote, int localPort, std::string place)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        wake_(stream_.get_executor()),
        remote_(std::move(remote)),
        localPort_(localPort),
        place_(std::move(place)) {}

  ~Session() override {
    core_->engine.places.release(place_);
    core_->removeSession(this);
  }

  void closeIfIdle() override {
    asio::post(stream_.get_executor(), [w = this->weak_from_this()] {
      if (auto s = w.lock(); s && s->idle_) s->closeSocket();
    });
  }

  void closeNow() override {
    asio::post(stream_.get_executor(), [w = this->weak_from_this()] {
      if (auto s = w.lock()) {
        s->forced_ = true;
        s->closeSocket();
        s->wake_.cancel();
      }
    });
  }

  asio::awaitable<void> run();
  auto executor() { return stream_.get_executor(); }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  const ServerOptions& opt() const { return core_->opt; }
  // Whether a read would find bytes at once: on a plain connection, bytes
  // waiting in the socket; never on a TLS one, whose record may be
  // incomplete.
  bool readableNow() {
    if constexpr (kIsTls<Stream>) {
      return false;
    } else {
      error_code ec;
      return lowest().socket().available(ec) > 0 && !ec;
    }
  }

  void closeSocket() {
    error_code ec;
    lowest().socket().close(ec);
  }

  asio::awaitable<bool> startTls(std::chrono::steady_clock::time_point deadline);
  // Serves one request whose first bytes are in buf_. True: keep the
  // connection for another request.
  asio::awaitable<bool> serveRequest(std::chrono::steady_clock::time_point deadline);
  asio::awaitable<bool> runHandler(Parser& parser, const Match& m, RequestInfo info, bool tooLarge);
  // How reading a body ahead of its handler ended.
  enum class Ahead { Ready, TooLarge, TimedOut, Broken, NoHead };
  // Reads, before a worker is taken, the whole body (headOnly false) or
  // the head that m.headLength asks for into `ahead`, under one deadline
  // that grows with the bytes received (see ServerOptions::minBodyRate).
  asio::awaitable<Ahead> readAhead(Parser& parser, const Match& m, bool headOnly, std::string& ahead);
  // Reads what is left of an unwanted body, if it is short (`left`: the
  // declared bytes not read yet, -1 when chunked). True when the connection
  // can carry another request.
  asio::awaitable<bool> drain(Parser& parser, int64_t left);
  // Reads at most `want` bytes of a body of declared length, first what
  // buf_ holds past the headers, then straight from the stream; never
  // past the body, so buf_ stays clean for the next request.
  asio::awaitable<error_code> readRaw(char* to, size_t want, size_t& got);
  // Whether the request's body has been read to its end.
  bool bodyDone(const Parser& parser) const { return rawLeft_ ? *rawLeft_ == 0 : parser.is_done(); }
  asio::awaitable<bool> write(Response res, unsigned version, bool head, bool keep);
  asio::awaitable<bool> writeSimple(int status, std::string text, unsigned version = 11) {
    unreadInput_ = true;
    co_return co_await write(Response::text(status, std::move(text)), version, false, false);
  }
  asio::awaitable<void> close();

  std::shared_ptr<Server::Core> core_;
  Stream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;  // cancelled to wake the coroutine (body space, answer, forced close)
  std::string remote_;
  int localPort_;
  std::string place_;  // the client key of its place in the engine's table
  std::string scratch_;  // drained bytes land here
  // Strand state.
  bool idle_ = true;          // waiting for a request: shutdown may close it
  bool forced_ = false;       // closed by shutdown's deadline
  bool tlsUp_ = false;
  bool bodyReadPending_ = false;  // a body read for a handler is in flight
  bool answerCut_ = false;        // that read was cancelled because the answer is ready
  bool unreadInput_ = false;  // we close with request bytes perhaps still coming
  // Set while a body of declared length is read past the parser: the
  // bytes of it still to come.
  std::optional<uint64_t> rawLeft_;
};

template <class Stream>
asio::awaitable<void> Session<Stream>::run() {
  auto self = this->shared_from_this();
  auto deadline = std::chrono::steady_clock::now() + opt().headerTimeout;
  if constexpr (kIsTls<Stream>) {
    if (!co_await startTls(deadline)) {
      co_await close();
      co_return;
    }
  }
  bool first = true;
  for (;;) {
    if (buf_.size() == 0) {
      idle_ = true;
      if (core_->stopping || forced_) break;
      // An idle connection keeps only a small read buffer.
      buf_.shrink_to_fit();
      std::string().swap(scratch_);
      if (first) {
        lowest().expires_at(deadline);
      } else {
        lowest().expires_after(core_->idleTimeout());
      }
      auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(4096), kTuple);
      if (ec) break;
      buf_.commit(n);
      if (!first) deadline = std::chrono::steady_clock::now() + opt().headerTimeout;
    }
    idle_ = false;
    bool keep = co_await serveRequest(deadline);
    if (!keep || forced_) break;
    first = false;
    if (buf_.size() > 0) deadline = std::chrono::steady_clock::now() + opt().headerTimeout;  // pipelined
  }
  co_await close();
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::startTls(std::chrono::steady_clock::time_point deadline) {
  if constexpr (kIsTls<Stream>) {
    lowest().expires_at(deadline);
    auto [ec, isTls] = co_await beast::async_detect_ssl(lowest(), buf_, kTuple);
    if (ec) co_return false;
    if (!isTls) {
      // Someone typed http:// for the HTTPS port: say so in plain text.
      static constexpr std::string_view kPlain =
          "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 48\r\n"
          "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      lowest().expires_after(opt().writeTimeout);
      co_await asio::async_write(lowest(), asio::buffer(kPlain), kTuple);
      unreadInput_ = true;
      co_return false;
    }
    auto [hec, used] = co_await stream_.async_handshake(asio::ssl::stream_base::server, buf_.data(), kTuple);
    if (hec) co_return false;
    buf_.consume(used);
    tlsUp_ = true;
    co_return true;
  } else {
    (void)deadline;
    co_return true;
  }
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::serveRequest(std::chrono::steady_clock::time_point deadline) {
  rawLeft_.reset();
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt().maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(boost::none);  // the route's limit applies once the route is known
  lowest().expires_at(deadline);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, parser, kTuple);
  if (ec) {
    if (forced_ || quietError(ec)) co_return false;
    if (ec == bhttp::error::header_limit) co_return co_await writeSimple(431, "431 request header fields too large\n");
    if (ec == bhttp::error::bad_version && wellFormedVersion(buf_)) {
      co_return co_await writeSimple(505, "505 HTTP version not supported\n");
    }
    co_return co_await writeSimple(400, "400 bad request\n");
  }
  const auto& h = parser.get();
  unsigned version = h.version();
  if (version / 10 != 1) co_return co_await writeSimple(505, "505 HTTP version not supported\n");

  RequestInfo info;
  info.method = std::string(h.method_string());
  info.target = std::string(h.target());
  info.version = static_cast<int>(version);
  info.headers.reserve(16);
  size_t hosts = 0;
  for (const auto& f : h) {
    info.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    if (f.name() == bhttp::field::host) ++hosts;
  }
  info.remoteAddr = remote_;
  info.localPort = localPort_;
  info.tls = kIsTls<Stream>;
  if (auto cl = parser.content_length()) {
    info.contentLength = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
  } else {
    info.contentLength = parser.chunked() ? -1 : 0;
  }

  if (version == 11 && hosts == 0) co_return co_await writeSimple(400, "400 bad request: missing Host header\n");
  if (hosts > 1) co_return co_await writeSimple(400, "400 bad request: too many Host headers\n");
  if (h.count(bhttp::field::transfer_encoding)) {
    // HTTP/1.0 has no transfer codings: a sender that uses one anyway
    // cannot be trusted to frame its messages.
    if (version == 10) co_return co_await writeSimple(400, "400 bad request: transfer encoding in HTTP/1.0\n", version);
    if (!onlyChunked(h)) co_return co_await writeSimple(501, "501 unsupported transfer encoding\n");
  }
  auto [path, query] = splitTarget(info.target);
  if (path.empty() || (path.front() != '/' && path != "*")) {
    co_return co_await writeSimple(400, "400 bad request: invalid request target\n");
  }

  Match m = core_->router->match(info.method, path, query);
  bool head = info.method == "HEAD";
  Response res;
  switch (m.kind) {
    case Match::Found: {
      int64_t limit = m.bodyLimit;
      bool tooLarge = limit >= 0 && info.contentLength > limit;
      if (tooLarge && m.oversize == Oversize::Reject) {
        co_return co_await writeSimple(413, "413 request body too large\n", version);
      }
      co_return co_await runHandler(parser, m, std::move(info), tooLarge);
    }
    case Match::Redirect:
      res = Response::redirect(m.redirectStatus, m.location);
      break;
    case Match::MethodNotAllowed:
      res = Response::text(405, "405 method not allowed\n");
      res.set("Allow", m.allow);
      break;
    case Match::NotFound:
      res = Response::text(404, "404 page not found\n");
      break;
  }
  for (const auto& hd : core_->router->frontHeaders(path)) res.set(hd.name, hd.value);
  // No handler wants the body: read a short one to keep the connection,
  // unless the client waits for a 100 Continue it will not get.
  bool keep = parser.keep_alive() && !core_->stopping;
  if (!parser.is_done()) {
    keep = keep && h[bhttp::field::expect].empty() && co_await drain(parser, info.contentLength);
    if (!keep) unreadInput_ = true;
  }
  co_return co_await write(std::move(res), version, head, keep);
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::runHandler(Parser& parser, const Match& m, RequestInfo info, bool tooLarge) {
  unsigned version = parser.get().version();
  bool head = info.method == "HEAD";
  auto expect = parser.get()[bhttp::field::expect];
  if (!expect.empty()) {
    if (!asciiEqualFold(expect, "100-continue"))
      co_return co_await writeSimple(417, "417 expectation failed\n", version);
    // A route that reads the head of an oversized body still needs that
    // head to answer in its own terms (an IPP status).
    if (version >= 11 && !parser.is_done() && (!tooLarge || m.headLength)) {
      // At once: clients that ask wait (CUPS a whole second) before sending.
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      lowest().expires_after(opt().writeTimeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, kTuple);
      if (ec) co_return false;
    }
  }
  if (m.bodyLimit >= 0 && !tooLarge) {
    parser.body_limit(static_cast<uint64_t>(m.bodyLimit));
  }
  info.bodyLimit = m.bodyLimit;
  info.bodyTooLarge = tooLarge;
  const int64_t declared = info.contentLength;
  uint64_t bodyRead = 0;
  std::string path = splitTarget(info.target).first;

  auto wake = [w = this->weak_from_this(), exec = stream_.get_executor()](bool answered) {
    asio::post(exec, [w, answered] {
      auto s = w.lock();
      if (!s) return;
      s->wake_.cancel();
      // The answer is ready but we wait for body bytes the client may hold
      // back until it sees an answer: stop waiting, answer, then close.
      if (answered && s->bodyReadPending_) {
        s->answerCut_ = true;
        error_code ec;
        s->lowest().socket().cancel(ec);
      }
    });
  };
  // A slow or idle client must cost no worker: what the handler needs
  // before it can run without waiting on the client (a small body whole,
  // or the head of a long one) is read here first.
  std::string ahead;
  Ahead aheadEnd = Ahead::Ready;
  const bool headOnly = static_cast<bool>(m.headLength);
  if (!parser.is_done() && (headOnly || (!tooLarge && m.bodyLimit >= 0 && m.bodyLimit <= kReadWholeMax))) {
    aheadEnd = co_await readAhead(parser, m, headOnly, ahead);
    // Too slow: closed like a client that is too slow with its headers (the
    // stream's time limit has closed the socket already).
    if (forced_ || aheadEnd == Ahead::Broken || aheadEnd == Ahead::TimedOut) co_return false;
  }
  // A route that can answer without a worker does so once the whole body
  // is here: no hand-over to a worker and back for a small request.
  if (m.quick && aheadEnd == Ahead::Ready && !tooLarge && parser.is_done()) {
    const auto began = std::chrono::steady_clock::now();
    StringReader nothing("");
    Request req(std::move(info), nothing);
    std::optional<Response> res;
    try {
      res = (*m.quick)(req, ahead);
    } catch (const std::exception& e) {
      log::error("http handler failed", {{"method", req.method()}, {"path", path}, log::Attr(Error(e.what()))});
      res = Response::text(500, "500 internal server error\n");
    }
    if (res) {
      metrics::httpRequest(path, res->status, std::chrono::steady_clock::now() - began);
      const bool keep =
          parser.keep_alive() && !core_->stopping && !asciiEqualFold(res->header("Connection"), "close");
      co_return co_await write(std::move(*res), version, head, keep);
    }
    info = req.info();  // declined: the worker gets the request as it came
  }
  bodyRead = ahead.size();

  // A body of declared length is read past the parser, straight from the
  // stream into the handler's chunks; a chunked one goes through the
  // parser, which decodes it.
  const bool bodyBad = tooLarge || aheadEnd == Ahead::TooLarge || aheadEnd == Ahead::NoHead;
  if (auto left = parser.content_length_remaining(); left && !bodyBad && !parser.is_done() && !parser.chunked()) {
    rawLeft_ = *left;
  }
  const bool longBody = rawLeft_ && *rawLeft_ > kLongBody;
  const size_t chunkSize = longBody ? kLongChunk : kChunk;
  auto ex = std::make_shared<Exchange>(std::move(info), chunkSize, longBody ? kLongQueueBytes : kQueueBytes,
                                       opt().readTimeout + 5s, std::move(wake));
  // Beast reads no more than its buffer's free room.
  if (!rawLeft_ && !bodyBad && !parser.is_done()) buf_.reserve(buf_.size() + kChunk);
  for (size_t at = 0; at < ahead.size(); at += chunkSize) {
    Chunk chunk = ex->takeBuffer();
    chunk.size = std::min(chunkSize, ahead.size() - at);
    std::memcpy(chunk.data.get(), ahead.data() + at, chunk.size);
    ex->push(std::move(chunk));
  }
  std::string().swap(ahead);
  bool bodyBroken = false;
  bool longChunked = false;  // a chunked body past kLongBody: read in long pieces
  if (tooLarge || aheadEnd == Ahead::TooLarge) {
    ex->fail(Error(std::string(kBodyTooLarge), ErrorKind::Invalid));
    bodyBroken = true;
  } else if (aheadEnd == Ahead::NoHead) {
    // The bytes cannot start what the route reads: the handler gets them
    // and then an error at once, so that it answers without waiting on the
    // client for more.
    ex->fail(Error("request body does not start as the route expects", ErrorKind::Invalid));
    bodyBroken = true;
  } else if (parser.is_done()) {
    ex->finish();
  }
  // Whatever ends this coroutine, a handler still reading gets an error
  // instead of waiting for bytes that will not come.
  struct FailGuard {
    std::shared_ptr<Exchange> ex;
    ~FailGuard() { ex->fail(Error("connection closed")); }
  } guard{ex};

  // A path that carries a secret is logged by its prefix only.
  bool submitted = core_->workers().submit([ex, handler = m.handler, path, logged = core_->router->loggedPath(path)] {
    const auto began = std::chrono::steady_clock::now();
    Response r;
    try {
      r = (*handler)(ex->request());
    } catch (const std::exception& e) {
      log::error("http handler failed", {{"method", ex->request().method()}, {"path", logged}, log::Attr(Error(e.what()))});
      r = Response::text(500, "500 internal server error\n");
    }
    metrics::httpRequest(path, r.status, std::chrono::steady_clock::now() - began);
    ex->respond(std::move(r));
  });
  if (!submitted) co_return co_await writeSimple(503, "503 service unavailable\n", version);

  for (;;) {
    auto next = ex->poll(false);
    if (next.responded) break;
    if (next.space && !bodyBroken && !bodyDone(parser)) {
      Chunk chunk = ex->takeBuffer();
      lowest().expires_after(opt().readTimeout);
      answerCut_ = false;
      bodyReadPending_ = true;
      error_code ec;
      if (rawLeft_) {
        ec = co_await readRaw(chunk.data.get(), std::min<uint64_t>(chunk.capacity, *rawLeft_), chunk.size);
        *rawLeft_ -= chunk.size;
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      } else {
        auto& body = parser.get().body();
        body.data = chunk.data.get();
        body.size = chunk.capacity;
        std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream_, buf_, parser, kTuple);
        while (!ec && longChunked && body.size > chunk.capacity / 2 && !parser.is_done() && readableNow())
          std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream_, buf_, parser, kTuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        chunk.size = chunk.capacity - body.size;
      }
      bodyReadPending_ = false;
      bodyRead += chunk.size;
      ex->push(std::move(chunk));  // what arrived before a failure still counts
      if (!rawLeft_ && !longChunked && bodyRead > kLongBody) {
        longChunked = true;
        ex->lengthen(kLongChunk, kLongQueueBytes);
        buf_.reserve(buf_.size() + kLongParserRead);
      }
      if (forced_) co_return false;
      if (ec == asio::error::operation_aborted && answerCut_) {
        ex->fail(Error("connection closed"));  // the handler has answered; nobody reads this
        bodyBroken = true;
      } else if (ec == bhttp::error::body_limit) {
        ex->fail(Error(std::string(kBodyTooLarge), ErrorKind::Invalid));
        bodyBroken = true;
      } else if (ec == beast::error::timeout) {
        ex->fail(Error("request body read timed out", ErrorKind::Timeout));
        bodyBroken = true;
      } else if (ec) {
        ex->fail(Error(fmt::format("request body read failed: {}", ec.message())));
        bodyBroken = true;
      } else if (bodyDone(parser)) {
        ex->finish();
      }
      continue;
    }
    next = ex->poll(true);
    if (next.responded || (next.space && !bodyBroken && !bodyDone(parser))) continue;
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kTuple);
    if (forced_) co_return false;
  }

  Response res = std::move(*ex->takeResponse());
  bool keep = parser.keep_alive() && !core_->stopping && !bodyBroken &&
              !asciiEqualFold(res.header("Connection"), "close");
  if (keep && !bodyDone(parser)) keep = co_await drain(parser, declared < 0 ? -1 : declared - static_cast<int64_t>(bodyRead));
  if (!bodyDone(parser)) unreadInput_ = true;
  co_return co_await write(std::move(res), version, head, keep);
}

template <class Stream>
asio::awaitable<typename Session<Stream>::Ahead> Session<Stream>::readAhead(Parser& parser, const Match& m,
                                                                           bool headOnly, std::string& ahead) {
  constexpr size_t kPiece = 16 * 1024;
  const auto start = std::chrono::steady_clock::now();
  const auto last = start + opt().bodyAheadMax;
  const size_t rate = std::max<size_t>(1, opt().minBodyRate);
  const size_t cap = static_cast<size_t>(headOnly ? kReadWholeMax : std::min(m.bodyLimit, kReadWholeMax)) + 1;
  while (!parser.is_done() && ahead.size() < cap) {
    const size_t before = ahead.size();
    ahead.resize(before + std::min(kPiece, cap - before));
    auto& body = parser.get().body();
    body.data = ahead.data() + before;
    body.size = ahead.size() - before;
    auto allowed = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        opt().bodyAheadTimeout + std::chrono::seconds(before / rate));
    lowest().expires_at(std::min(last, start + allowed));
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    ahead.resize(ahead.size() - parser.get().body().size);
    if (ec == bhttp::error::body_limit) co_return Ahead::TooLarge;
    if (ec == beast::error::timeout) co_return Ahead::TimedOut;
    if (ec || forced_) co_return Ahead::Broken;
    if (headOnly) {
      int64_t head = m.headLength(ahead);
      if (head < 0) co_return Ahead::NoHead;
      if (head > 0) break;
    }
  }
  co_return Ahead::Ready;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::drain(Parser& parser, int64_t left) {
  if (left > static_cast<int64_t>(kDrainMax)) co_return false;
  uint64_t total = 0;
  scratch_.resize(16 * 1024);
  lowest().expires_after(std::min(opt().readTimeout, kDrainTime));  // one limit for the whole drain
  while (rawLeft_ && *rawLeft_ > 0) {
    size_t got = 0;
    auto ec = co_await readRaw(scratch_.data(), std::min<uint64_t>(scratch_.size(), *rawLeft_), got);
    if (ec || forced_) co_return false;
    *rawLeft_ -= got;
  }
  while (!bodyDone(parser)) {
    auto& body = parser.get().body();
    body.data = scratch_.data();
    body.size = scratch_.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, parser, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || forced_) co_return false;
    total += scratch_.size() - parser.get().body().size;
    if (total > kDrainMax) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<error_code> Session<Stream>::readRaw(char* to, size_t want, size_t& got) {
  got = 0;
  if (want == 0) co_return error_code{};
  if (buf_.size() > 0) {
    got = asio::buffer_copy(asio::buffer(to, want), buf_.data());
    buf_.consume(got);
    co_return error_code{};
  }
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(to, want), kTuple);
  got = n;
  co_return ec;
}

template <class Stream>
asio::awaitable<bool> Session<Stream>::write(Response res, unsigned version, bool head, bool keep) {
  if (forced_) co_return false;
  if (res.status < 100 || res.status > 999) {
    log::error("http handler answered an invalid status", {{"status", res.status}});
    res = Response::text(500, "500 internal server error\n");
  }
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  if (auto reason = statusText(res.status); !reason.empty()) out.reason(reason);
  std::string value;
  for (const auto& hd : res.headers) {
    if (serverOwnedHeader(hd.name) || !cleanHeader(hd, value)) continue;
    out.insert(hd.name, value);
  }
  out.set(bhttp::field::date, cachedDate());
  bool noBody = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (!noBody) {
    out.content_length(res.body.size());
    if (!head) out.body() = std::move(res.body);
  }
  out.keep_alive(keep);
  lowest().expires_after(opt().writeTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream_, out, kTuple);
  co_return !ec && keep;
}

template <class Stream>
asio::awaitable<void> Session<Stream>::close() {
  idle_ = false;
  if (forced_ || !lowest().socket().is_open()) co_return;
  if constexpr (kIsTls<Stream>) {
    if (tlsUp_) {
      lowest().expires_after(kCloseLinger);
      co_await stream_.async_shutdown(kTuple);
    }
  }
  error_code ec;
  lowest().socket().shutdown(Tcp::socket::shutdown_send, ec);
  if (unreadInput_ && !ec && !forced_) {
    // Closing with unread input makes the kernel send a reset, which can
    // destroy our answer before the client reads it: read a little first.
    scratch_.resize(16 * 1024);
    lowest().expires_after(kCloseLinger);
    for (int i = 0; i < 64; ++i) {
      auto [rec, n] = co_await lowest().async_read_some(asio::buffer(scratch_), kTuple);
      if (rec || forced_) break;
    }
  }
  lowest().socket().close(ec);
}

}  // namespace

void startSession(const std::shared_ptr<Server::Core>& core, Tcp::socket socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  auto local = socket.local_endpoint(ec);
  socket.set_option(Tcp::no_delay(true), ec);
  std::string remoteText = endpointText(remote);
  int localPort = local.port();
  std::string place = clientKey(remote.address().to_string());
  if (auto admitted = core->engine.places.admit(place); admitted != ConnectionTable::Admit::Yes) {
    // Closed at once: the cheapest answer to a client that holds too many.
    socket.close(ec);
    core->engine.noteRefused(place, admitted);
    return;
  }

  // Not detached: a coroutine that ends by an exception is logged.
  auto onDone = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::error("http connection failed", {log::Attr(Error(x.what()))});
    }
  };
  // The spawned function holds the session until its coroutine has
  // started (and taken its own hold): the start may come after this
  // function returns, and the registry holds it only weakly.
  if (core->tls) {
    auto s = std::make_shared<Session<TlsStream>>(core, TlsStream(beast::tcp_stream(std::move(socket)), *core->tls),
                                                  std::move(remoteText), localPort, place);
    core->addSession(s.get(), s);
    asio::co_spawn(s->executor(), [s] { return s->run(); }, onDone);
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(core, beast::tcp_stream(std::move(socket)),
                                                          std::move(remoteText), localPort, place);
    core->addSession(s.get(), s);
    asio::co_spawn(s->executor(), [s] { return s->run(); }, onDone);
  }
}

}  // namespace tp::http::detail
