/*
 * Checks how a Windows printer list in JSON, and CUPS device addresses, turn into hosts and
 * printer URIs. parseWindowsPrinters() reads the list, drops queues that lead to no network
 * printer of their own, and gives each kept one a host and a URI. portTarget() and deviceTarget()
 * are tested directly with tables, the first for Windows ports and the second for CUPS addresses.
 * Both return a host and a URI, and both strings are empty when there is no usable target.
 */
#include <gtest/gtest.h>

#include "installed/installed.h"

namespace tp {
namespace {

// The names and addresses of the computer itself. A queue whose port leads to one of them is
// skipped, since it would point back here.
const std::set<std::string> kOwn = {"localhost", "127.0.0.1", "::1", "server01", "10.0.0.2"};

// For lists that must parse. A failure is recorded and an empty list returned, so the calling test
// goes on to its own comparison.
std::vector<InstalledPrinter> parse(const std::string& json) {
  auto r = parseWindowsPrinters(json, kOwn);
  EXPECT_TRUE(r.ok()) << json << ": " << r.error().message();
  return r.ok() ? *r : std::vector<InstalledPrinter>{};
}

// Blank output means no printers and is not an error. The byte order mark is accepted both at the
// very start and after white space.
TEST(ParseWindowsPrinters, EmptyOutputSingleRecordsAndTheByteOrderMark) {
  EXPECT_TRUE(parse("").empty());
  EXPECT_TRUE(parse(" \r\n\t ").empty());
  const std::string one =
      R"({"printers":{"Name":"Office","PortName":"IP_10.0.0.5","DriverName":"KONICA MINOLTA C300i","Type":0},"ports":null})";
  std::vector<InstalledPrinter> want = {{"Office", "10.0.0.5", "socket://10.0.0.5:9100", "KONICA MINOLTA C300i"}};
  EXPECT_EQ(parse(one), want);
  EXPECT_EQ(parse("\xEF\xBB\xBF" + one + "\r\n"), want);
  EXPECT_EQ(parse("  \xEF\xBB\xBF" + one), want) << "white space before the mark";
  // Member names in any letter case, a list of one.
  EXPECT_EQ(parse(R"({"PRINTERS":[{"name":"Office","portname":"IP_10.0.0.5","drivername":"KONICA MINOLTA C300i"}]})"),
            want);
}

// Most entries have a port that would give an address, so it is the type, the name or the driver
// that rules them out. The others lead to this computer or to no address at all.
TEST(ParseWindowsPrinters, SkippedQueues) {
  // The raw string needs the delimiter "json" because "OneNote (Desktop)" puts a parenthesis right
  // before a quote, which would end a plain one.
  auto got = parse(R"json({"printers":[
    {"Name":"Shared type 1","PortName":"IP_10.0.0.7","Type":1},
    {"Name":"Shared text","PortName":"IP_10.0.0.7","Type":"CONNECTION"},
    {"Name":"\\\\srv\\hall","PortName":"IP_10.0.0.7","Type":0},
    {"Name":"Microsoft Print to PDF","PortName":"PORTPROMPT:"},
    {"Name":"My Xps","PortName":"IP_10.0.0.8"},
    {"Name":"Team","PortName":"IP_10.0.0.8","DriverName":"Generic Fax driver"},
    {"Name":"OneNote (Desktop)","PortName":"IP_10.0.0.8"},
    {"Name":"Local loop","PortName":"lp1"},
    {"Name":"Own address","PortName":"IP_10.0.0.2"},
    {"Name":"WSD queue","PortName":"WSD-1a2b3c4d-0001"},
    {"Name":"No port record","PortName":"LPT1:"},
    {"Name":"Kept","PortName":"IP_10.0.0.9","Type":"Local"}],
   "ports":[{"Name":"lp1","PrinterHostAddress":" LocalHost ","PortNumber":9100}]})json");
  ASSERT_EQ(got.size(), 1u);
  // "Local" as text is accepted like the number 0, while "CONNECTION" is skipped like 1.
  EXPECT_EQ(got[0].queue, "Kept");
}

TEST(ParseWindowsPrinters, BadListsAreErrors) {
  // Broken JSON, top-level values that are no object, and members of the wrong type. One bad
  // member fails the whole list.
  for (const char* bad : {"{", "[1,2]", "42", R"({"printers":[1]})", R"({"printers":{"Name":5}})",
                          R"({"ports":{"PrinterHostAddress":["x"]}})"}) {
    auto r = parseWindowsPrinters(bad, kOwn);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("printer list: ", 0), 0u) << r.error().message();
  }
  // A bare null counts as an empty list, unlike the 42 above.
  EXPECT_TRUE(parse("null").empty());
}

