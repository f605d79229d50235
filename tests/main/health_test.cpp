// Who may read /metrics and /healthz.
#include "main/health.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

// Runs peer strings through monitoringAllowed against one fixed list; loopback passes without
// being listed.
TEST(MonitoringAllowed, LoopbackAndTheListedAddressesOnly) {
  const std::vector<std::string> allowed{"192.0.2.7", "2001:db8::1"};
  struct Case {
    const char* remote;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:4000", true},          {"127.8.9.10:1", true},
      {"[::1]:4000", true},              {"[::ffff:127.0.0.1]:80", true},
      {"192.0.2.7:51234", true},         {"[::ffff:192.0.2.7]:51234", true},
      {"[2001:db8:0:0::1]:9", true},     {"[2001:db8::2]:9", false},
      {"192.0.2.8:51234", false},        {"10.127.0.1:1", false},
      {"", false},                       {"localhost:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(monitoringAllowed(c.remote, allowed), c.allowed) << c.remote;
  // An empty list leaves no address beyond loopback.
  EXPECT_FALSE(monitoringAllowed("192.0.2.7:1", {}));
}

}  // namespace
}  // namespace tp
