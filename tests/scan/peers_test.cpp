// Scans end to end with real peers: swaks and Python's smtplib as copiers
// sending to the real tarnwey-print binary, and aiosmtpd as the site's mail
// relay (STARTTLS with a certificate the program checks, AUTH PLAIN),
// recording what arrives. The relays start once for the whole program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scan/email.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::runCommand;

// Runs the real server binary between real mail peers and checks what comes out at each end: files
// in a folder, messages at a relay, replies to the copier and log lines. The suite makes one
// certificate and starts three relays, which live until the last test; a test that needs the
// server writes its own configuration and starts its own process. The helper scripts are found
// through this source path, and an environment variable takes precedence over the compiled-in
// default. The last test skips the server and calls the delivery function in this process.
std::string sourceDir() {
  const char* s = std::getenv("TP_SOURCE_DIR");
  return s ? s : TP_DEFAULT_SOURCE_DIR;
}
std::string binary() {
  // A variable that is set but empty still wins, since only a null pointer selects the default.
  const char* b = std::getenv("TP_BINARY");
  return b ? b : TP_DEFAULT_BINARY;
}

// One aiosmtpd relay in its own folder.
struct Relay {
  std::string host;
  uint16_t port = 0;
  std::string dir;
  ChildProcess proc;

  // The relay script gets this folder as its --dir; its console output goes to relay.log one level
  // up, so the two never mix.
  std::string out() const { return dir + "/out"; }
  std::string commands() const { return test::readFileOrEmpty(out() + "/commands.log"); }
  // Returns one path per recorded message, that of its .json file. A folder that does not exist
  // yet counts as no messages, because iterating over it would throw. Directory order is
  // unspecified, hence the sort.
  std::vector<std::string> messages() const {
    std::vector<std::string> v;
    if (!std::filesystem::exists(out())) return v;
    for (const auto& e : std::filesystem::directory_iterator(out()))
      if (e.path().extension() == ".json") v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The static members belong to the suite and the others to a single test. Messages pile up in a
// relay's folder for the whole run, so a test that counts them depends on what earlier tests
// delivered there: the mailed scan test expects exactly one at tls_, and the last test adds
// another.
class ScanPeers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Missing tools make the tests skip instead of fail. Python is checked by its absolute path
    // because that is the path the relays and the copier are started with.
    std::string missing = test::missingProgram({"swaks", "openssl"});
    if (!missing.empty() || !std::filesystem::exists("/usr/bin/python3")) {
      // The fixed prefix keeps skip_ non-empty even when the list of missing programs is empty and
      // only Python is absent; SetUp looks at nothing but emptiness.
      skip_ = "missing " + missing;
      return;
    }
    dir_ = new test::TempDir("scanpeers");
    cert_ = dir_->file("cert.pem");
    auto made = runCommand({.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                     "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                     "-keyout", dir_->file("key.pem"), "-out", cert_},
                            .env = {},
                            .outputFile = dir_->file("openssl.log")},
                           30s);
    ASSERT_TRUE(made.ok() && *made == 0);
    // The site's relay: STARTTLS required, AUTH PLAIN, refusing "blocked".
    tls_ = startRelay("tls", "127.0.0.1",
                      {"--cert", cert_, "--key", dir_->file("key.pem"), "--auth", "relayuser:relaypass",
                       "--reject-rcpt", "blocked"});
    drop_ = startRelay("drop", "127.0.0.1", {"--drop-in-data"});
    // A second loopback address stands for another computer, which matters to the rule about
    // passwords on unencrypted connections.
    remote_ = startRelay("remote", "127.0.0.2", {});
    for (Relay* r : {tls_, drop_, remote_}) {
      // Spawning returns before the script is listening, so each relay must report READY before a
      // test may connect. On a timeout its log is printed as the reason.
      ASSERT_TRUE(test::waitUntil([&] { return test::readFileOrEmpty(r->dir + "/relay.log").find("READY") !=
                                               std::string::npos; },
                                  30s))
          << test::readFileOrEmpty(r->dir + "/relay.log");
    }
  }
  static void TearDownTestSuite() {
    // After a skipped suite these pointers are still null, and deleting null does nothing. The
    // relays go before the folder that holds their files.
    for (Relay* r : {tls_, drop_, remote_}) delete r;
    delete dir_;
    tls_ = drop_ = remote_ = nullptr;
    dir_ = nullptr;
  }
  // The caller owns the returned relay. A failed spawn is not reported here: proc stays empty,
  // READY never appears, and the wait in the suite's set-up fails.
  static Relay* startRelay(const std::string& name, const std::string& host, std::vector<std::string> extra) {
    auto* r = new Relay();
    r->host = host;
    r->dir = dir_->file(name);
    std::filesystem::create_directories(r->dir);
    r->port = test::freePort(host).value();
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/scan/relay.py", "--host", host,
                                     "--port", std::to_string(r->port), "--dir", r->out()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = ChildProcess::spawn({.argv = argv, .env = {}, .outputFile = r->dir + "/relay.log"});
    if (p) r->proc = std::move(*p);
    return r;
  }

