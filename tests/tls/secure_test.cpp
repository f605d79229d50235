#include "tls/secure.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "base/log.h"
#include "config/config.h"
#include "http/router.h"
#include "http/server.h"
#include "server/server.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace tp;
using namespace tp::test;

namespace {

CertEnv testEnv() {
  return {.now = nullptr, .hostName = [] { return std::string("printhost"); },
          .interfaceAddrs = [] { return std::vector<std::string>{"127.0.0.1"}; }};
}

// A hub whose configuration file lies in dir, with the given tls_listen.
std::unique_ptr<Server> hub(const TempDir& dir, const std::string& tlsListen, std::stop_token stop) {
  Config c;
  c.path = dir.file("tarnwey-print.json");
  c.tlsListen = tlsListen;
  c.publicURL = "https://print.example.test:8632/panel/";
  EXPECT_TRUE(c.normalise().ok());
  auto store = openStore(c.spoolDir);
  EXPECT_TRUE(store.ok());
  ServerParts parts;
  parts.config = std::make_shared<ConfigInForce>(std::make_shared<const Config>(std::move(c)));
  parts.store = std::move(store.value());
  return std::make_unique<Server>(std::move(parts), stop);
}

std::shared_ptr<http::Router> router() {
  auto r = std::make_shared<http::Router>();
  (void)r->handle("GET", "/hello", 1024, [](http::Request& req) {
    return http::Response::text(200, req.tls() ? "over tls" : "plain");
  });
  return r;
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET over HTTPS, trusting only the server's own certificate; the body, or
// the client's error.
std::string httpsGet(const std::string& url, const std::string& caFile, long maxTLS = 0) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (maxTLS) {
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_0 | maxTLS);
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? body : std::string("error: ") + curl_easy_strerror(rc);
}

// A port on 127.0.0.1 held by a listening socket of the test.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

}  // namespace

TEST(TlsListenAddress, Values) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {{"", ":8632"},  {"OFF", std::nullopt}, {" off ", std::nullopt}, {"-", std::nullopt},
               {"None", std::nullopt}, {"FALSE", std::nullopt}, {":0", ":0"}, {"127.0.0.1:9443", "127.0.0.1:9443"}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.tlsListen = c.in;
    EXPECT_EQ(cfg.tlsListenAddress(), c.want) << c.in;
  }
}

TEST(StartSecure, OffInCapitals) {
  TempDir dir("tls");
  LogCapture logs;
  std::stop_source stop;
  auto server = hub(dir, "OFF", stop.get_token());
  EXPECT_EQ(startSecure(*server, router(), nullptr, testEnv()), nullptr);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(server->tlsAddress(), "");
  EXPECT_EQ(readFileOrEmpty(dir.file("tls.crt")), "") << "no certificate made";
}

TEST(StartSecure, ServesTheRouterOnAChosenPortUntilStopped) {
  TempDir dir("tls");
  LogCapture logs;
  std::stop_source stop;
  auto server = hub(dir, "127.0.0.1:0", stop.get_token());
  auto engine = std::make_shared<http::Engine>();
  auto listener = startSecure(*server, router(), engine, testEnv());
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(server->tlsAddress().starts_with("127.0.0.1:"));
  EXPECT_NE(server->tlsAddress(), "127.0.0.1:0");
  EXPECT_EQ(listener->address(), server->tlsAddress());
  EXPECT_TRUE(logs.has("msg=\"made a new HTTPS certificate\""));
  EXPECT_TRUE(waitUntil([&] { return logs.has("msg=\"HTTPS and IPPS listening\" listen=" + server->tlsAddress()); },
                        std::chrono::seconds(5)));
  // The extra name from public_url is in the certificate.
  EXPECT_NE(logs.lines()[0].find("print.example.test"), std::string::npos);

  const std::string url = "https://" + server->tlsAddress() + "/hello";
  EXPECT_EQ(httpsGet(url, dir.file("tls.crt")), "over tls");
  EXPECT_TRUE(httpsGet(url, dir.file("tls.crt"), CURL_SSLVERSION_MAX_TLSv1_1).starts_with("error: "))
      << "TLS 1.1 is refused";

  stop.request_stop();
  EXPECT_TRUE(waitUntil([&] { return httpsGet(url, dir.file("tls.crt")).starts_with("error: "); },
                        std::chrono::seconds(12)));
  listener.reset();
  EXPECT_FALSE(logs.has("msg=https"));
}

TEST(StartSecure, AddressTaken) {
  TempDir dir("tls");
  HeldPort held;
  LogCapture logs;
  std::stop_source stop;
  const std::string addr = "127.0.0.1:" + std::to_string(held.port);
  auto server = hub(dir, addr, stop.get_token());
  EXPECT_EQ(startSecure(*server, router(), nullptr, testEnv()), nullptr);
  EXPECT_TRUE(logs.has("level=ERROR msg=\"HTTPS turned off\" listen=" + addr + " err="));
  EXPECT_EQ(server->tlsAddress(), "");
}

TEST(StartSecure, NoCertificate) {
  TempDir dir("tls");
  // A folder where the key file should be: it cannot be replaced.
  ASSERT_EQ(::mkdir(dir.file("tls.key").c_str(), 0700), 0);
  LogCapture logs;
  std::stop_source stop;
  auto server = hub(dir, "127.0.0.1:0", stop.get_token());
  EXPECT_EQ(startSecure(*server, router(), nullptr, testEnv()), nullptr);
  EXPECT_TRUE(logs.has("level=ERROR msg=\"HTTPS turned off: no certificate\" err="));
}
