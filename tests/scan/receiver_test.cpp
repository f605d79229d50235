// The scan receiver on a real socket: a scripted copier talks to it over
// loopback, and the scans land in folders (or fail and are sent again).
#include "scan/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http/server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp {
namespace {

// A copier speaking SMTP line by line, with a 10 s limit on every read.
class Copier {
 public:
  explicit Copier(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Copier() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // One whole reply (all its lines); "" when the connection ended.
  std::string reply() {
    std::string out;
    for (;;) {
      std::string line = readLine();
      if (line.empty()) return out;
      out += line;
      if (line.size() >= 4 && line[3] == ' ') return out;
    }
  }
  std::string command(const std::string& c) {
    send(c + "\r\n");
    return reply();
  }

 private:
  std::string readLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return {};
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string scanMessage(const std::string& fileName, const std::string& pdfBase64) {
  return "From: copier@example.test\r\nSubject: Scan\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nScan.\r\n"
         "--XX\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + fileName + "\"\r\n\r\n" + pdfBase64 + "\r\n--XX--\r\n";
}

class Receiver : public testing::Test {
 protected:
  void SetUp() override {
    auto c = std::make_shared<Config>();
    c->scan.domain = "scan.example";
    c->scan.folders = {{"Accounts", "accounts", dir_.file("accounts")}};
    c->scan.allowedFrom = {"127.0.0.1"};
    c->scan.maxMB = 1;
    UserCfg jane;
    jane.username = "jane";
    jane.email = "jane@mail.example";
    c->users = {jane};
    cfg_ = c;
    start();
  }
  void start(Duration readTimeout = std::chrono::seconds(120), size_t maxPerAddress = 0) {
    ScanHooks hooks;
    hooks.cfg = [this] { return cfg_; };
    hooks.email = [this](const std::string&, const UserCfg&) -> Status {
      ++emails_;
      return Error("relay refused");
    };
    auto opts = scanServerOptions(*cfg_);
    opts.listen = "127.0.0.1:0";
    opts.readTimeout = readTimeout;
    if (maxPerAddress) opts.maxPerAddress = maxPerAddress;
    server_ = std::make_unique<smtp::Server>(std::make_shared<ScanBackend>(hooks), opts, engine_);
    ASSERT_TRUE(server_->start().ok());
  }
  void TearDown() override {
    if (server_) (void)server_->shutdown(std::chrono::seconds(2));
  }
  std::vector<std::string> saved() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_.file("accounts"))) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("accounts")))
      out.push_back(e.path().filename().string().substr(17));  // without the time stamp
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_{"scanrecv"};
  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<http::Engine> engine_ = std::make_shared<http::Engine>();
  std::unique_ptr<smtp::Server> server_;
  std::atomic<int> emails_{0};
};