// The port number picks the protocol: 515 gives lpd, 631 gives ipp, others a socket. A number that
// is missing, 0 or above 65535 falls back to 9100, and 9101.7 is cut to 9101. Without a host
// address, the port's name is read as a URI or searched for an IPv4 address.
TEST(PortTarget, TcpPortsUriPortsAndAddressesInNames) {
  struct Case {
    const char* name;
    const char* host;
    // Holds the number either as a number or as text: "515" works like 515.0, and "raw" counts as
    // no number.
    PortNumber number;
    const char* wantHost;
    const char* wantUri;
  } cases[] = {
      {"p", "10.0.0.5", {515.0, {}}, "10.0.0.5", "lpd://10.0.0.5/"},
      {"p", "10.0.0.5", {631.0, {}}, "10.0.0.5", "ipp://10.0.0.5/ipp/print"},
      {"p", "10.0.0.5", {}, "10.0.0.5", "socket://10.0.0.5:9100"},
      {"p", "10.0.0.5", {0.0, {}}, "10.0.0.5", "socket://10.0.0.5:9100"},
      {"p", "10.0.0.5", {70000.0, {}}, "10.0.0.5", "socket://10.0.0.5:9100"},
      {"p", "10.0.0.5", {9101.7, {}}, "10.0.0.5", "socket://10.0.0.5:9101"},
      {"p", " prn.example ", {{}, "515"}, "prn.example", "lpd://prn.example/"},
      {"p", "prn", {{}, "raw"}, "prn", "socket://prn:9100"},
      {"p", "fe80::1", {9100.0, {}}, "fe80::1", "socket://[fe80::1]:9100"},
      {"p", "fe80::1", {631.0, {}}, "fe80::1", "ipp://[fe80::1]/ipp/print"},
      {"https://prn.example:443/ipp/print", "", {}, "prn.example", "ipps://prn.example/ipp/print"},
      {"https://prn.example:8443/x", "", {}, "prn.example", "ipps://prn.example:8443/x"},
      {"HTTP://prn.example", "", {}, "prn.example", "ipp://prn.example/ipp/print"},
      {"ipp://[fe80::2]/ipp", "", {}, "fe80::2", "ipp://[fe80::2]/ipp"},
      {"ipp://[fe80::2]:8631/ipp", "", {}, "fe80::2", "ipp://[fe80::2]:8631/ipp"},
      {"http://prn.example/ipp/print?waitjob=false", "", {}, "prn.example", "ipp://prn.example/ipp/print"},
      {"ftp://prn.example/", "", {}, "", ""},
      {"IP_192.168.1.50", "", {}, "192.168.1.50", "socket://192.168.1.50:9100"},
      {"192.168.1.51_1", "", {}, "192.168.1.51", "socket://192.168.1.51:9100"},
      {"IP_999.1.1.1", "", {}, "", ""},
      {"WSD-1a2b-3c4d", "", {}, "", ""},
  };
  for (const Case& c : cases) {
    // For a port named by a URI, http becomes ipp and https becomes ipps; 443 is dropped while
    // 8443 stays, and a query is cut off.
    auto [host, uri] = portTarget(c.name, c.host, c.number);
    EXPECT_EQ(host, c.wantHost) << c.name << " " << c.host;
    EXPECT_EQ(uri, c.wantUri) << c.name << " " << c.host;
  }
}

// A socket address without a port gets 9100 written out. For ipp an empty path or "/" becomes
// /ipp/print, but a real path such as /ipp is kept.
TEST(DeviceTarget, CupsDeviceAddresses) {
  struct Case {
    const char* uri;
    const char* host;
    const char* target;
  } cases[] = {
      {"socket://10.250.0.13", "10.250.0.13", "socket://10.250.0.13:9100"},
      {"socket://10.250.0.13:9101", "10.250.0.13", "socket://10.250.0.13:9101"},
      {"ipp://10.250.0.11/ipp/print", "10.250.0.11", "ipp://10.250.0.11/ipp/print"},
      {"ipp://10.250.0.11:8631/", "10.250.0.11", "ipp://10.250.0.11:8631/ipp/print"},
      {"https://prn:443/ipp", "prn", "ipps://prn/ipp"},
      {"lpd://prn/queue1", "prn", "lpd://prn/queue1"},
      // The options of this computer's back-ends are not the printer's.
      {"lpd://prn/queue1?reserve=none", "prn", "lpd://prn/queue1"},
      {"lpd://prn?reserve=none", "prn", "lpd://prn/"},
      {"ipp://10.250.0.11/ipp/print?waitjob=false&contimeout=30", "10.250.0.11", "ipp://10.250.0.11/ipp/print"},
      {"ipps://prn:8443/?waitjob=false", "prn", "ipps://prn:8443/ipp/print"},
      {"socket://10.250.0.13:9101?waiteof=false", "10.250.0.13", "socket://10.250.0.13:9101"},
      {"ipp://[fe80::2]:8631/ipp?x=1", "fe80::2", "ipp://[fe80::2]:8631/ipp"},
      {"dnssd://Office._ipp._tcp.local/", "", ""},
      {"usb://Acme/Laser?serial=1", "", ""},
      {"file:///dev/null", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // dnssd, usb and file addresses name no host to connect to, so both parts come back empty.
    auto [host, target] = deviceTarget(c.uri);
    EXPECT_EQ(host, c.host) << c.uri;
    EXPECT_EQ(target, c.target) << c.uri;
  }
}

TEST(HostForUri, OnlyIpv6AddressesGetBrackets) {
  // The brackets keep the address's own colons apart from a port that may follow.
  EXPECT_EQ(hostForUri("fe80::1"), "[fe80::1]");
  EXPECT_EQ(hostForUri("::ffff:10.0.0.1"), "::ffff:10.0.0.1");
  EXPECT_EQ(hostForUri("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(hostForUri("prn.example"), "prn.example");
  // A colon alone does not make an IPv6 address: a host with a port passes unchanged.
  EXPECT_EQ(hostForUri("prn:8631"), "prn:8631");
}

}  // namespace
}  // namespace tp
