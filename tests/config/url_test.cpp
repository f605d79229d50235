/*
 * Runs parseUri over one table of addresses to be split into their parts and another to be refused
 * as Invalid.
 */
#include <gtest/gtest.h>

#include "config/url.h"

using namespace tp;

TEST(ParseURI, Parts) {
  struct Case {
    // hostPort keeps the spelling of the input, while host is percent-decoded and loses IPv6
    // brackets: "user:pw@h%2Dx" gives "h%2Dx" and "h-x". The user part and the fragment appear in
    // no field. An empty host is accepted here; normalise refuses it for printers.
    std::string in, scheme, hostPort, host, port, target;
  } cases[] = {
      {"ipp://10.0.0.5:631/ipp/print", "ipp", "10.0.0.5:631", "10.0.0.5", "631", "/ipp/print"},
      {"SOCKET://Copier.local:9100", "socket", "Copier.local:9100", "Copier.local", "9100", ""},
      {"ipps://[fd00::12]/ipp?x=1#f", "ipps", "[fd00::12]", "fd00::12", "", "/ipp?x=1"},
      {"ipp://user:pw@h%2Dx/", "ipp", "h%2Dx", "h-x", "", "/"},
      {"ipp://:631/", "ipp", ":631", "", "631", "/"},
      {"ipp:///queue", "ipp", "", "", "", "/queue"},
      {"ipp://h/printers/Büro 2?a=[1]#x#y", "ipp", "h", "h", "", "/printers/B%C3%BCro%202?a=%5B1%5D"},
  };
  for (const auto& tc : cases) {
    auto p = parseUri(tc.in);
    ASSERT_TRUE(p) << tc.in << ": " << p.error().message();
    EXPECT_EQ(p->scheme, tc.scheme) << tc.in;
    EXPECT_EQ(p->hostPort, tc.hostPort) << tc.in;
    EXPECT_EQ(p->host, tc.host) << tc.in;
    EXPECT_EQ(p->port, tc.port) << tc.in;
    EXPECT_EQ(p->target, tc.target) << tc.in;
  }
}

// Among these are texts on which the URL parser itself misbehaves: a scheme
// not followed by "/" ("x:?", "x:["), and ports followed by more than digits.
TEST(ParseURI, Refused) {
  const char* cases[] = {
      "", "10.0.0.5:9100", "mailto:a@b", "ipp://bad host/", "ipp://h\xc3\xa9/", "ipp://h/a\tb", "ipp://h/%zz",
      "x:[", "x:]", "x:^", "x:?", "x:#", "x:\"", "x:{", "x:\\",
      "ipp://h:port/", "socket://h:9100x", "ipp://h:12ab/x", "ipp://[::1/",
  };
  for (const char* in : cases) {
    auto p = parseUri(in);
    EXPECT_FALSE(p) << in;
    // EXPECT_FALSE does not stop the loop, so error() is read only after a real refusal.
    if (!p) {
      EXPECT_TRUE(p.error().is(ErrorKind::Invalid)) << in;
    }
  }
}
