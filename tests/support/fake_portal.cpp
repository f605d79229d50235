/*
 * Plays the portal's side of each exchange: a request is recorded, then checked for a scripted
 * fault, then for the bearer token, and then answered by its endpoint. The test's thread sets
 * configuration, faults and answers while the handler reads them, and mu_ guards that shared
 * state. The listening stub is separate from it, so configuration, faults and recorded requests
 * survive stop() and restart().
 */
#include "support/fake_portal.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace tp::test {

namespace {

constexpr std::string_view kPrefix = "/api/print-server/";

HttpStub::Response json(int status, const char* reason, std::string body) {
  HttpStub::Response r;
  r.status = status;
  r.reason = reason;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string gunzip(const std::string& bytes) {
  z_stream zs{};
  // 15 is the largest window and adding 32 makes zlib detect the header itself, so a zlib stream
  // is accepted as well as gzip.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return "";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Empty or cut-off input ends here too: inflate reports Z_BUF_ERROR once it can make no
    // progress, so a partial body comes back as "" and the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return "";
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

FakePortal::FakePortal() {
  pairBody_ = std::string(R"({"site_id": ")") + kSiteId + R"(", "token": ")" + kToken + R"(", "portal_url": ""})";
  setConfig("{}");
  restart();
}

FakePortal::~FakePortal() { stop(); }

// The order matters: stopping_ is set before the wake-up so that a slow answer sees it, and mu_ is
// released before the stub goes because that answer must take the lock again to leave its wait.
void FakePortal::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  stub_.reset();
}

void FakePortal::restart() {
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
  }
  // port_ is 0 on the first start, which lets the system pick a port; later starts ask for the
  // port kept from then, so addresses already handed out stay valid.
  auto s = HttpStub::start("127.0.0.1", [this](const HttpStub::Request& r) { return handle(r); }, port_);
  if (!s) {
    std::fprintf(stderr, "fake portal: %s\n", s.error().message().c_str());
    std::abort();
  }
  stub_ = std::move(*s);
  port_ = stub_->port();
}

std::string FakePortal::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakePortal::setConfig(const std::string& json) {
  std::lock_guard lk(mu_);
  config_ = json;
  // The tag comes from a counter, not the content, so setting the same JSON again still counts as
  // a change. The constructor uses "cfg-1"; a test's first call makes "cfg-2". The quotes are part
  // of the value.
  etag_ = "\"cfg-" + std::to_string(++etagSeq_) + "\"";
}

std::string FakePortal::etag() const {
  std::lock_guard lk(mu_);
  return etag_;
}

void FakePortal::omitEtag(bool omit) {
  std::lock_guard lk(mu_);
  omitEtag_ = omit;
}

void FakePortal::setPairAnswer(int status, const std::string& body) {
  std::lock_guard lk(mu_);
  pairStatus_ = status;
  pairBody_ = body;
}

void FakePortal::setFault(const std::string& endpoint, Fault f, const std::string& code) {
  std::lock_guard lk(mu_);
  if (f == Fault::None)
    faults_.erase(endpoint);
  else
    faults_[endpoint] = {f, code};
}

void FakePortal::clearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void FakePortal::setSlowFor(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  slowFor_ = d;
}

std::vector<FakePortal::Request> FakePortal::requests(const std::string& endpoint) const {
  std::lock_guard lk(mu_);
  if (endpoint.empty()) return requests_;
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.endpoint == endpoint) out.push_back(r);
  return out;
}

void FakePortal::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

HttpStub::Response FakePortal::handle(const HttpStub::Request& in) {
  Request r{in.method, "", in.target, in.headers, in.body};
  std::string path = in.target.substr(0, in.target.find('?'));
  // The query is already cut off, so "/api/print-server/config?a=1" gives "config". A path outside
  // the prefix keeps an empty endpoint and, with a valid token, ends in the 404 below.
  if (path.rfind(kPrefix, 0) == 0) r.endpoint = path.substr(kPrefix.size());
  if (auto it = in.headers.find("content-encoding"); it != in.headers.end() && it->second == "gzip")
    r.body = gunzip(in.body);

  std::unique_lock lk(mu_);
  // Recorded before any fault or token check, so dropped and refused requests show up in
  // requests() too.
  requests_.push_back(r);
  auto f = faults_.find(r.endpoint);
  // Fault and code are copied out because the slow case gives up the lock, and the test may change
  // faults_ meanwhile.
  Fault fault = f == faults_.end() ? Fault::None : f->second.first;
  std::string code = f == faults_.end() ? "" : f->second.second;
  switch (fault) {
    case Fault::Down: {
      HttpStub::Response d;
      d.drop = true;
      return d;
    }
    case Fault::ServerError:
      return json(503, "Service Unavailable", "");
    case Fault::Unauthorized:
      return json(401, "Unauthorized", R"({"error": "token withdrawn"})");
    case Fault::NotFound:
      return json(404, "Not Found", R"({"error": "no such person"})");
    case Fault::Conflict:
      return json(409, "Conflict", R"({"code": ")" + code + R"(", "error": "conflict"})");
    case Fault::Malformed:
      return json(200, "OK", "{\"printers\": [tru");
    case Fault::Oversized:
      // 33 << 20 is 34603008 bytes.
      return json(200, "OK", std::string((33u << 20), 'x'));
    case Fault::Slow:
      // Interrupted when the portal stops, so a test never waits it out.
      cv_.wait_for(lk, slowFor_, [this] { return stopping_; });
      break;
    case Fault::None:
      break;
  }

  // Comes before the token check because a client has no token until pairing hands it one.
  if (r.endpoint == "pair") return json(pairStatus_, pairStatus_ == 200 ? "OK" : "Refused", pairBody_);
  auto auth = in.headers.find("authorization");
  if (auth == in.headers.end() || auth->second != std::string("Bearer ") + kToken)
    return json(401, "Unauthorized", R"({"error": "unknown token"})");
  if (r.endpoint == "config") {
    auto inm = in.headers.find("if-none-match");
    // The tag must match exactly as sent, quotes included; a list of tags or a weak tag gets the
    // full configuration.
    if (inm != in.headers.end() && inm->second == etag_) {
      HttpStub::Response nm = json(304, "Not Modified", "");
      nm.headers.emplace_back("ETag", etag_);
      return nm;
    }
    HttpStub::Response ok = json(200, "OK", config_);
    if (!omitEtag_) ok.headers.emplace_back("ETag", etag_);
    return ok;
  }
  if (r.endpoint.rfind("upload-token", 0) == 0)
    return json(200, "OK", R"({"kind": "onedrive", "upload_url": "http://127.0.0.1:1/upload", "token": "grant"})");
  if (r.endpoint == "jobs" || r.endpoint == "card-link" || r.endpoint == "directory" || r.endpoint == "discovered")
    return json(200, "OK", "{}");
  return json(404, "Not Found", R"({"error": "no such endpoint"})");
}

}  // namespace tp::test