  void SetUp() override {
    // Skipping here keeps the test body from running, so the bodies can use tls_, drop_ and
    // remote_ without null checks.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // The binary with a scan receiver on a free port, relaying through tls_.
  void startServer(int maxMB = 50) {
    smtpPort_ = test::freePort().value();
    int httpPort = test::freePort().value();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is spawned to read it. The printer entry points at port 1 and only fills
    // the configuration; no test here prints.
    std::ofstream(work_.file("tarnwey-print.json")) << R"({"site": "Test", "listen": "127.0.0.1:)" << httpPort
        << R"(", "tls_listen": "off", "printers": [{"id": "p1", "uri": "ipp://127.0.0.1:1/ipp/print"}],
      "users": [{"username": "jane", "name": "Jane Ann Doe", "email": "jane@mail.example"},
                {"username": "blocky", "email": "blocked@mail.example"}],
      "scan": {"smtp_listen": "127.0.0.1:)" << smtpPort_ << R"(", "domain": "scan.example",
               "allowed_from": ["127.0.0.1"], "max_mb": )" << maxMB << R"(,
               "folders": [{"name": "Accounts", "key": "accounts", "path": ")" << work_.file("accounts") << R"("}],
               "relay": {"host": "localhost", "port": )" << tls_->port << R"(, "username": "relayuser",
                         "password": "relaypass", "from": "scans@site.example", "starttls": true}}})";
    // SSL_CERT_FILE is set for the child alone, so the server trusts the relay's certificate while
    // this test process does not. The last test relies on that difference.
    auto p = ChildProcess::spawn({.argv = {binary(), "-config", work_.file("tarnwey-print.json")},
                                  .env = {{"SSL_CERT_FILE", cert_}},
                                  .outputFile = work_.file("server.log")});
    ASSERT_TRUE(p.ok()) << p.error().message();
    server_ = std::move(*p);
    // The log line is the sign that the SMTP port is open; connecting earlier could be refused.
    ASSERT_TRUE(test::waitUntil([&] { return log().find("scan receiver listening") != std::string::npos; }, 30s))
        << log();
  }
  std::string log() { return test::readFileOrEmpty(work_.file("server.log")); }

  // Runs a command; its exit code and output.
  std::pair<int, std::string> run(std::vector<std::string> argv) {
    std::string out = work_.file("cmd.out");
    // Removes the output of the previous command, so one that never starts gives an empty string
    // and not stale text.
    std::filesystem::remove(out);
    auto rc = runCommand({.argv = std::move(argv), .env = {}, .outputFile = out}, 120s);
    // An exit code of -1 means that there was no exit code to report.
    return {rc ? *rc : -1, test::readFileOrEmpty(out)};
  }
  // The recipient argument may hold several addresses joined by commas, as the test with 21
  // recipients does.
  std::pair<int, std::string> copier(const std::string& to, std::vector<std::string> files) {
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tests/scan/copier.py", "send", "127.0.0.1",
                                     std::to_string(smtpPort_), "copier@example.test", to};
    argv.insert(argv.end(), files.begin(), files.end());
    return run(argv);
  }
  std::string file(const std::string& name, size_t size, char seed) {
    std::string bytes(size, '\0');
    // The step of 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so a
    // lost or swapped block changes the content. With seed 'a' (97), byte 0 is 97 but byte 256 is
    // 97 + 1792 + 1, which is 98 modulo 256.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
    test::writeFile(work_.file(name), bytes);
    return work_.file(name);
  }

  static inline std::string skip_;
  static inline test::TempDir* dir_ = nullptr;
  static inline std::string cert_;
  static inline Relay* tls_ = nullptr;
  static inline Relay* drop_ = nullptr;
  static inline Relay* remote_ = nullptr;

  // Declared before server_ and therefore destroyed after it: the folder outlives the process
  // object that works in it.
  test::TempDir work_{"scanrun"};
  ChildProcess server_;
  int smtpPort_ = 0;
};

