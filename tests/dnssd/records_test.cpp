// The unicast DNS-SD records: zone-file escaping and the whole output of
// one small site.
#include "dnssd/records.h"

#include <gtest/gtest.h>

#include "ipp/attrs.h"

namespace tp::dnssd {
namespace {

TEST(ZoneText, EscapesWhatZoneFilesTreatSpecially) {
  EXPECT_EQ(zoneLabel("office @ Head Office"), "office\\032\\064\\032Head\\032Office");
  EXPECT_EQ(zoneLabel("a.b;c_d-e"), "a\\046b\\059c_d-e");
  EXPECT_EQ(zoneLabel("ä"), "\\195\\164");
  EXPECT_EQ(zoneText("note=Head \"Office\" \\ ä"), "\"note=Head \\\"Office\\\" \\\\ \\195\\164\"");
}

TEST(ZoneRecords, OneQueueOnBothListeners) {
  Config c;
  c.site = "HQ";
  c.listen = ":8631";
  c.tlsListen = ":8632";
  c.queues = {{"office", "hold", "", ""}};
  const std::string uuid = uuidFrom("HQ/office");
  auto txt = [&](bool tls) {
    return std::string("\"txtvers=1\" \"qtotal=1\" \"rp=ipp/print/office\" \"ty=Tarnwey Print\" ") +
           "\"product=(Tarnwey Print)\" \"note=HQ\" \"pdl=application/pdf\" \"UUID=" + uuid + "\" " +
           (tls ? "\"TLS=1.2\" " : "") +
           "\"Color=F\" \"Duplex=T\" \"kind=document\" \"adminurl=http://print.example.org:8631/panel/\"";
  };
  auto pad = [](std::string s) { return s + std::string(s.size() < 40 ? 40 - s.size() : 0, ' '); };
  std::string want =
      "; DNS-SD records of the Tarnwey Print queues, for the zone of the domain computers search\n"
      "; (names relative to the zone's origin). Paste them into the zone file and reload it.\n" +
      pad("b._dns-sd._udp") + " IN PTR  @\n" + pad("lb._dns-sd._udp") + " IN PTR  @\n\n; office\n";
  for (std::string type : {"_ipp._tcp", "_ipps._tcp"}) {
    const std::string inst = "office\\032\\064\\032HQ." + type;
    want += pad(type) + " IN PTR  " + inst + "\n";
    want += pad("_universal._sub." + type) + " IN PTR  " + inst + "\n";
    want += pad("_print._sub." + type) + " IN PTR  " + inst + "\n";
    want += pad(inst) + " IN SRV  0 0 " + (type == "_ipp._tcp" ? "8631" : "8632") + " print.example.org.\n";
    want += pad(inst) + " IN TXT  " + txt(type == "_ipps._tcp") + "\n";
  }
  EXPECT_EQ(zoneRecords(c, "print.example.org"), want);
  // A host name without a dot stays relative to the zone.
  EXPECT_NE(zoneRecords(c, "print").find(" IN SRV  0 0 8631 print\n"), std::string::npos);
  c.dnsSd = false;
  EXPECT_NE(zoneRecords(c, "print").find("dns_sd is off"), std::string::npos);
}

}  // namespace
}  // namespace tp::dnssd
