// How printer URIs become the addresses the back-ends use.
#include <gtest/gtest.h>

#include "forward/ipp_printer.h"
#include "forward/raw_printer.h"

namespace tp {
namespace {

PrinterCfg printerAt(const std::string& uri) {
  PrinterCfg p;
  p.id = "p1";
  p.uri = uri;
  return p;
}

TEST(IPPPrinterAddress, MapsSchemesAndPorts) {
  struct Case {
    const char* configured;
    const char* posted;
    const char* printerURI;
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
    EXPECT_EQ((*p)->uri(), c.printerURI);
  }
  EXPECT_FALSE(IppPrinter::create("socket://prn").ok());
  EXPECT_FALSE(IppPrinter::create("ftp://prn/x").ok());
}

TEST(RawPrinterAddress, DefaultsToPort9100) {
  struct Case {
    const char* uri;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"socket://10.0.0.7", "10.0.0.7", 9100},           {"socket://printer.local", "printer.local", 9100},
      {"socket://10.0.0.7:9101", "10.0.0.7", 9101},      {"socket://10.0.0.7:", "10.0.0.7", 9100},
      {"socket://[fe80::1]", "fe80::1", 9100},           {"socket://[fe80::1]:9200", "fe80::1", 9200},
      {"SOCKET://copier%2D1.local/x", "copier-1.local", 9100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto p = printerFor(printerAt(c.uri));
    auto* raw = dynamic_cast<RawPrinter*>(p.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->host(), c.host);
    EXPECT_EQ(raw->port(), c.port);
  }
}

// Every printer address the configuration accepts reaches a working
// back-end at the address it names; every one it refuses is refused by the
// back-ends too, with the same reason.
TEST(PrinterFor, TakesWhatTheConfigurationAccepts) {
  constexpr const char* kShape = "printer p1: uri must be ipp://, ipps:// or socket://host:port";
  constexpr const char* kPort = "printer p1: uri port must be a number from 1 to 65535";
  struct Case {
    const char* uri;
    const char* posted;  // the IPP back-end's HTTP address, "raw" for a raw printer
    const char* error;   // the configuration's refusal; nullptr when accepted
  };
  const Case cases[] = {
      {"ipp://printer.local/ipp/print", "http://printer.local:631/ipp/print", nullptr},
      {"ipp://printer.local/ipp/my printer", "http://printer.local:631/ipp/my%20printer", nullptr},
      {"ipp://h/printers/Büro 2", "http://h:631/printers/B%C3%BCro%202", nullptr},
      {"IPPS://Copier.Example:8631/ipp/print?x=1", "https://Copier.Example:8631/ipp/print?x=1", nullptr},
      {"ipps://[fe80::1]/ipp/print", "https://[fe80::1]:631/ipp/print", nullptr},
      {"http://me:pw@h/ipp", "http://me:pw@h/ipp", nullptr},
      {"https://h:65535/ipp", "https://h:65535/ipp", nullptr},
      {"ipp://h:/ipp/print", "http://h:631/ipp/print", nullptr},
      {"ipp://copier%2D1.local/ipp", "http://copier%2D1.local:631/ipp", nullptr},
      {"socket://10.0.0.5:9100", "raw", nullptr},
      {"socket://[fd00::12]", "raw", nullptr},
      {"ipp://host:99999/ipp/print", nullptr, kPort},
      {"socket://h:0", nullptr, kPort},
      {"ipp://h:65536/", nullptr, kPort},
      {"socket://fe80::1", nullptr, kShape},
      {"ipp://bad host/", nullptr, kShape},
      {"ipp://[v7.x]/", nullptr, kShape},
      {"ipp:///queue", nullptr, kShape},
      {"lpd://h/queue", nullptr, kShape},
      {"ipp://h:1x/", nullptr, kShape},
  };
  std::stop_source stop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Config cfg;
    cfg.printers = {printerAt(c.uri)};
    Status accepted = cfg.normalise();
    auto p = printerFor(cfg.printers[0]);
    if (c.error) {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().message(), c.error);
      auto sent = p->Send(stop.get_token(), SendJob{});
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(accepted) << accepted.error().message();
    if (std::string_view(c.posted) == "raw") {
      EXPECT_NE(dynamic_cast<RawPrinter*>(p.get()), nullptr);
      continue;
    }
    auto* ipp = dynamic_cast<IppPrinter*>(p.get());
    ASSERT_NE(ipp, nullptr);
    EXPECT_EQ(ipp->httpAddress(), c.posted);
  }
}

TEST(PrinterFor, ChoosesTheBackEndByScheme) {
  PrinterCfg cfg;
  cfg.id = "p1";
  cfg.uri = "socket://[fe80::1]";
  auto raw = printerFor(cfg);
  EXPECT_FALSE(raw->CanTrack());
  ASSERT_NE(dynamic_cast<RawPrinter*>(raw.get()), nullptr);
  EXPECT_EQ(dynamic_cast<RawPrinter*>(raw.get())->host(), "fe80::1");
  std::stop_source stop;
  EXPECT_EQ(raw->JobState(stop.get_token(), 1).error().message(), "raw printing cannot report job state");
  EXPECT_EQ(raw->Cancel(stop.get_token(), 1).error().message(), "raw printing cannot cancel a job already sent");

  for (const char* uri : {"ipp://h/ipp/print", "ipps://h/ipp/print", "http://h/ipp", "https://h/ipp"}) {
    cfg.uri = uri;
    auto ipp = printerFor(cfg);
    EXPECT_TRUE(ipp->CanTrack()) << uri;
    EXPECT_NE(dynamic_cast<IppPrinter*>(ipp.get()), nullptr) << uri;
  }

  cfg.uri = "not a uri";
  auto broken = printerFor(cfg);
  EXPECT_FALSE(broken->CanTrack());
  auto sent = broken->Send(stop.get_token(), SendJob{});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().message().find("printer p1: "), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace tp
