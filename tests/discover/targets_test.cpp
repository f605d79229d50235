/*
 * Checks which addresses probeTargets derives from the computer's interfaces. A table covers one
 * subnet shape per row by count, first and last address; a second test covers the order across
 * interfaces and the cap on the whole list.
 */
#include <gtest/gtest.h>

#include "discover/targets.h"

namespace tp {
namespace {

TEST(ProbeTargets, SubnetSizesOwnAddressAndWhatIsSkipped) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> addrs;
    // A /24 has 254 hosts, less its own address 253. A /22 has 1024 - 2 = 1022, less its own 1021.
    size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"/24 without its own address", {{"192.168.1.20", "255.255.255.0"}}, 253, "192.168.1.1", "192.168.1.254"},
      {"/16 narrowed to the /22 around the address", {{"10.1.2.3", "255.255.0.0"}}, 1021, "10.1.0.1", "10.1.3.254"},
      {"/30 keeps its two hosts less its own", {{"172.16.5.9", "255.255.255.252"}}, 1, "172.16.5.10", "172.16.5.10"},
      {"IPv4-mapped IPv6 with an IPv6 mask", {{"::ffff:192.168.7.1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"}}, 253,
       "192.168.7.2", "192.168.7.254"},
      {"a /31", {{"10.0.0.1", "255.255.255.254"}}, 0, "", ""},
      {"a /32", {{"10.0.0.1", "255.255.255.255"}}, 0, "", ""},
      {"a public address", {{"8.8.8.8", "255.255.255.0"}}, 0, "", ""},
      {"172.32 is not private", {{"172.32.0.1", "255.255.255.0"}}, 0, "", ""},
      {"loopback", {{"127.0.0.1", "255.0.0.0"}}, 0, "", ""},
      {"IPv6", {{"fd00::1", "ffff:ffff:ffff:ffff::"}}, 0, "", ""},
      {"no mask", {{"192.168.1.20", ""}}, 0, "", ""},
      // A mask with a hole counts as /0, which is narrowed to /22.
      {"a broken mask", {{"192.168.1.20", "255.0.255.0"}}, 1021, "192.168.0.1", "192.168.3.254"},
      // Each interface leaves out its own address only.
      {"the same subnet twice gives each address once",
       {{"192.168.1.20", "255.255.255.0"}, {"192.168.1.30", "255.255.255.0"}}, 254, "192.168.1.1", "192.168.1.20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = probeTargets(c.addrs);
    ASSERT_EQ(t.size(), c.count);
    // An empty list has no front or back to read.
    if (c.count == 0) continue;
    EXPECT_EQ(t.front(), c.first);
    EXPECT_EQ(t.back(), c.last);
    if (c.addrs.size() == 1) {
      EXPECT_EQ(std::count(t.begin(), t.end(), c.addrs[0].address), 0);
    }
  }
}

TEST(ProbeTargets, InterfaceOrderAndTheOverallBound) {
  auto t = probeTargets({{"192.168.9.5", "255.255.255.252"}, {"10.0.0.1", "255.255.255.252"}});
  EXPECT_EQ(t, (std::vector<std::string>{"192.168.9.6", "10.0.0.2"}));

  std::vector<InterfaceAddress> many;
  for (int i = 0; i < 6; i++) many.push_back({"10." + std::to_string(i) + ".0.1", "255.255.252.0"});
  t = probeTargets(many);
  ASSERT_EQ(t.size(), kMaxTargets);
  EXPECT_EQ(t.back(), "10.4.0.13");  // four /22s give 4 x 1021, the fifth the last 12
}

}  // namespace
}  // namespace tp
