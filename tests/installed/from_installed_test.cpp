/*
 * Checks how queues installed on a computer become printer records, and how host names become
 * addresses. fromInstalled() gets its resolver as a function, so a map can take the place of DNS
 * and the merging does not depend on the network. lookupHost() is tested on its own, mostly with
 * literals.
 */
#include <gtest/gtest.h>

// Records are written with designated initializers; the fields left out
// are meant to keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>

#include "installed/installed.h"

namespace tp {
namespace {

TEST(FromInstalled, OneRecordPerMachineWithMakeAndModelFromTheDriver) {
  std::map<std::string, std::string> dns = {{"prn.example", "10.0.0.7"}, {"10.0.0.7", "10.0.0.7"}};
  auto lookup = [&](const std::string& h) {
    auto it = dns.find(h);
    // An empty string means unresolved; the host then stands for itself.
    return it == dns.end() ? std::string() : it->second;
  };
  auto got = fromInstalled({{"Hall", "prn.example", "ipp://prn.example/ipp/print", "HP LaserJet M607 PS"},
                            {"Hall again", "10.0.0.7", "socket://10.0.0.7:9100", "Other"},
                            {"Far", "Far.Away", "socket://Far.Away:9100", ""},
                            {"far", "far.away", "lpd://far.away/", ""},
                            {"Kyocera TASKalfa 3253ci", "10.0.0.8", "lpd://10.0.0.8/", ""}},
                           lookup);
  ASSERT_EQ(got.size(), 3u);
  // The first queue of a machine supplies the record. "HP LaserJet M607 PS" splits into make and
  // model without the "PS".
  EXPECT_EQ(got[0], (DiscoveredPrinter{.ip = "10.0.0.7", .uri = "ipp://prn.example/ipp/print", .name = "Hall",
                                       .make = "HP", .model = "LaserJet M607", .ipp = true, .source = "windows",
                                       .windowsQueue = "Hall"}));
  EXPECT_EQ(got[1].ip, "Far.Away") << "unresolved: the host as written";
  EXPECT_TRUE(got[1].port9100);
  EXPECT_EQ(got[1].make, "");
  // With no driver name, make and model come from the queue's name.
  EXPECT_EQ(got[1].model, "Far");
  EXPECT_EQ(got[2].make, "Kyocera");
  EXPECT_EQ(got[2].model, "TASKalfa 3253ci");
  EXPECT_FALSE(got[2].ipp || got[2].port9100);
  EXPECT_TRUE(got[2].formats.empty());
}

TEST(LookupHost, AddressLiteralsWithoutTheResolver) {
  EXPECT_EQ(lookupHost("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(lookupHost("FE80:0:0::1"), "fe80::1");
  EXPECT_EQ(lookupHost(""), "");
  EXPECT_EQ(lookupHost("localhost").empty(), false);
}

}  // namespace
}  // namespace tp