TEST_F(ScanPeers, SwaksScanLandsInTheFolderByteForByte) {
  startServer();
  // The space in the name also tests quoting of the file name on its way through the copier's
  // headers.
  std::string pdf = file("Scan 001.pdf", 200000, 'P');
  auto [rc, out] = run({"swaks", "--server", "127.0.0.1:" + std::to_string(smtpPort_), "--pipeline", "--from",
                        "scanner@example.test", "--to", "folder-accounts@scan.example", "--header", "Subject: Scan",
                        "--body", "Your scan is attached.", "--attach-type", "application/pdf", "--attach-name",
                        "Scan 001.pdf", "--attach", "@" + pdf});
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(work_.file("accounts"))) saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u);
  // The saved name starts with a time stamp, so only the part from the separating space on can be
  // compared.
  EXPECT_TRUE(saved[0].ends_with(" Scan 001.pdf")) << saved[0];
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, 200,000 bytes each.
  EXPECT_TRUE(test::readFileOrEmpty(saved[0]) == test::readFileOrEmpty(pdf));
  EXPECT_NE(log().find("msg=\"scan saved\" folder=Accounts files=1 from=127.0.0.1"), std::string::npos) << log();

  // A client that is not allowed is refused at its greeting.
  auto [rc2, out2] = run({"swaks", "--server", "127.0.0.1:" + std::to_string(smtpPort_), "--local-interface",
                          "127.0.0.2", "--to", "folder-accounts@scan.example"});
  EXPECT_NE(rc2, 0);
  EXPECT_NE(out2.find("554 5.7.1 not accepted from this address"), std::string::npos) << out2;
}

// A file name longer than the file system takes is saved at the first try,
// cut to 255 bytes with its extension kept (before, every try was refused
// with 451 and the copier sent it again and again).
TEST_F(ScanPeers, ALongFileNameIsSavedAtTheFirstTry) {
  startServer();
  std::string pdf = file("long.pdf", 5000, 'L');
  // 304 bytes in all, over the 255 that common Linux file systems allow for one name.
  const std::string name = std::string(300, 'S') + ".pdf";
  auto [rc, out] = run({"swaks", "--server", "127.0.0.1:" + std::to_string(smtpPort_), "--from",
                        "scanner@example.test", "--to", "folder-accounts@scan.example", "--attach-type",
                        "application/pdf", "--attach-name", name, "--attach", "@" + pdf});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("250 2.0.0 OK: message accepted"), std::string::npos) << out;
  std::vector<std::string> saved;
  for (const auto& e : std::filesystem::directory_iterator(work_.file("accounts"))) saved.push_back(e.path().string());
  ASSERT_EQ(saved.size(), 1u);
  std::string base = std::filesystem::path(saved[0]).filename().string();
  EXPECT_EQ(base.size(), 255u);
  // The time stamp and its space take 17 bytes and the extension 4, which leaves 255 - 17 - 4 =
  // 234 for the name itself.
  EXPECT_TRUE(base.ends_with(" " + std::string(234, 'S') + ".pdf")) << base;
  EXPECT_TRUE(test::readFileOrEmpty(saved[0]) == test::readFileOrEmpty(pdf));
}

