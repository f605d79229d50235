// The poller against real peers on a loopback address of the test's own:
// snmpd with values the test changes while it runs, a print port without
// an agent, and nothing at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "status/poller.h"
#include "support/loopback.h"
#include "support/peers.h"
#include "support/raw_sink.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp {
namespace {

using Reasons = std::vector<std::string>;

// Takes the port in host order and converts it, so callers pass plain numbers such as 161; port 0
// leaves the choice to the kernel at bind.
sockaddr_in inet(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

// Stands between the poller and the agent on UDP port 161 and loses the
// first request, as a busy network does: only the retry reaches the agent.
class LoseFirstRequest {
 public:
  // front_ takes the agent's usual place on port 161, while back_ is never bound by hand: the
  // kernel gives it a port at the first sendto, and the agent's answers come back there.
  LoseFirstRequest(const std::string& addr, uint16_t agentPort) {
    front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = inet(addr, 161);
    ok_ = ::bind(front_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    agent_ = inet(addr, agentPort);
    // Started last, because loop() reads the sockets and agent_ without a lock.
    thread_ = std::thread([this] { loop(); });
  }
  // Joins before closing, so that loop() never polls a closed descriptor. The wait is short, as
  // poll returns after at most 50 ms.
  ~LoseFirstRequest() {
    done_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  bool ok() const { return ok_; }
  int requests() const { return requests_.load(); }

 private:
  void loop() {
    // Holds the sender of the latest request, which is where the next answer goes; the relay
    // therefore serves one client at a time.
    sockaddr_in client{};
    char buf[65536];
    while (!done_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        // The old count decides: the first datagram sees 0 and is counted but dropped, the second
        // sees 1 and is passed on.
        if (n > 0 && requests_++ > 0)
          ::sendto(back_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&agent_), sizeof agent_);
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0) ::sendto(front_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
    }
  }

  int front_ = -1, back_ = -1;
  bool ok_ = false;
  sockaddr_in agent_{};
  std::atomic<bool> done_{false};
  // Atomic because the test reads it while the relay thread is still counting.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Binds to port 0, reads back the port the kernel chose and closes the socket again, so that snmpd
// can bind that port itself.
uint16_t freeUdpPort(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = inet(addr, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class SnmpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = test::missingProgram({"snmpd", "snmpget", "/usr/bin/python3"}); !m.empty())
      GTEST_SKIP() << m << " is not installed (packages snmpd, snmp, python3)";
    auto c = std::make_shared<Config>();
    PrinterCfg p;
    p.id = "copier";
    p.uri = "socket://" + addr.str() + ":9100";
    p.snmpHost = addr.str();
    p.community = "public";
    c->printers.push_back(p);
    cfg = c;
    // The poller gets a function instead of a fixed configuration, so a test can replace cfg after
    // SetUp has run.
    poller = std::make_unique<SNMPPoller>([this] { return cfg; });
  }
  void startAgent() {
    auto a = test::Snmpd::start(dir.file("snmp"), addr.str());
    ASSERT_TRUE(a.ok()) << a.error().message();
    agent = std::move(a.value());
  }

  // Members are destroyed from the last to the first: the agent goes before the folder given to
  // it, and the poller before the cfg its function reads.
  test::LoopbackAddress addr;
  test::TempDir dir{"snmp"};
  ConfigPtr cfg;
  std::unique_ptr<SNMPPoller> poller;
  std::unique_ptr<test::Snmpd> agent;
};

TEST_F(SnmpAgentTest, FollowsThePrinterAsItsValuesChange) {
  startAgent();
  struct Step {
    const char* name;
    int device, printer;
    const char* bits;
    const char* state;
    Reasons reasons;
  };
  // The bits are hex bytes with one flag per bit: 44 is 40 (no-paper) plus 04 (jammed). Reasons
  // are compared in order, and "jammed" comes first although its bit is the lower one.
  const Step steps[] = {
      {"ready", 2, 3, "00 00", "ready", {}},
      {"busy with low toner", 2, 4, "20 00", "busy", {"low-toner"}},
      {"jammed and out of paper", 2, 3, "44 00", "fault", {"jammed", "no-paper"}},
      {"down without bits", 5, 3, "00 00", "fault", {"needs-attention"}},
      {"a one-byte error string", 2, 3, "01", "warning", {"service-requested"}},
      {"no error string", 3, 3, "-", "warning", {}},
  };
  // One poller and one agent go through all rows, so each result must fully replace the one
  // before; the jam may not linger in the next row.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    agent->setPrinter(s.device, s.printer, s.bits);
    PrinterStatus got = poller->Refresh("copier");
    EXPECT_EQ(got.state, s.state);
    EXPECT_EQ(got.reasons, s.reasons);
    EXPECT_FALSE(isZero(got.checked));
    EXPECT_EQ(poller->Status("copier"), got);
  }
}

TEST_F(SnmpAgentTest, ReadsTheThreeValues) {
  startAgent();
  agent->setPrinter(3, 5, "44 08 00");
  std::stop_source stop;
  auto r = netProbe()->snmpGet(stop.get_token(), addr.str(), "public");
  ASSERT_TRUE(r.has_value());
  // The length is given because the last byte is zero; without it the string would end after two
  // bytes.
  EXPECT_EQ(*r, (SnmpReading{3, 5, std::string("\x44\x08\x00", 3)}));
  // A value of another type is no number; a missing object is none.
  agent->set(".1.3.6.1.2.1.25.3.2.1.5.1", "string", "running");
  agent->set(".1.3.6.1.2.1.25.3.5.1.2.1", "", "");
  r = netProbe()->snmpGet(stop.get_token(), addr.str(), "public");
  ASSERT_TRUE(r.has_value());
  // The mistyped value reads as 0, the untouched one stays 5, and the missing string is nullopt,
  // not an empty string.
  EXPECT_EQ(*r, (SnmpReading{0, 5, std::nullopt}));
}

TEST_F(SnmpAgentTest, AnAnswerToTheRetryCounts) {
  // The agent needs a port of its own here, as the relay occupies 161 on the same address.
  uint16_t agentPort = freeUdpPort(addr.str());
  auto a = test::Snmpd::start(dir.file("snmp"), addr.str(), agentPort);
  ASSERT_TRUE(a.ok()) << a.error().message();
  (*a)->setPrinter(2, 4, "00 00");
  LoseFirstRequest relay(addr.str(), agentPort);
  ASSERT_TRUE(relay.ok());
  PrinterStatus got = poller->Refresh("copier");
  EXPECT_EQ(got.state, "busy");
  // Exactly two: the lost request and the one retry that was answered.
  EXPECT_EQ(relay.requests(), 2);
}

TEST_F(SnmpAgentTest, PrintPortWithoutAnAgentIsUnknown) {
  // A wrong community gets no answer from snmpd either.
  startAgent();
  // Changes a copy and then swaps the pointer, leaving the configuration already handed out as it
  // was.
  auto c = std::make_shared<Config>(*cfg);
  c->printers[0].community = "not-the-community";
  cfg = c;
  auto port = test::RawSink::start(addr.str(), 9100);
  ASSERT_TRUE(port.ok()) << port.error().message();
  PrinterStatus got = poller->Refresh("copier");
  EXPECT_EQ(got.state, "unknown");
  EXPECT_TRUE(got.reasons.empty());
  EXPECT_FALSE(isZero(got.checked));
  // The sink may count the connection slightly after Refresh returns, hence the wait. The
  // connection is what separates "unknown" from "offline".
  EXPECT_TRUE(test::waitUntil([&] { return (*port)->accepted() == 1; }, std::chrono::seconds(5)));
}

// Neither startAgent nor a print port is used, so both ways of reaching the printer fail.
TEST_F(SnmpAgentTest, NothingAnsweringIsOffline) {
  PrinterStatus got = poller->Refresh("copier");
  EXPECT_EQ(got.state, "offline");
  EXPECT_EQ(got.reasons, Reasons{"offline"});
  EXPECT_FALSE(got.CanPrint());
}

}  // namespace
}  // namespace tp
