// Addresses as the whole program reads them: the parts of a URI, the
// printer addresses the configuration and the back-ends accept, copies with
// one part changed, and percent-decoding.
#include <gtest/gtest.h>

#include "uri/uri.h"

using namespace tp;

namespace {

constexpr int kNone = -1;

int portOf(const Uri& u) { return u.port() ? int(*u.port()) : kNone; }

TEST(Uri, Parts) {
  struct Case {
    std::string in, str, scheme, hostPort, host;
    int port;
    std::string target;
  } cases[] = {
      {"ipp://10.0.0.5:631/ipp/print", "ipp://10.0.0.5:631/ipp/print", "ipp", "10.0.0.5:631", "10.0.0.5", 631,
       "/ipp/print"},
      {"SOCKET://Copier.local:9100", "socket://Copier.local:9100", "socket", "Copier.local:9100", "Copier.local", 9100,
       ""},
      {"IPPS://10.0.0.5:8631/ipp/print?x=1#f", "ipps://10.0.0.5:8631/ipp/print?x=1#f", "ipps", "10.0.0.5:8631",
       "10.0.0.5", 8631, "/ipp/print?x=1"},
      {"ipps://[fd00::12]/ipp?x=1#f", "ipps://[fd00::12]/ipp?x=1#f", "ipps", "[fd00::12]", "fd00::12", kNone,
       "/ipp?x=1"},
      {"ipp://user:pw@h%2Dx/", "ipp://user:pw@h%2Dx/", "ipp", "h%2Dx", "h-x", kNone, "/"},
      {"http://user:pw@host:80/p", "http://user:pw@host:80/p", "http", "host:80", "host", 80, "/p"},
      {"socket://10.0.0.7:", "socket://10.0.0.7:", "socket", "10.0.0.7:", "10.0.0.7", kNone, ""},
      {"ipp://:631/", "ipp://:631/", "ipp", ":631", "", 631, "/"},
      {"ipp:///queue", "ipp:///queue", "ipp", "", "", kNone, "/queue"},
      {"ldap:///", "ldap:///", "ldap", "", "", kNone, "/"},
      // What people type into paths is taken as if percent-encoded.
      {"ipp://h/printers/Büro 2?a=[1]#x#y", "ipp://h/printers/B%C3%BCro%202?a=%5B1%5D#x%23y", "ipp", "h", "h", kNone,
       "/printers/B%C3%BCro%202?a=%5B1%5D"},
      {"ipp://printer.local/ipp/my printer", "ipp://printer.local/ipp/my%20printer", "ipp", "printer.local",
       "printer.local", kNone, "/ipp/my%20printer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto p = Uri::parse(tc.in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->str(), tc.str);
    EXPECT_EQ(p->scheme(), tc.scheme);
    EXPECT_EQ(p->hostPort(), tc.hostPort);
    EXPECT_EQ(p->host(), tc.host);
    EXPECT_EQ(portOf(*p), tc.port);
    EXPECT_EQ(p->target(), tc.target);
  }
}

// Among these are texts on which the URL parser itself misbehaves: a scheme
// not followed by "/" ("x:?", "x:["), and ports followed by more than digits.
TEST(Uri, Refused) {
  const char* cases[] = {
      "", "10.0.0.5:9100", "printer.local/ipp", "mailto:a@b", "1pp://h/", "ipp://bad host/", "ipp://h /x",
      "ipp://h\xc3\xa9/", "ipp://h/a\tb", "ipp://h/%zz",
      "x:[", "x:]", "x:^", "x:?", "x:#", "x:\"", "x:{", "x:\\",
      "ipp://h:port/", "socket://h:9100x", "ipp://h:12ab/x", "ipp://h:1x/", "ipp://[::1/",
      // Ports and hosts no machine can have.
      "ipp://h:99999/", "ipp://h:65536/", "ipp://h:0/", "ipp://h:000000000000000000000070000/",
      "ipp://%FF/", "ipp://a%00b/", "ipp://a%0Ab:631/", "ipp://[v7.x]/", "socket://fe80::1",
  };
  for (const char* in : cases) {
    auto p = Uri::parse(in);
    EXPECT_FALSE(p) << in;
    if (!p) {
      EXPECT_TRUE(p.error().is(ErrorKind::Invalid)) << in;
    }
  }
}

TEST(Uri, PortOrDefault) {
  struct Case {
    const char* in;
    int port;
  } cases[] = {
      {"ipp://h/", 631},        {"ipps://h/", 631},    {"http://h/", 80},    {"https://h/", 443},
      {"socket://h", 9100},     {"ldap:///", 389},     {"ldaps://dc/", 636}, {"ipp://h:8631/", 8631},
      {"socket://h:", 9100},    {"gopher://h/", kNone},
  };
  for (const auto& tc : cases) {
    auto u = Uri::parse(tc.in);
    ASSERT_TRUE(u) << tc.in;
    EXPECT_EQ(u->portOrDefault() ? int(*u->portOrDefault()) : kNone, tc.port) << tc.in;
  }
}

TEST(Uri, CopiesWithOnePartChanged) {
  auto u = Uri::parse("https://me:secret@[fe80::5]/ipp/print?x=1#f").value();
  EXPECT_EQ(u.withScheme("ipps").str(), "ipps://me:secret@[fe80::5]/ipp/print?x=1#f");
  EXPECT_EQ(u.withPort(8443).str(), "https://me:secret@[fe80::5]:8443/ipp/print?x=1#f");
  EXPECT_EQ(u.withoutUserinfo().str(), "https://[fe80::5]/ipp/print?x=1#f");
  EXPECT_EQ(u.redacted(), "https://[fe80::5]/ipp/print?x=1#f");
  auto changed = u.withScheme("ipps").withPort(631);
  EXPECT_EQ(changed.scheme(), "ipps");
  EXPECT_EQ(changed.host(), "fe80::5");
  EXPECT_EQ(portOf(changed), 631);
  EXPECT_TRUE(changed.hasUserinfo());
  // An empty port is replaced, not appended to.
  EXPECT_EQ(Uri::parse("ipp://h:/p").value().withPort(631).str(), "ipp://h:631/p");
  EXPECT_EQ(Uri::parse("ipp://h/p").value().redacted(), "ipp://h/p");
}

TEST(PrinterUri, AcceptedAndRefused) {
  constexpr const char* kShape = "uri must be ipp://, ipps:// or socket://host:port";
  constexpr const char* kPort = "uri port must be a number from 1 to 65535";
  struct Case {
    const char* in;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"ipp://printer.local/ipp/print", nullptr},
      {"IPPS://10.0.0.5:8631/ipp/print", nullptr},
      {"socket://[fe80::1]:9101", nullptr},
      {"http://h/", nullptr},
      {"https://h:443/x", nullptr},
      {"ipp://printer.local/ipp/my printer", nullptr},
      {"lpd://h/queue", kShape},
      {"ldap://h/", kShape},
      {"ipp:/x", kShape},
      {"ipp://", kShape},
      {"ipp:///queue", kShape},
      {"socket://:9100", kShape},
      {"not a uri", kShape},
      {"ipp://%FF/", kShape},
      {"ipp://h:99999/ipp/print", kPort},
      {"socket://h:0", kPort},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto u = parsePrinterUri(tc.in);
    if (!tc.error) {
      EXPECT_TRUE(u) << u.error().message();
      continue;
    }
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), tc.error);
    EXPECT_TRUE(u.error().is(ErrorKind::Invalid));
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    bool plusAsSpace;
    std::optional<std::string> out;
  } cases[] = {
      {"B%C3%BCro%202", false, "Büro 2"},
      {"office", false, "office"},
      {"%41%6a", false, "Aj"},
      {"", false, ""},
      {"a%2Fb", false, "a/b"},
      {"a%00b", false, std::string("a\0b", 3)},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"x%zz", false, std::nullopt},
      {"%g0", true, std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(percentDecode(tc.in, tc.plusAsSpace), tc.out) << tc.in;
}

TEST(PercentEncode, SegmentAndForm) {
  struct Row {
    std::string in, segment, form;
  } rows[] = {
      {"a$&+:=@-_.~/ ?,;\xc3\xa9", "a$&+:=@-_.~%2F%20%3F%2C%3B%C3%A9", "a%24%26%2B%3A%3D%40-_.~%2F+%3F%2C%3B%C3%A9"},
      {"Queue 1", "Queue%201", "Queue+1"},
      {"100%", "100%25", "100%25"},
      {"", "", ""},
      {std::string("a\0b\x7f", 4), "a%00b%7F", "a%00b%7F"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(percentEncodeSegment(r.in), r.segment) << r.in;
    EXPECT_EQ(percentEncodeForm(r.in), r.form) << r.in;
    EXPECT_EQ(percentDecode(r.segment), r.in) << r.segment;
    EXPECT_EQ(percentDecode(r.form, true), r.in) << r.form;
  }
}

TEST(FormatHostPort, BracketsIpv6) {
  EXPECT_EQ(formatHostPort("10.0.0.5", 9100), "10.0.0.5:9100");
  EXPECT_EQ(formatHostPort("fe80::1", 631), "[fe80::1]:631");
}

}  // namespace
