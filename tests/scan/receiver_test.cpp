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
  struct Options {
    Duration readTimeout = std::chrono::seconds(120);
    size_t maxPerAddress = 0;
    Duration sessionTimeout = std::chrono::minutes(10);
    uint64_t messageBudget = 0;
    PrinterAddresses::Resolver resolve{};
  };
  void start(Options o) {
    ScanHooks hooks;
    hooks.cfg = [this] { return cfg_; };
    hooks.email = [this](const std::string&, const UserCfg&) -> Status {
      ++emails_;
      return Error("relay refused");
    };
    if (o.resolve) hooks.resolve = o.resolve;
    hooks.clock = [this] { return RefusalLog::Clock::now() + clockAhead_.load(); };
    auto opts = scanServerOptions(*cfg_);
    opts.listen = "127.0.0.1:0";
    opts.readTimeout = o.readTimeout;
    opts.sessionTimeout = o.sessionTimeout;
    if (o.maxPerAddress) opts.maxPerAddress = o.maxPerAddress;
    if (o.messageBudget) opts.messageBudget = o.messageBudget;
    server_ = std::make_unique<smtp::Server>(std::make_shared<ScanBackend>(hooks), opts, engine_);
    ASSERT_TRUE(server_->start().ok());
  }
  void start() { start(Options{}); }
  void restart(Options o) {
    (void)server_->shutdown(std::chrono::seconds(1));
    start(std::move(o));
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
  std::atomic<std::chrono::seconds> clockAhead_{std::chrono::seconds(0)};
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
  restart({.readTimeout = std::chrono::seconds(1)});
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
  restart({.maxPerAddress = 2});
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

// The smuggling pattern: a bare LF before and after the dot ends nothing,
// so the commands after it are text of the one message. One delivery and
// one reply; the copier's next command gets its own answer.
TEST_F(Receiver, ASmuggledMessageIsNeverASecondDelivery) {
  Copier c(server_->port());
  c.reply();
  c.command("EHLO copier");
  c.command("MAIL FROM:<copier@example.test>");
  EXPECT_EQ(c.command("RCPT TO:<folder-accounts@scan.example>"), "250 2.1.5 OK\r\n");
  EXPECT_EQ(c.command("DATA").substr(0, 4), "354 ");
  c.send(scanMessage("first.pdf", "JVBERi0xLjQK") + "\r\n\n.\nMAIL FROM:<evil@example.test>\r\n"
         "RCPT TO:<folder-accounts@scan.example>\r\nDATA\r\n" + scanMessage("smuggled.pdf", "JVBERi0xLjQK") +
         ".\r\n");
  EXPECT_EQ(c.reply(), "250 2.0.0 OK: message accepted\r\n");
  EXPECT_EQ(c.command("NOOP"), "250 2.0.0 OK\r\n");  // no replies of smuggled commands in between
  EXPECT_EQ(saved(), (std::vector<std::string>{"first.pdf"}));
}

// A conversation has a deadline of its own: a client that keeps it alive
// with commands, each well within the read limit, is told 421 and closed.
TEST_F(Receiver, AConversationEndsAtItsDeadline) {
  restart({.sessionTimeout = std::chrono::seconds(1)});
  Copier c(server_->port());
  EXPECT_EQ(c.reply().substr(0, 4), "220 ");
  c.command("EHLO copier");
  std::string last;
  for (int i = 0; i < 100; ++i) {  // 10 s at most
    last = c.command("NOOP");
    if (last != "250 2.0.0 OK\r\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(last, "421 4.4.2 session time limit reached, closing\r\n");
  EXPECT_EQ(c.reply(), "");  // closed
  EXPECT_TRUE(test::waitUntil([&] { return server_->connections() == 0; }, std::chrono::seconds(5)));
}

// The messages of all connections share one budget: over it, a message is
// refused with 452 (try again later) and holds nothing; a declared size
// that does not fit is refused at MAIL. Bytes come back when a message is
// done with.
TEST_F(Receiver, MessagesInFlightStayWithinTheBudget) {
  restart({.messageBudget = 1536 * 1024});  // one and a half messages of 1 MiB
  const std::string line = std::string(998, 'Q') + "\r\n";
  auto chunk = [&](size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += line;
    return out;
  };
  Copier a(server_->port());
  a.reply();
  a.command("EHLO a");
  a.command("MAIL FROM:<a@example.test>");
  a.command("RCPT TO:<folder-accounts@scan.example>");
  a.command("DATA");
  const std::string aPart = chunk(900 * 1000);
  a.send(aPart);
  ASSERT_TRUE(test::waitUntil([&] { return server_->messageBytesHeld() >= aPart.size(); }, std::chrono::seconds(10)));

  Copier b(server_->port());
  b.reply();
  b.command("EHLO b");
  EXPECT_EQ(b.command("MAIL FROM:<b@example.test> SIZE=700000"),
            "452 4.3.1 too many messages in progress; try again later\r\n");
  EXPECT_EQ(b.command("MAIL FROM:<b@example.test>"), "250 2.1.0 OK\r\n");
  b.command("RCPT TO:<folder-accounts@scan.example>");
  b.command("DATA");
  std::thread bulk([&] { b.send(chunk(700 * 1000) + ".\r\n"); });
  std::string refused = b.reply();
  bulk.join();
  EXPECT_EQ(refused, "452 4.3.1 too many messages in progress; try again later\r\n");
  EXPECT_LT(server_->messageBytesHeld(), aPart.size() + 128 * 1024);  // a's message only

  a.send(".\r\n");
  EXPECT_EQ(a.reply(), "554 5.6.0 no scanned file found\r\n");
  EXPECT_EQ(server_->messageBytesHeld(), 0u);
  // With room again, b's scan goes through.
  b.command("MAIL FROM:<b@example.test> SIZE=700000");
  b.command("RCPT TO:<folder-accounts@scan.example>");
  b.command("DATA");
  b.send(scanMessage("b.pdf", "JVBERi0xLjQK") + ".\r\n");
  EXPECT_EQ(b.reply(), "250 2.0.0 OK: message accepted\r\n");
  EXPECT_EQ(server_->messageBytesHeld(), 0u);
}

// Printers' host names are looked up in the background: a greeting never
// waits on a slow name server. Until the name is known the client is told
// to come back (421); once it is, the printer's address is let in.
// Refusals are logged once per address and minute.
TEST_F(Receiver, AGreetingNeverWaitsOnTheNameServer) {
  auto c2 = std::make_shared<Config>(*cfg_);
  c2->scan.allowedFrom.clear();
  PrinterCfg p;
  p.id = "p1";
  p.snmpHost = "copier.test";
  c2->printers = {p};
  cfg_ = c2;
  std::atomic<bool> answer{false};
  std::atomic<int> lookups{0};
  restart({.resolve = [&](const std::string& host, std::stop_token stop) -> Result<std::vector<std::string>> {
    ++lookups;
    // A name server that answers only when the test says so (30 s at most).
    for (int i = 0; i < 3000 && !answer && !stop.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (host != "copier.test") return Error("no such name", ErrorKind::NotFound);
    return std::vector<std::string>{"127.0.0.1"};
  }});
  ASSERT_TRUE(test::waitUntil([&] { return lookups > 0; }, std::chrono::seconds(5)));
  {
    Copier c(server_->port());
    c.reply();
    EXPECT_EQ(c.command("EHLO copier"), "421 4.3.0 printer names are being looked up; try again later\r\n");
    EXPECT_EQ(c.reply(), "");  // closed
  }
  answer = true;
  bool admitted = test::waitUntil(
      [&] {
        Copier c(server_->port());
        c.reply();
        return c.command("EHLO copier").starts_with("250-");
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_TRUE(admitted);

  // The printer now has a name that does not exist: refused (once its
  // look-up has ended), logged once a minute.
  auto c3 = std::make_shared<Config>(*cfg_);
  c3->printers[0].snmpHost = "gone.test";
  cfg_ = c3;
  test::LogCapture log;
  auto refusals = [&] {
    size_t n = 0;
    for (const auto& l : log.lines()) n += l.find("scan refused: not a printer address") != std::string::npos;
    return n;
  };
  auto greet = [&] {
    Copier c(server_->port());
    c.reply();
    return c.command("EHLO copier");
  };
  ASSERT_TRUE(test::waitUntil([&] { return greet().starts_with("554 "); }, std::chrono::seconds(10),
                              std::chrono::milliseconds(100)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(greet(), "554 5.7.1 not accepted from this address\r\n");
  EXPECT_EQ(refusals(), 1u);
  clockAhead_ = std::chrono::seconds(61);
  greet();
  EXPECT_EQ(refusals(), 2u);
}

}  // namespace
}  // namespace tp
