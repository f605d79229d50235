// The queues' DNS-SD instances and TXT records, from queue settings.
#include "dnssd/ads.h"

#include <gtest/gtest.h>

#include "ipp/attrs.h"

namespace tp::dnssd {
namespace {

// The id also serves as name and as host in the uri, so a case has to state only what affects the
// TXT record: formats and colour.
PrinterCfg printer(const std::string& id, std::vector<std::string> formats, bool colour) {
  PrinterCfg p;
  p.id = id;
  p.name = id;
  p.uri = "ipp://" + id + ".example/ipp/print";
  p.formats = std::move(formats);
  p.colour = colour;
  return p;
}

// The base for the tests: plain IPP on port 8631 of all interfaces, with TLS turned off by "-".
// Tests change single fields from here.
Config site() {
  Config c;
  c.site = "Head Office";
  c.listen = ":8631";
  c.tlsListen = "-";
  return c;
}

// The expected value goes through uuidFrom as well, so what is checked is its input, site/queue:
// the UUID stays the same as long as both names do.
std::string uuidOf(const Config& c, const std::string& queue) { return "UUID=" + uuidFrom(c.site + "/" + queue); }

TEST(TxtRecord, FollowsTheQueuesFormatsColourAndTls) {
  struct Case {
    const char* what;
    std::vector<PrinterCfg> printers;
    QueueCfg queue;
    // Handed straight to txtRecord, independent of the listeners in the config, which site()
    // leaves without TLS.
    bool tls;
    std::vector<std::string> middle;  // pdl and URF
    // For a hold queue one colour printer among the stations is enough for Color=T; a direct queue
    // follows its own printer.
    const char* colour;
  };
  const Case cases[] = {
      {"PDF only, black and white", {printer("m1", {"application/pdf"}, false)}, {"office", "hold", "", ""}, false,
       {"pdl=application/pdf"}, "Color=F"},
      {"what every release station prints, in the first one's order; Apple raster gives URF",
       {printer("c1", {"image/urf", "application/pdf", "image/pwg-raster"}, true),
        printer("m1", {"application/pdf", "image/pwg-raster", "image/urf"}, false)},
       {"office", "hold", "", ""},
       false,
       {"pdl=image/urf,application/pdf,image/pwg-raster", "URF=V1.4,CP1,W8,SRGB24,RS300-600,DM1"},
       "Color=T"},
      {"PWG raster without Apple raster: no URF", {printer("m1", {"application/pdf", "image/pwg-raster"}, false)},
       {"office", "hold", "", ""}, true, {"pdl=application/pdf,image/pwg-raster"}, "Color=F"},
      {"a direct queue: its own printer's colour, not the site's",
       {printer("c1", {"application/pdf"}, true), printer("m1", {"application/pdf"}, false)},
       {"reception", "direct", "m1", ""},
       true,
       {"pdl=application/pdf"},
       "Color=F"},
      {"a family queue takes any document", {printer("c1", {"application/pdf"}, true)},
       {"labels", "hold", "", "zebra"}, false, {"pdl=application/octet-stream"}, "Color=T"},
      {"no format in common", {printer("a", {"application/pdf"}, false), printer("b", {"image/jpeg"}, false)},
       {"office", "hold", "", ""}, false, {"pdl=application/octet-stream"}, "Color=F"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config c = site();
    c.printers = k.printers;
    // The whole list is compared in order, so an entry that moves fails the test just like a wrong
    // value.
    std::vector<std::string> want = {"txtvers=1",           "qtotal=1",
                                     "rp=ipp/print/" + k.queue.name, "ty=Tarnwey Print",
                                     "product=(Tarnwey Print)", "note=Head Office"};
    want.insert(want.end(), k.middle.begin(), k.middle.end());
    want.push_back(uuidOf(c, k.queue.name));
    // The TLS entry belongs between the UUID and the colour, and is absent altogether without TLS.
    if (k.tls) want.emplace_back("TLS=1.2");
    want.insert(want.end(), {k.colour, "Duplex=T", "kind=document", "adminurl=http://print.example:8631/panel/"});
    EXPECT_EQ(txtRecord(c, k.queue, k.tls, "http://print.example:8631/panel/"), want);
  }
}

TEST(TxtRecord, PathIsEncodedAndLongValuesFitOneString) {
  Config c = site();
  c.site = std::string(300, 'x');
  std::vector<std::string> formats;
  // Each name is 31 bytes for one-digit numbers. With "pdl=" and commas, seven names take 4 + 7 x
  // 31 + 6 = 227 bytes; an eighth would make 259, over the 255 a TXT string can hold.
  for (int i = 0; i < 20; i++) formats.push_back("application/vnd.format-number-" + std::to_string(i));
  c.printers = {printer("p", formats, false)};
  auto txt = txtRecord(c, {"Floor 2/Ost ä", "hold", "", ""}, false, "");
  // The slash is encoded too, so that the queue name stays a single path segment; ä is encoded as
  // its two UTF-8 bytes.
  EXPECT_EQ(txt[2], "rp=ipp/print/Floor%202%2FOst%20%C3%A4");
  // "note=" takes 5 of the 255 bytes, which leaves 250 for the site.
  EXPECT_EQ(txt[5], "note=" + std::string(250, 'x'));
  // pdl holds whole formats only.
  ASSERT_LE(txt[6].size(), 255u);
  EXPECT_TRUE(txt[6].ends_with(",application/vnd.format-number-6")) << txt[6];
  EXPECT_EQ(txt.back(), "kind=document");  // no adminurl without an address
}

TEST(InstanceName, QueueAtSiteWithinOneLabel) {
  EXPECT_EQ(instanceName("office", "Head Office"), "office @ Head Office");
  // A site of blanks counts as none, so the " @ " is left out as well.
  EXPECT_EQ(instanceName("office", " "), "office");
  // 63 bytes at most, never half a character.
  std::string n = instanceName("q", std::string(57, 'a') + "äöü");
  EXPECT_EQ(n, "q @ " + std::string(57, 'a') + "\xc3\xa4");
  EXPECT_LE(n.size(), 63u);
}

TEST(QueueAds, ListenersDecideTheServices) {
  struct Case {
    const char* what;
    std::string listen, tlsListen;
    // Expected type and port in order, plain before TLS. Empty means that no queue is announced at
    // all, not that it is announced without services.
    std::vector<std::pair<std::string, uint16_t>> services;
  };
  const Case cases[] = {
      {"both listeners", ":8631", "", {{"_ipp._tcp", 8631}, {"_ipps._tcp", 8632}}},
      {"TLS off", "0.0.0.0:631", "off", {{"_ipp._tcp", 631}}},
      {"plain on loopback only", "127.0.0.1:8631", "[::]:9443", {{"_ipps._tcp", 9443}}},
      {"both on loopback", "localhost:8631", "[::1]:8632", {}},
      {"an address of this computer", "10.0.0.5:8631", "-", {{"_ipp._tcp", 8631}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config c = site();
    c.listen = k.listen;
    c.tlsListen = k.tlsListen;
    c.queues = {{"office", "hold", "", ""}, {"floor2", "hold", "", ""}};
    // The host name affects only the admin address in the TXT record; the listeners decide the
    // ports and whether a service appears.
    auto ads = queueAds(c, "print.local");
    if (k.services.empty()) {
      EXPECT_TRUE(ads.empty());
      continue;
    }
    // Each queue gets one ad, in config order. This is an ASSERT because the lines below index
    // into the list.
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_EQ(ads[1].queue, "floor2");
    EXPECT_EQ(ads[1].name, "floor2 @ Head Office");
    ASSERT_EQ(ads[0].services.size(), k.services.size());
    for (size_t i = 0; i < k.services.size(); i++) {
      const ServiceAd& s = ads[0].services[i];
      EXPECT_EQ(s.type, k.services[i].first);
      EXPECT_EQ(s.port, k.services[i].second);
      EXPECT_EQ(s.subtypes, (std::vector<std::string>{"_universal._sub." + s.type, "_print._sub." + s.type}));
      const bool tls = s.type == "_ipps._tcp";
      // The same queue has different TXT records per service: only the _ipps one may carry the TLS
      // entry.
      EXPECT_EQ(std::count(s.txt.begin(), s.txt.end(), "TLS=1.2"), tls ? 1 : 0);
    }
  }
}

TEST(QueueAds, OffAnnouncesNothingAndAdminUrlPrefersPublicUrl) {
  Config c = site();
  c.queues = {{"office", "hold", "", ""}};
  // Without a public URL, the address is made from the given host and the plain listener's port.
  // at() throws if an ad or service is missing, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(queueAds(c, "print.local").at(0).services.at(0).txt.back(), "adminurl=http://print.local:8631/panel/");
  // The blanks and the final slash must go before /panel/ is added, or the address would contain a
  // double slash.
  c.publicURL = " https://print.example.org/ ";
  EXPECT_EQ(queueAds(c, "print.local").at(0).services.at(0).txt.back(), "adminurl=https://print.example.org/panel/");
  c.publicURL = "http://localhost:8631";  // this computer's own: useless to others
  EXPECT_EQ(queueAds(c, "print.local").at(0).services.at(0).txt.back(), "adminurl=http://print.local:8631/panel/");
  c.dnsSd = false;
  EXPECT_TRUE(queueAds(c, "print.local").empty());
  // An IPv6 host needs brackets; otherwise its colons could not be told from the one before the
  // port.
  EXPECT_EQ(adminUrl(site(), "fe80::1"), "http://[fe80::1]:8631/panel/");
}

}  // namespace
}  // namespace tp::dnssd
