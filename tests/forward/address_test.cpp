// How printer URIs become the addresses the back-ends use.
#include <gtest/gtest.h>

#include "forward/ipp_printer.h"
#include "forward/raw_printer.h"
#include "forward/printer_uri.h"

namespace tp {
namespace {

TEST(ParseURI, PartsAndErrors) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // -1: none
    const char* rest;
  };
  const Case ok[] = {
      {"ipp://printer.local/ipp/print", "ipp", "printer.local", -1, "/ipp/print"},
      {"IPPS://10.0.0.5:8631/ipp/print?x=1#f", "ipps", "10.0.0.5", 8631, "/ipp/print?x=1#f"},
      {"socket://10.0.0.7", "socket", "10.0.0.7", -1, ""},
      {"socket://10.0.0.7:", "socket", "10.0.0.7", -1, ""},
      {"socket://[fe80::1]:9101", "socket", "fe80::1", 9101, ""},
      {"http://user:pw@host:80/p", "http", "host", 80, "/p"},
      {"socket://fe80::1", "socket", "fe80::1", -1, ""},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    auto u = parsePrinterUri(c.text);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port ? int(*u->port) : -1, c.port);
    EXPECT_EQ(u->rest, c.rest);
  }
  for (const char* bad : {"printer.local/ipp", "ipp:/x", "ipp://", "ipp://[::1/x", "ipp://h:99999/", "ipp://h:1x/",
                          "ipp://h /x", "1pp://h/"}) {
    SCOPED_TRACE(bad);
    auto u = parsePrinterUri(bad);
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.error().is(ErrorKind::Invalid));
  }
  EXPECT_EQ(parsePrinterUri("http://user:pw@host/p")->redacted(), "http://host/p");
}

TEST(IppPrinterAddress, MapsSchemesAndPorts) {
  struct Case {
    const char* configured;
    const char* posted;
    const char* printerUri;
  };
  const Case cases[] = {
      {"ipp://prn/ipp/print", "http://prn:631/ipp/print", "ipp://prn/ipp/print"},
      {"ipps://prn/ipp/print", "https://prn:631/ipp/print", "ipps://prn/ipp/print"},
      {"ipp://prn:8631/ipp/print", "http://prn:8631/ipp/print", "ipp://prn:8631/ipp/print"},
      {"http://prn/ipp/print", "http://prn/ipp/print", "ipp://prn/ipp/print"},
      {"https://prn/ipp/print", "https://prn/ipp/print", "ipps://prn/ipp/print"},
      {"https://prn:8443/ipp", "https://prn:8443/ipp", "ipps://prn:8443/ipp"},
      {"ipp://[fe80::5]/ipp/print", "http://[fe80::5]:631/ipp/print", "ipp://[fe80::5]/ipp/print"},
      {"ipps://[::1]:9999/x", "https://[::1]:9999/x", "ipps://[::1]:9999/x"},
      // User information authenticates the HTTP request; it is not part of
      // the printer's name.
      {"http://me:secret@prn/ipp", "http://me:secret@prn/ipp", "ipp://prn/ipp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    auto p = IppPrinter::create(c.configured);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->httpAddress(), c.posted);
    EXPECT_EQ((*p)->uri(), c.printerUri);
  }
  EXPECT_FALSE(IppPrinter::create("socket://prn").ok());
  EXPECT_FALSE(IppPrinter::create("ftp://prn/x").ok());
}

TEST(RawDialAddress, DefaultsToPort9100) {
  struct Case {
    const char* addr;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7", 9100},     {"printer.local", "printer.local", 9100},
      {"10.0.0.7:9101", "10.0.0.7", 9101}, {"fe80::1", "fe80::1", 9100},
      {"[fe80::1]", "fe80::1", 9100},     {"[fe80::1]:9200", "fe80::1", 9200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = rawDialAddress(c.addr);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->first, c.host);
    EXPECT_EQ(a->second, c.port);
  }
  for (const char* bad : {"[fe80::1", "[fe80::1]x", "host:port", "host:70000"}) EXPECT_FALSE(rawDialAddress(bad).ok()) << bad;
}

TEST(PrinterFor, ChoosesTheBackEndByScheme) {
  PrinterCfg cfg;
  cfg.id = "p1";
  cfg.uri = "socket://[fe80::1]";
  auto raw = printerFor(cfg);
  EXPECT_FALSE(raw->canTrack());
  ASSERT_NE(dynamic_cast<RawPrinter*>(raw.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RawPrinter*>(raw.get())->addr(), "[fe80::1]");
  std::stop_source stop;
  EXPECT_EQ(raw->jobState(stop.get_token(), 1).error().message(), "raw printing cannot report job state");
  EXPECT_EQ(raw->cancel(stop.get_token(), 1).error().message(), "raw printing cannot cancel a job already sent");

  for (const char* uri : {"ipp://h/ipp/print", "ipps://h/ipp/print", "http://h/ipp", "https://h/ipp"}) {
    cfg.uri = uri;
    auto ipp = printerFor(cfg);
    EXPECT_TRUE(ipp->canTrack()) << uri;
    EXPECT_NE(dynamic_cast<IppPrinter*>(ipp.get()), nullptr) << uri;
  }

  cfg.uri = "not a uri";
  auto broken = printerFor(cfg);
  EXPECT_FALSE(broken->canTrack());
  auto sent = broken->send(stop.get_token(), SendJob{});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().message().find("printer p1: "), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace tp