TEST_F(ScanPeers, MailedScanArrivesAtTheRelayByteForByte) {
  startServer();
  std::string pdf1 = file("first.pdf", 300000, 'a');
  // 57 bytes fill exactly one base64 line of 76 characters, the edge case of the line wrapping.
  std::string pdf2 = file("second.pdf", 57, 'b');
  std::string jpg = file("photo.jpg", 4096, 'c');
  auto [rc, out] = copier("jane@scan.example", {pdf1, pdf2, jpg});
  EXPECT_NE(out.find("ok"), std::string::npos) << out << log();
  auto msgs = tls_->messages();
  ASSERT_EQ(msgs.size(), 1u) << log();
  std::string meta = test::readFileOrEmpty(msgs[0]);
  // The relay's own record proves that the server logged in, used TLS and replaced the scan
  // address with the user's configured e-mail address.
  EXPECT_NE(meta.find("\"auth_user\": \"relayuser\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"tls\": true"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"rcpt_tos\": [\"jane@mail.example\"]"), std::string::npos) << meta;
  // Cuts off ".json", 5 characters; the raw message lies beside it under the same stem.
  std::string eml = msgs[0].substr(0, msgs[0].size() - 5) + ".eml";
  auto [xrc, listing] = run({"/usr/bin/python3", sourceDir() + "/tests/scan/copier.py", "extract", eml,
                             work_.file("got")});
  EXPECT_NE(listing.find("to Jane Ann Doe <jane@mail.example>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("file first.pdf application/pdf"), std::string::npos) << listing;
  EXPECT_NE(listing.find("file photo.jpg image/jpeg"), std::string::npos) << listing;
  // The extracted attachments are compared with the sources, so this covers both decoding the
  // copier's message and encoding the new one.
  for (const auto& [name, path] : {std::pair{"first.pdf", pdf1}, {"second.pdf", pdf2}, {"photo.jpg", jpg}}) {
    EXPECT_TRUE(test::readFileOrEmpty(work_.file("got/") + name) == test::readFileOrEmpty(path)) << name;
  }
  EXPECT_NE(log().find("msg=\"scan emailed\" user=jane from=127.0.0.1"), std::string::npos) << log();
  // The relay never saw the password in the log of our own program.
  EXPECT_EQ(log().find("relaypass"), std::string::npos);
}

TEST_F(ScanPeers, CopierErrors) {
  // A limit of 1 MB lets a 2 MiB file exceed it without a long transfer.
  startServer(1);
  // 21 recipients: the 21st is refused, the message goes to the others.
  std::string to;
  // The same address 21 times: repeats count towards the recipient limit too.
  for (int i = 0; i < 21; ++i) to += std::string(to.empty() ? "" : ",") + "folder-accounts@scan.example";
  std::string pdf = file("a.pdf", 100, 'x');
  auto [rc, out] = copier(to, {pdf});
  // The whole output is compared, so exactly one recipient was refused and the message was still
  // accepted for the rest.
  EXPECT_EQ(out, "refused 452\nok\n");
  // Over the size limit (smtplib declares SIZE).
  auto [rc2, out2] = copier("folder-accounts@scan.example", {file("big.pdf", 2 << 20, 'y')});
  EXPECT_TRUE(out2.starts_with("error 552")) << out2;
  // A recipient the relay refuses: the copier is told to try again.
  auto [rc3, out3] = copier("blocked@mail.example", {pdf});
  EXPECT_TRUE(out3.starts_with("error 451 4.3.0 could not deliver the scan; try again")) << out3;
  EXPECT_NE(log().find("msg=\"scan delivery failed\" err=\"550 5.1.1 <blocked@mail.example>: recipient rejected\""),
            std::string::npos)
      << log();
  // No file in it.
  auto [rc4, out4] = copier("folder-accounts@scan.example", {});
  // Without an attachment a retry could not help, so the reply is a permanent 554.
  EXPECT_TRUE(out4.starts_with("error 554 5.6.0 no scanned file found")) << out4;
}

// Relays that misbehave, reached by the delivery itself.
TEST_F(ScanPeers, RelayFailuresLeaveNothingPartial) {
  std::string msg =
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
      "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\nPDF\r\n--B--\r\n";
  UserCfg jane;
  jane.username = "jane";
  jane.email = "jane@mail.example";

  // Empty credentials and no STARTTLS: the session gets as far as the data, where this relay
  // breaks off. The delivery must report that as an error, and the relay must have recorded no
  // message.
  SMTPRelay drop{"127.0.0.1", drop_->port, "", "", "scans@site.example", false};
  Status st = deliverScan(drop, msg, jane);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(drop_->messages().empty());

  // Another computer without TLS: no password goes on the wire.
  SMTPRelay plain{"127.0.0.2", remote_->port, "relayuser", "relaypass", "scans@site.example", false};
  st = deliverScan(plain, msg, jane);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unencrypted connection");
  // The error alone would not show what was sent; the relay's command log proves that AUTH never
  // reached it.
  EXPECT_EQ(remote_->commands().find("AUTH"), std::string::npos) << remote_->commands();
  EXPECT_TRUE(remote_->messages().empty());

  // The relay's certificate is checked: unknown to the system's store, it is
  // refused; trusted, the same relay takes the message.
  SMTPRelay tlsRelay{"127.0.0.1", tls_->port, "relayuser", "relaypass", "scans@site.example", true};
  smtp::ClientOptions untrusted;  // the system's store does not know the test certificate
  st = deliverScan(tlsRelay, msg, jane, untrusted);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  smtp::ClientOptions trusted;
  // The self-signed certificate acts as its own root here. Only this option differs from the
  // refused attempt, so the outcome depends on trust alone.
  trusted.caFile = cert_;
  EXPECT_TRUE(deliverScan(tlsRelay, msg, jane, trusted).ok());

  // Without a configured relay the delivery returns an error that names the cause.
  EXPECT_EQ(deliverScan(std::nullopt, msg, jane).error().message(), "no email relay configured");
}

}  // namespace
}  // namespace tp