TEST_F(Receiver, FolderScanIsSavedAndFailedDeliveryIsTriedAgain) {
  test::LogCapture log;
  Copier c(server_->port());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.reply(), "220 tarnwey-print ESMTP ready\r\n");
  EXPECT_NE(c.command("EHLO copier").find("250 SIZE 1048576"), std::string::npos);
  EXPECT_EQ(c.command("MAIL FROM:<copier@example.test>"), "250 2.1.0 OK\r\n");
  EXPECT_EQ(c.command("RCPT TO:<folder-Accounts@scan.example>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(c.command("RCPT TO:<folder-x@scan.example>"), "550 5.1.1 unknown folder\r\n");
  EXPECT_EQ(c.command("DATA").substr(0, 4), "354 ");
  c.send(scanMessage("Scan 001.pdf", "JVBERi0xLjQK") + ".\r\n");
  EXPECT_EQ(c.reply(), "250 2.0.0 OK: message accepted\r\n");
  EXPECT_EQ(saved(), (std::vector<std::string>{"Scan 001.pdf"}));
  EXPECT_TRUE(log.has("msg=\"scan saved\" folder=Accounts files=1 from=127.0.0.1"));

  // A folder and a person whose e-mail fails: the folder gets the files, the
  // copier is told to try again, and the resent scan is numbered.
  for (int round = 0; round < 2; ++round) {
    c.command("MAIL FROM:<copier@example.test>");
    EXPECT_EQ(c.command("RCPT TO:<jane@scan.example>"), "250 2.1.5 OK\r\n");
    c.command("RCPT TO:<folder-accounts@scan.example>");
    c.command("DATA");
    c.send(scanMessage("Scan 002.pdf", "JVBERi0xLjQK") + ".\r\n");
    EXPECT_EQ(c.reply(), "451 4.3.0 could not deliver the scan; try again\r\n");
  }
  EXPECT_EQ(emails_, 2);
  EXPECT_EQ(saved(), (std::vector<std::string>{"Scan 001.pdf", "Scan 002 (2).pdf", "Scan 002.pdf"}));
  EXPECT_TRUE(log.has("level=WARN msg=\"scan delivery failed\" err=\"relay refused\""));

  // No file in the message.
  c.command("MAIL FROM:<copier@example.test>");
  c.command("RCPT TO:<folder-accounts@scan.example>");
  c.command("DATA");
  c.send("Subject: hi\r\n\r\njust text\r\n.\r\n");
  EXPECT_EQ(c.reply(), "554 5.6.0 no scanned file found\r\n");
  EXPECT_EQ(c.command("QUIT"), "221 2.0.0 bye\r\n");
}

TEST_F(Receiver, ClientNotAllowedIsRefusedAtTheGreeting) {
  test::LogCapture log;
  auto c2 = std::make_shared<Config>(*cfg_);
  c2->scan.allowedFrom = {"127.0.0.2"};
  cfg_ = c2;
  Copier c(server_->port());
  c.reply();
  EXPECT_EQ(c.command("EHLO copier"), "554 5.7.1 not accepted from this address\r\n");
  EXPECT_EQ(c.command("MAIL FROM:<a@b>"), "503 5.5.1 say HELO or EHLO first\r\n");
  EXPECT_TRUE(log.has("level=WARN msg=\"scan refused: not a printer address\" from=127.0.0.1"));
}

// A hostile client gets the protocol's errors and costs no more than the
// limits: 10,000 pipelined recipients, an endless line, garbage, and a
// message over the size limit.
TEST_F(Receiver, HostileClient) {
  Copier c(server_->port());
  c.reply();
  c.command("EHLO copier");
  c.command("MAIL FROM:<a@b>");
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "RCPT TO:<folder-accounts@scan.example>\r\n";
  // Sent while the replies are read, as a pipelining client does.
  std::thread sender([&] { c.send(many); });
  int accepted = 0, refused = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string r = c.reply();
    if (r == "250 2.1.5 OK\r\n") ++accepted;
    if (r == "452 4.5.3 too many recipients\r\n") ++refused;
  }
  sender.join();
  EXPECT_EQ(accepted, 20);
  EXPECT_EQ(refused, 9980);
  c.command("RSET");

  std::thread endless([&] { c.send(std::string(1 << 20, 'A')); });
  EXPECT_EQ(c.reply(), "500 5.5.6 line too long\r\n");
  endless.join();
  c.send("\r\n");
  EXPECT_EQ(c.command(std::string("\x16\x03\x01\x02\x00\x01", 6)), "500 5.5.2 syntax error\r\n");

  c.command("MAIL FROM:<a@b>");
  c.command("RCPT TO:<folder-accounts@scan.example>");
  c.command("DATA");
  std::string big = std::string(76, 'Q') + "\r\n";
  std::string body;
  while (body.size() < (3u << 20) / 2) body += big;
  std::thread bulk([&] { c.send(body + ".\r\n"); });
  std::string over = c.reply();
  bulk.join();
  EXPECT_EQ(over, "552 5.3.4 message size exceeds fixed maximum message size\r\n");
  EXPECT_EQ(c.command("NOOP"), "250 2.0.0 OK\r\n");
  EXPECT_TRUE(saved().empty());
}

TEST_F(Receiver, SilentClientIsTimedOut) {
  (void)server_->shutdown(std::chrono::seconds(1));
  start(std::chrono::seconds(1));
  Copier c(server_->port());
  c.reply();
  c.command("EHLO copier");
  c.command("MAIL FROM:<a@b>");
  c.command("RCPT TO:<folder-accounts@scan.example>");
  c.command("DATA");
  c.send("a message without its end\r\n");
  EXPECT_EQ(c.reply(), "");  // closed after the read limit
  EXPECT_TRUE(test::waitUntil([&] { return server_->connections() == 0; }, std::chrono::seconds(5)));
}

TEST_F(Receiver, AClientOverItsCapIsToldAndAClosedConnectionGivesItsPlaceBack) {
  (void)server_->shutdown(std::chrono::seconds(1));
  start(std::chrono::seconds(120), 2);
  auto first = std::make_unique<Copier>(server_->port());
  EXPECT_EQ(first->reply().substr(0, 4), "220 ");
  Copier second(server_->port());
  EXPECT_EQ(second.reply().substr(0, 4), "220 ");
  {
    Copier over(server_->port());
    EXPECT_EQ(over.reply(), "421 4.7.0 too many connections, try again later\r\n");
  }
  EXPECT_EQ(server_->connections(), 2u);
  first.reset();
  EXPECT_TRUE(test::waitUntil([&] { return server_->connections() == 1; }, std::chrono::seconds(5)));
  Copier again(server_->port());
  EXPECT_EQ(again.reply().substr(0, 4), "220 ");
}

TEST_F(Receiver, ShutdownTellsWaitingClients) {
  Copier c(server_->port());
  c.reply();
  c.command("EHLO copier");
  EXPECT_TRUE(server_->shutdown(std::chrono::seconds(5)).ok());
  EXPECT_EQ(c.reply(), "421 4.3.2 service shutting down\r\n");
  server_.reset();
}

}  // namespace
}  // namespace tp
