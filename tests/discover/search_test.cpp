/*
 * Follows a printer from raw answers to the final list: reading an IPP answer, probing one
 * address, probing many side by side, merging with the Windows queues and ordering by address.
 * Answer builds real IPP messages for parseIPPAttrs, while FakeProber replaces the network, so
 * probeHost and probeNetwork run without sockets. A test fills the prober's net map before
 * probing; the counters kept by Open then show how many port checks ran and how many overlapped.
 */
#include <gtest/gtest.h>

// Records are written with designated initializers; the fields left out
// are meant to keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "discover/search.h"
#include "ippcodec/message.h"

namespace tp {
namespace {

using namespace std::chrono_literals;

// A Get-Printer-Attributes answer built attribute by attribute.
struct Answer {
  // The message lives as long as the Answer, so parse it while the Answer is in scope.
  IppPtr msg{ippNew()};
  // Returns the Answer itself so that calls chain, and attributes keep the order of the calls. The
  // group defaults to the printer group; passing another one builds an attribute that the parser
  // should pass over.
  Answer& text(const char* name, ipp_tag_t tag, std::vector<const char*> values, ipp_tag_t group = IPP_TAG_PRINTER) {
    // CUPS copies the strings here, so the pointers in values need to last only for this call.
    ippAddStrings(msg.get(), group, tag, name, int(values.size()), nullptr, values.data());
    return *this;
  }
  Answer& boolean(const char* name, bool v) {
    ippAddBoolean(msg.get(), IPP_TAG_PRINTER, name, v);
    return *this;
  }
  Answer& integer(const char* name, int v) {
    ippAddInteger(msg.get(), IPP_TAG_PRINTER, IPP_TAG_INTEGER, name, v);
    return *this;
  }
};

TEST(ParseIppAttrs, WhatAnAnswerTells) {
  Answer a;
  // The same attribute name in the operation group must not count; only the printer group
  // describes the device.
  a.text("printer-make-and-model", IPP_TAG_TEXT, {"Ignored"}, IPP_TAG_OPERATION)
      .text("printer-make-and-model", IPP_TAG_TEXT, {"Acme\x01 Laser\t 9000", "second"})
      .text("printer-location", IPP_TAG_TEXT, {"Floor 2"})
      .boolean("color-supported", true)
      .text("sides-supported", IPP_TAG_KEYWORD, {"one-sided", "two-sided-long-edge"})
      .text("document-format-supported", IPP_TAG_MIMETYPE, {"application/pdf", "application/octet-stream", "", "image/urf"});
  IppInfo i = parseIPPAttrs(a.msg.get());
  // The control character and the tab collapse with their neighbouring spaces into single spaces,
  // and of the two values only the first is used.
  EXPECT_EQ(i.makeModel, "Acme Laser 9000");
  EXPECT_EQ(i.location, "Floor 2");
  EXPECT_TRUE(i.colour);
  EXPECT_TRUE(i.duplex);
  // The empty entry and application/octet-stream are dropped, since the latter names no particular
  // format. The order of the rest is kept.
  EXPECT_EQ(i.formats, (std::vector<std::string>{"application/pdf", "image/urf"}));
  // The answer does not say which address it came from, so uri stays empty here; in these tests
  // the prober fills it in.
  EXPECT_EQ(i.uri, "");
}

TEST(ParseIppAttrs, LaterAttributesReplaceFormatsAddUpWrongTypesAreIgnored) {
  Answer a;
  std::vector<std::string> many;
  // Thirty formats are sent twice below, so 60 are offered against the limit of kMaxFormats.
  for (int i = 0; i < 30; i++) many.push_back("type/f" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (auto& s : many) ptrs.push_back(s.c_str());
  a.boolean("color-supported", true)
      .text("color-supported", IPP_TAG_KEYWORD, {"false"})  // not a boolean: kept true
      .text("sides-supported", IPP_TAG_KEYWORD, {"two-sided-short-edge"})
      .text("sides-supported", IPP_TAG_KEYWORD, {"one-sided"})  // replaces the earlier answer
      .text("printer-location", IPP_TAG_TEXT, {"first"})
      .integer("printer-location", 7)  // a value without text
      .text("printer-make-and-model", IPP_TAG_TEXT, {std::string(300, 'm').c_str()})
      .text("document-format-supported", IPP_TAG_MIMETYPE, ptrs)
      .text("document-format-supported", IPP_TAG_MIMETYPE, ptrs);
  IppInfo i = parseIPPAttrs(a.msg.get());
  EXPECT_TRUE(i.colour);
  EXPECT_FALSE(i.duplex);
  // The later integer attribute still replaces "first", but has no text to give, so the location
  // ends up empty.
  EXPECT_EQ(i.location, "");
  // The 300 characters sent are cut to 200.
  EXPECT_EQ(i.makeModel.size(), 200u);
  ASSERT_EQ(i.formats.size(), kMaxFormats);
  // Index 30 is the first entry of the second attribute: formats are appended across attributes,
  // and repeats are not removed.
  EXPECT_EQ(i.formats[30], "type/f0");
  EXPECT_EQ(parseIPPAttrs(nullptr), IppInfo{});
}

// A network scripted per address. Unknown addresses answer nothing.
struct Machine {
  bool port631 = false, port9100 = false;
  // An unset ipp or snmp means that the machine gives no answer over that protocol, which differs
  // from an answer with empty fields.
  std::optional<IppInfo> ipp;
  std::optional<SnmpInfo> snmp;
};

class FakeProber : public Prober {
 public:
  std::map<std::string, Machine> net;
  // Time each Open call takes. Set it before probing starts, because Open reads it without a lock.
  std::chrono::milliseconds delay{0};
  // Atomic because Open changes them from several probe threads at once. They count port checks,
  // not IPP or SNMP requests.
  std::atomic<int> running{0}, peak{0}, calls{0};

  std::pair<IppInfo, bool> IPP(std::stop_token, const std::string& a) override {
    std::lock_guard lk(mu_);
    auto it = net.find(a);
    if (it == net.end() || !it->second.ipp) return {};
    IppInfo i = *it->second.ipp;
    i.uri = "ipp://" + a + "/ipp/print";
    return {i, true};
  }
  bool Open(std::stop_token st, const std::string& a, int port) override {
    calls++;
    int now = ++running;
    int p = peak.load();
    // Raises peak to now unless another thread has already stored a higher value. A failed
    // exchange reloads p, so the loop compares again with the current peak and ends once now is no
    // longer larger.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // A silent address costs its time unless the stop signal ends it.
    for (auto waited = 0ms; waited < delay && !st.stop_requested(); waited += 5ms) std::this_thread::sleep_for(5ms);
    running--;
    // Taken only after the wait. Holding the lock while sleeping would make the probes run one
    // after another and hide any overlap.
    std::lock_guard lk(mu_);
    auto it = net.find(a);
    if (it == net.end()) return false;
    // Every port other than 631 is answered with the port9100 flag.
    return port == 631 ? it->second.port631 : it->second.port9100;
  }
  std::pair<SnmpInfo, bool> SNMP(const std::string& a) override {
    std::lock_guard lk(mu_);
    auto it = net.find(a);
    if (it == net.end() || !it->second.snmp) return {};
    const SnmpInfo& s = *it->second.snmp;
    // The data is returned even when the flag is false. A machine with only deviceDescr and serial
    // therefore hands over its fields but does not count as having answered.
    return {s, !s.sysDescr.empty() || s.printerMib};
  }

 private:
  std::mutex mu_;
};

TEST(ProbeHost, WhatMakesAPrinterAndHowItIsDescribed) {
  FakeProber p;
  IppInfo hp{.makeModel = "Hewlett-Packard LaserJet M607 PS", .location = "Hall", .duplex = true,
             .formats = {"application/pdf"}};
  p.net["10.0.0.1"] = {.port631 = false, .port9100 = true};
  p.net["10.0.0.2"] = {.port631 = true, .snmp = SnmpInfo{.sysDescr = "Linux box"}};
  p.net["10.0.0.3"] = {.port631 = true, .ipp = hp, .snmp = SnmpInfo{.deviceDescr = "Brother HL", .serial = "S1"}};
  p.net["10.0.0.4"] = {.snmp = SnmpInfo{.sysDescr = "RICOH Aficio", .printerName = "MP C3003", .colorants = 4,
                                        .printerMib = true}};
  p.net["10.0.0.5"] = {.port9100 = true, .snmp = SnmpInfo{.sysName = "prn5", .location = "Basement", .colorants = 1,
                                                         .printerMib = true}};

  // The empty braces make a stop token without a source, so no stop can ever be requested through
  // it.
  auto [raw, rawFound] = probeHost({}, p, "10.0.0.1");
  ASSERT_TRUE(rawFound);
  EXPECT_EQ(raw, (DiscoveredPrinter{.ip = "10.0.0.1", .uri = "socket://10.0.0.1:9100", .name = "10.0.0.1",
                                    .port9100 = true, .source = "network"}));

  // SNMP does answer here, with sysDescr "Linux box", but without the Printer MIB that is not
  // enough to call it a printer.
  EXPECT_FALSE(probeHost({}, p, "10.0.0.2").second) << "631 open, no IPP printer, no Printer MIB, no 9100";
  EXPECT_FALSE(probeHost({}, p, "10.9.9.9").second) << "nothing there";

  auto [ipp, ippFound] = probeHost({}, p, "10.0.0.3");
  ASSERT_TRUE(ippFound);
  EXPECT_EQ(ipp.make, "HP") << "the IPP text comes before the SNMP device text";
  // The make at the front and the PS at the end are taken off for the model, while name keeps the
  // full text.
  EXPECT_EQ(ipp.model, "LaserJet M607");
  EXPECT_EQ(ipp.name, "Hewlett-Packard LaserJet M607 PS");
  EXPECT_EQ(ipp.uri, "ipp://10.0.0.3/ipp/print");
  // The serial comes from SNMP data whose flag was false, which is why snmp stays false below
  // although the serial is filled.
  EXPECT_EQ(ipp.serial, "S1");
  EXPECT_EQ(ipp.location, "Hall");
  EXPECT_TRUE(ipp.ipp && ipp.duplex && !ipp.snmp && !ipp.colour);
  EXPECT_EQ(ipp.formats, hp.formats);

  // A machine with neither port open is not asked over SNMP at all.
  EXPECT_FALSE(probeHost({}, p, "10.0.0.4").second);
  // Opening port 631 alone changes the outcome: SNMP is now asked, and its Printer MIB makes the
  // machine a printer.
  p.net["10.0.0.4"].port631 = true;
  auto [mib, mibFound] = probeHost({}, p, "10.0.0.4");
  ASSERT_TRUE(mibFound);
  // RICOH occurs only in sysDescr, while the model comes from printerName, so the two fields draw
  // on different SNMP texts.
  EXPECT_EQ(mib.make, "Ricoh");
  EXPECT_EQ(mib.model, "MP C3003");
  EXPECT_EQ(mib.name, "MP C3003");
  EXPECT_TRUE(mib.colour) << "four colorants";
  // IPP gave no answer and 9100 is closed, so there is no address to print to.
  EXPECT_EQ(mib.uri, "");
  EXPECT_TRUE(mib.snmp);

  auto [mono, monoFound] = probeHost({}, p, "10.0.0.5");
  ASSERT_TRUE(monoFound);
  EXPECT_FALSE(mono.colour) << "one colorant";
  // With no model or device text, the SNMP sysName serves as the name.
  EXPECT_EQ(mono.name, "prn5");
  EXPECT_EQ(mono.location, "Basement");
}

TEST(ProbeNetwork, FindsEveryPrinterWithAtMost64ProbesAtOnce) {
  FakeProber p;
  // Long enough for checks to overlap, so that peak measures real parallelism.
  p.delay = 20ms;
  std::vector<std::string> addrs;
  for (int i = 1; i <= 254; i++) addrs.push_back("10.1.1." + std::to_string(i));
  for (int i : {3, 77, 200}) p.net["10.1.1." + std::to_string(i)] = {.port9100 = true};
  auto found = probeNetwork({}, p, addrs, 60s);
  std::vector<std::string> ips;
  for (auto& f : found) ips.push_back(f.ip);
  // Parallel probes may finish in any order, so the result is sorted before comparing.
  std::sort(ips.begin(), ips.end(), ipLess);
  EXPECT_EQ(ips, (std::vector<std::string>{"10.1.1.3", "10.1.1.77", "10.1.1.200"}));
  // Both ports are checked on each of the 254 addresses, silent ones included, which makes 508
  // calls.
  EXPECT_EQ(p.calls.load(), 2 * 254);
  EXPECT_LE(p.peak.load(), int(kProbesAtOnce));
  EXPECT_GT(p.peak.load(), 1) << "probes run side by side";
}

TEST(ProbeNetwork, TheLimitAndTheStopSignalEndIt) {
  FakeProber p;
  p.delay = 10s;  // every probe waits until the signal
  std::vector<std::string> addrs(1000, "10.2.2.2");
  auto t0 = std::chrono::steady_clock::now();
  auto found = probeNetwork({}, p, addrs, 300ms);
  EXPECT_TRUE(found.empty());
  // Each probe already running may check two ports, hence twice the number of probes allowed at
  // once.
  EXPECT_LE(p.calls.load(), 2 * int(kProbesAtOnce)) << "no probe starts after the limit";
  // Below the 10 s delay on purpose: it holds only if the limit reaches waiting probes through
  // their stop token.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);

  std::stop_source stop;
  stop.request_stop();
  p.calls = 0;
  // A stop requested beforehand must prevent even the first port check.
  EXPECT_TRUE(probeNetwork(stop.get_token(), p, addrs, 60s).empty());
  EXPECT_EQ(p.calls.load(), 0);
}

TEST(MergeDiscovered, OneRecordPerAddressInNumericOrder) {
  DiscoveredPrinter n10{.ip = "192.168.1.10", .uri = "ipp://192.168.1.10/ipp/print", .name = "Net name", .make = "",
                        .model = "", .ipp = true, .source = "network"};
  DiscoveredPrinter n9{.ip = "192.168.1.9", .uri = "socket://192.168.1.9:9100", .make = "Canon", .model = "iR",
                       .port9100 = true, .source = "network"};
  DiscoveredPrinter q10{.ip = "192.168.1.10", .uri = "socket://192.168.1.10:9100", .name = "Queue", .make = "Kyocera",
                        .model = "TASKalfa", .port9100 = true, .source = "windows", .windowsQueue = "Office"};
  DiscoveredPrinter q9{.ip = "192.168.1.9", .uri = "lpd://192.168.1.9/", .make = "Ricoh", .model = "MP", .source = "windows",
                       .windowsQueue = "Hall"};
  DiscoveredPrinter qName{.ip = "printer.local", .uri = "ipp://printer.local/ipp/print", .source = "windows",
                          .windowsQueue = "Far"};
  // Queues are the first argument and network finds the second. Network values win, and queue
  // values fill only what is empty.
  auto m = mergeDiscovered({qName, q10, q9}, {n10, n9});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].ip, "192.168.1.9");
  EXPECT_EQ(m[0].source, "both");
  EXPECT_EQ(m[0].make, "Canon") << "the network's make is kept";
  EXPECT_EQ(m[0].uri, "socket://192.168.1.9:9100");
  EXPECT_EQ(m[0].windowsQueue, "Hall");
  EXPECT_EQ(m[1].ip, "192.168.1.10");
  EXPECT_EQ(m[1].name, "Net name");
  EXPECT_EQ(m[1].uri, "ipp://192.168.1.10/ipp/print");
  EXPECT_EQ(m[1].make, "Kyocera") << "filled from the queue";
  EXPECT_EQ(m[1].model, "TASKalfa");
  // The flags are combined: port9100 comes from the queue's record and ipp from the network's.
  EXPECT_TRUE(m[1].port9100 && m[1].ipp);
  // A host name is no numeric address, so it sorts after the addresses.
  EXPECT_EQ(m[2].ip, "printer.local");
  EXPECT_EQ(m[2].source, "windows");
  EXPECT_TRUE(mergeDiscovered({}, {}).empty());
}

TEST(IpLess, NumbersForAddressesBytesOtherwiseAndAlwaysAnOrder) {
  EXPECT_TRUE(ipLess("192.168.1.9", "192.168.1.10"));
  // The mapped form counts as 10.0.0.9. By bytes it would sort last, since ':' comes after '1'.
  EXPECT_TRUE(ipLess("::ffff:10.0.0.9", "10.0.0.10"));
  // Equal items must not be less than each other, which std::sort requires.
  EXPECT_FALSE(ipLess("10.0.0.10", "10.0.0.10"));
  EXPECT_TRUE(ipLess("alpha", "beta"));
  // Mixed texts that would make a cycle with byte comparison for mixed pairs.
  std::vector<std::string> v = {"10.0.0.9", "10.0.0.2z", "10.0.0.10", "fe80::1", "10.0.0.1"};
  for (int round = 0; round < 20; round++) {
    std::next_permutation(v.begin(), v.end());
    auto s = v;
    std::sort(s.begin(), s.end(), ipLess);
    EXPECT_EQ(s, (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.10", "10.0.0.2z", "fe80::1"}));
  }
}

}  // namespace
}  // namespace tp
