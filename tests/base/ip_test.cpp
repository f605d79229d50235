/*
 * Checks that clientKey keeps IPv4 addresses, unwraps those mapped into IPv6, cuts other IPv6
 * addresses to their /64 prefix and returns other text unchanged.
 */
#include <gtest/gtest.h>

#include "base/ip.h"

namespace tp {
namespace {

TEST(ClientKey, CountsAnIpv6ClientByItsPrefix) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace tp
