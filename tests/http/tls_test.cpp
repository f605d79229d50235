// The same server over TLS, with a throw-away self-signed certificate.
#include <gtest/gtest.h>

#include "harness.h"

namespace tp::http {
namespace {

using namespace test;

// SetUp gives each test a new certificate and a route but does not start the server. A test starts
// ts itself with the TLS files, or builds its own Server on the same router.
class HttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is an EC key, which is why the cipher tests below name ECDHE-ECDSA suites. -nodes
    // leaves it unencrypted, so loading it needs no passphrase.
    auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", dir.file("tls.key"), "-out", dir.file("tls.crt"), "-days", "1", "-subj",
                     "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // A fatal failure in SetUp keeps the test body from running without a certificate.
    ASSERT_EQ(made.exitCode, 0) << "openssl could not make a certificate";
    ts.route("", "/who", 1 << 20, [](Request& r) {
      auto body = readAll(r.body(), 1 << 20);
      return Response::text(200, std::string(r.tls() ? "tls " : "plain ") + r.remoteAddr() + " " +
                                     std::to_string(body ? body->size() : 0) + "\n");
    });
  }
  // Call it after ts.start(), when the port is known.
  std::string httpsUrl(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(ts.port()) + std::string(path);
  }

  TempDir dir;
  TestServer ts;
};

TEST_F(HttpTls, RoundTripKeepAliveAndUpload) {
  // Port 0 lets the system pick a free port, so tests can run side by side.
  ts.start({.listen = "127.0.0.1:0", .tls = TlsFiles{dir.file("tls.crt"), dir.file("tls.key")}});
  // Two requests in one curl run share one TLS connection: same client port.
  auto res = run({"curl", "-sS", "--noproxy", "*", "-k", "--max-time", "20", httpsUrl("/who"), httpsUrl("/who")});
  ASSERT_EQ(res.exitCode, 0);
  auto nl = res.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = res.out.substr(0, nl + 1);
  EXPECT_EQ(first.rfind("tls 127.0.0.1:", 0), 0u) << res.out;
  // The client's port is part of the line, so two equal lines mean that curl did not open a second
  // connection.
  EXPECT_EQ(res.out, first + first);

  // 1 << 20 is 1048576 bytes, exactly the route's limit: a body of the full size must still pass.
  writeFile(dir.file("doc.bin"), std::string(1 << 20, 'p'));
  res = run({"curl", "-sS", "--noproxy", "*", "-k", "--max-time", "20", "-H", "Expect: 100-continue",
             "--data-binary", "@" + dir.file("doc.bin"), httpsUrl("/who")});
  ASSERT_EQ(res.exitCode, 0);
  EXPECT_NE(res.out.find(" 1048576\n"), std::string::npos) << res.out;

  // Only TLS 1.2 and later.
  res = run({"curl", "-sS", "--noproxy", "*", "-k", "--max-time", "20", "--tlsv1.1", "--tls-max", "1.1", httpsUrl("/who")});
  EXPECT_NE(res.exitCode, 0);
}

TEST_F(HttpTls, Tls12OffersOnlyAeadSuitesInTheServersOrder) {
  ts.start({.listen = "127.0.0.1:0", .tls = TlsFiles{dir.file("tls.crt"), dir.file("tls.key")}});
  // -tls1_2 pins the version because -cipher does not govern the suites of TLS 1.3.
  auto handshake = [&](const std::string& ciphers) {
    return run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ts.port()), "-tls1_2", "-cipher",
                ciphers, "-servername", "localhost"},
               20s);
  };
  // A client that offers only CBC suites (with SHA-1 or SHA-2) is refused.
  auto cbc = handshake("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:"
                       "ECDHE-ECDSA-AES256-SHA384:AES128-SHA:AES256-SHA");
  EXPECT_NE(cbc.exitCode, 0) << cbc.out;
  EXPECT_EQ(cbc.out.find("Cipher is ECDHE"), std::string::npos) << cbc.out;
  // A client that prefers ChaCha20 gets the server's first choice.
  auto aead = handshake("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(aead.exitCode, 0) << aead.out;
  // The client lists ChaCha20 first, so getting AES128-GCM shows that the server's order decides.
  EXPECT_NE(aead.out.find("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"), std::string::npos) << aead.out;
}

TEST_F(HttpTls, PlainHttpOnTheTlsPortIsToldSo) {
  ts.start({.listen = "127.0.0.1:0", .tls = TlsFiles{dir.file("tls.crt"), dir.file("tls.key")}});
  Conn c(ts.port());
  // These bytes are no TLS handshake, yet the answer comes back as readable plain HTTP before the
  // connection is closed.
  c.send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Client sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(c.waitClosed(3s));
}

TEST_F(HttpTls, UnusableCertificateFilesFailListen) {
  writeFile(dir.file("other.key"), "not a key");
  // The certificate is good and only the key is not, so the message must point at the key.
  // listen() itself fails, before any client could connect.
  Server bad(ts.router, {.listen = "127.0.0.1:0", .tls = TlsFiles{dir.file("tls.crt"), dir.file("other.key")}});
  Status st = bad.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("tls: key"), std::string::npos) << st.error().message();
  Server missing(ts.router, {.listen = "127.0.0.1:0", .tls = TlsFiles{dir.file("none.crt"), dir.file("tls.key")}});
  EXPECT_FALSE(missing.listen().ok());
}

}  // namespace
}  // namespace tp::http
