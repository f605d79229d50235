// The queues' announcements against the real peers, in a multicast DNS lab
// of the test's own (network and mount namespaces, a private bus, its own
// avahi-daemon: never this machine's interfaces). The story: a paired
// server announces its queue; avahi-browse, ippfind and driverless find it
// with its TXT keys; a computer running CUPS adds it from the URI ippfind
// printed and prints, and the job is held; the portal adds a second queue
// whose name another service holds, which appears renamed without a
// restart; the responder goes and comes back; the portal removes the queue
// and it goes; dns-sd-records prints the queues in force; with dns_sd off
// nothing is announced.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include <thread>

#include "ipp/attrs.h"
#include "ipp/cups_peers.h"
#include "store/store.h"
#include "support/fake_portal.h"
#include "support/mdns_lab.h"
#include "support/pdf.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sync/portal_file.h"

namespace tp::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr milliseconds kBrowse(15000);

// The site as the portal serves it: one printer that takes PDF, PWG and
// Apple raster; the queues named.
std::string portalConfig(const std::vector<std::string>& queues) {
  std::string q;
  for (const auto& name : queues) q += std::string(q.empty() ? "" : ",") + R"({"name": ")" + name + R"("})";
  return std::string(R"({"site": "Lab", "hash_key": ")") + kKeyHex + R"(", "network_search": false,
    "printers": [{"id": "p1", "uri": "ipp://10.77.0.99/ipp/print", "colour": true,
                  "formats": ["application/pdf", "image/pwg-raster", "image/urf"]}],
    "queues": [)" + q + "]}";
}

// One service avahi-browse -rpt resolved.
struct Seen {
  std::string name, type, address, port;
  std::map<std::string, std::string> txt;
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, from)) {
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(s.substr(from));
  return out;
}

// "\032" and the like back to bytes.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) && std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The resolved services of a type (or subtype) by instance name.
std::map<std::string, Seen> browse(const MdnsLab& lab, const std::string& type) {
  std::map<std::string, Seen> seen;
  auto out = lab.output({"avahi-browse", "-rpt", type}, kBrowse);
  if (!out) return seen;
  for (const auto& line : split(*out, '\n')) {
    auto f = split(line, ';');
    if (f.size() < 10 || f[0] != "=") continue;
    Seen s{unescape(f[3]), f[4], f[7], f[8], {}};
    // TXT: "key=value" "key=value" ...
    const std::string& t = f[9];
    for (size_t at = t.find('"'); at != std::string::npos;) {
      size_t end = t.find('"', at + 1);
      if (end == std::string::npos) break;
      std::string kv = t.substr(at + 1, end - at - 1);
      size_t eq = kv.find('=');
      if (eq != std::string::npos) s.txt[kv.substr(0, eq)] = kv.substr(eq + 1);
      at = t.find('"', end + 1);
    }
    seen[s.name] = s;
  }
  return seen;
}

std::set<std::string> names(const std::map<std::string, Seen>& seen) {
  std::set<std::string> out;
  for (const auto& [n, s] : seen) out.insert(n);
  return out;
}

struct ServerRun {
  ChildProcess child;
  std::string logPath;
  ServerRun(const std::string& config, const std::string& log) : logPath(log) {
    auto c = ChildProcess::spawn({.argv = {std::getenv("TP_BINARY"), "-config", config}, .env = {}, .outputFile = log});
    if (c) child = std::move(*c);
    else ADD_FAILURE() << c.error().message();
  }
  std::string text() const { return readFileOrEmpty(logPath); }
  size_t count(const std::string& part) const {
    size_t n = 0;
    std::string t = text();
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) n++;
    return n;
  }
};

TEST(DnsSdLab, QueuesAreFoundAddedAndPrintedToAndFollowTheConfiguration) {
  if (auto missing = missingProgram({"avahi-browse", "ippfind", "driverless", "cupsd", "lpadmin", "lp"});
      !missing.empty())
    GTEST_SKIP() << missing << " is not installed (scripts/install-deps.sh installs it)";
  TempDir d("dnssd-lab");
  auto entered = MdnsLab::enter(d.path());
  if (!entered) GTEST_SKIP() << "no multicast DNS lab here: " << entered.error().message();
  MdnsLab& lab = **entered;

  FakePortal portal;
  portal.setConfig(portalConfig({"office"}));
  writeFile(d.file("portal.json"), encodePortal({portal.url(), FakePortal::kSiteId, FakePortal::kToken}));
  const std::string config = d.file("tarnwey-print.json");
  // The namespace is the server's own: the default ports are free there.
  writeFile(config, portalConfig({"office"}).insert(1, R"("listen": ":8631", "tls_listen": ":8632", )"));

  const std::string uuid = uuidFrom("Lab/office");
  {
    ServerRun s(config, d.file("run1.log"));
    ASSERT_TRUE(waitUntil([&] { return s.count("queue announced") >= 1; }, 30s)) << s.text();

    // avahi-browse: both listeners, the subtypes, the TXT keys.
    std::map<std::string, Seen> ipp;
    ASSERT_TRUE(waitUntil([&] { return (ipp = browse(lab, "_ipp._tcp")).count("office @ Lab"); }, 20s, 500ms))
        << s.text();
    const Seen& o = ipp.at("office @ Lab");
    EXPECT_EQ(o.address, MdnsLab::address());
    EXPECT_EQ(o.port, "8631");
    const std::map<std::string, std::string> wantTxt = {
        {"txtvers", "1"}, {"qtotal", "1"}, {"rp", "ipp/print/office"}, {"ty", "Tarnwey Print"},
        {"product", "(Tarnwey Print)"}, {"note", "Lab"}, {"pdl", "application/pdf,image/pwg-raster,image/urf"},
        {"URF", "V1.4,CP1,W8,SRGB24,RS300-600,DM1"}, {"UUID", uuid}, {"Color", "T"}, {"Duplex", "T"},
        {"kind", "document"}, {"adminurl", "http://" + lab.localHostName() + ":8631/panel/"}};
    EXPECT_EQ(o.txt, wantTxt);
    auto ipps = browse(lab, "_ipps._tcp");
    ASSERT_TRUE(ipps.count("office @ Lab"));
    EXPECT_EQ(ipps.at("office @ Lab").port, "8632");
    EXPECT_EQ(ipps.at("office @ Lab").txt.at("TLS"), "1.2");
    for (const char* sub : {"_universal._sub._ipp._tcp", "_print._sub._ipp._tcp", "_universal._sub._ipps._tcp"})
      EXPECT_EQ(names(browse(lab, sub)), std::set<std::string>{"office @ Lab"}) << sub;

    // The portal adds a queue whose name another service on the network
    // has taken already; it appears with the next pull (renamed as the
    // responder proposes) while the computers below set up the first one.
    auto squatter = ChildProcess::spawn(
        {{"avahi-publish", "-s", "floor2 @ Lab", "_ipp._tcp", "9"}, {}, d.file("avahi-publish.log")});
    ASSERT_TRUE(squatter.ok()) << squatter.error().message();
    ASSERT_TRUE(waitUntil([&] { return browse(lab, "_ipp._tcp").count("floor2 @ Lab"); }, 10s, 500ms));
    portal.setConfig(portalConfig({"office", "floor2"}));

    // ippfind: the URIs and the TXT keys as CUPS reads them.
    auto found = lab.output({"ippfind", "-T", "5", "_ipp._tcp", "--exec", "echo", "{}", "{txt_UUID}", "{txt_pdl}", ";"},
                            20s);
    ASSERT_TRUE(found.ok()) << found.error().message();
    const std::string uri = "ipp://" + lab.localHostName() + ":8631/ipp/print/office";
    EXPECT_NE(found->find(uri + " " + uuid + " application/pdf,image/pwg-raster,image/urf"), std::string::npos)
        << *found;

    // driverless: lists the queue (by its service name, over IPPS) and
    // makes a PPD from it.
    auto listed = lab.output({"driverless"}, 30s);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_NE(listed->find("ipps://office%20%40%20Lab._ipps._tcp.local/"), std::string::npos) << *listed;
    auto ppd = lab.output({"driverless", uri}, 30s);
    ASSERT_TRUE(ppd.ok()) << ppd.error().message();
    EXPECT_NE(ppd->find("*PPD-Adobe"), std::string::npos) << *ppd;
    EXPECT_NE(ppd->find("*ColorDevice: True"), std::string::npos);

    // A computer running CUPS adds the queue from that URI and prints.
    TempDir cupsDir("dnssd-cups");  // cupsd's filters (user lp) must reach it
    auto cupsd = PrivateCupsd::start(cupsDir.path());
    ASSERT_TRUE(cupsd.ok()) << cupsd.error().message();
    auto added = (*cupsd)->addDriverless("office", uri);
    ASSERT_TRUE(added.ok()) << added.error().message();
    writeFile(d.file("report.pdf"), makePdf(3));
    auto printed = (*cupsd)->print("office", d.file("report.pdf"), "Quarterly report", "anna");
    ASSERT_TRUE(printed.ok()) << printed.error().message();

    // The second queue, without a restart, under the responder's name.
    std::map<std::string, Seen> after;
    EXPECT_TRUE(waitUntil([&] { return (after = browse(lab, "_ipp._tcp")).count("floor2 @ Lab #2"); }, 45s, 1s))
        << s.text();
    EXPECT_EQ(names(after), (std::set<std::string>{"office @ Lab", "floor2 @ Lab", "floor2 @ Lab #2"}));
    if (after.count("floor2 @ Lab #2")) {
      EXPECT_EQ(after.at("floor2 @ Lab #2").port, "8631");
      EXPECT_EQ(after.at("floor2 @ Lab #2").txt.at("rp"), "ipp/print/floor2");
    }
    EXPECT_EQ(s.count(R"(name="floor2 @ Lab" renamed="floor2 @ Lab #2")"), 1u) << s.text();
    squatter->stop();

    // The responder goes: logged once; back: announced again, under the
    // queues' own names now that the name is free.
    lab.stopResponder();
    const std::string missing = "queues are not announced until a multicast DNS responder runs";
    EXPECT_TRUE(waitUntil([&] { return s.count(missing) == 1; }, 10s)) << s.text();
    std::this_thread::sleep_for(5s);  // several reconnection attempts
    EXPECT_EQ(s.count(missing), 1u) << s.text();
    ASSERT_TRUE(lab.startResponder().ok());
    EXPECT_TRUE(waitUntil(
        [&] {
          return names(browse(lab, "_ipp._tcp")) == std::set<std::string>{"office @ Lab", "floor2 @ Lab"};
        },
        30s, 1s))
        << s.text();
    EXPECT_EQ(s.count("the multicast DNS responder is running"), 1u);

    // The portal removes the queue again: it goes with the next pull.
    portal.setConfig(portalConfig({"office"}));
    EXPECT_TRUE(waitUntil(
        [&] { return names(browse(lab, "_ipp._tcp")) == std::set<std::string>{"office @ Lab"}; }, 45s, 1s))
        << s.text();
    EXPECT_EQ(s.count(R"(msg="DNS-SD: queue withdrawn" queue=floor2)"), 1u) << s.text();

    // The same records for a site's DNS server.
    auto records =
        lab.output({std::getenv("TP_BINARY"), "-config", config, "dns-sd-records", "-host", "print.lab.example"}, 10s);
    ASSERT_TRUE(records.ok()) << records.error().message();
    EXPECT_NE(records->find("office\\032\\064\\032Lab._ipps._tcp"), std::string::npos) << *records;
    EXPECT_NE(records->find(" IN SRV  0 0 8632 print.lab.example.\n"), std::string::npos) << *records;
    EXPECT_EQ(records->find("floor2"), std::string::npos) << *records;

    // The job cupsd sent is held with its owner, name and pages.
    EXPECT_EQ(s.child.stop(), 0) << s.text();
    auto store = openStore(d.file("spool"));
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto jobs = (*store)->list();
    ASSERT_EQ(jobs.size(), 1u) << (*cupsd)->errorLog();
    EXPECT_EQ(jobs[0].queue, "office");
    EXPECT_EQ(jobs[0].owner, "anna");
    EXPECT_EQ(jobs[0].name, "Quarterly report");
    EXPECT_EQ(jobs[0].pages, 3);
    EXPECT_EQ(jobs[0].state, "held");
  }
  EXPECT_TRUE(waitUntil([&] { return browse(lab, "_ipp._tcp").empty(); }, 10s)) << "withdrawn when the server stops";

  // dns_sd off in this computer's file: nothing announced, also after a pull.
  std::string cached = readFileOrEmpty(config);
  ASSERT_EQ(cached.find("dns_sd"), std::string::npos) << "on is not written";
  writeFile(config, cached.insert(cached.find('{') + 1, R"("dns_sd": false, )"));
  portal.clearRequests();
  ServerRun off(config, d.file("run2.log"));
  ASSERT_TRUE(waitUntil([&] { return off.count("Tarnwey Print started") == 1; }, 30s)) << off.text();
  ASSERT_TRUE(waitUntil([&] { return !portal.requests("config").empty(); }, 30s));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(browse(lab, "_ipp._tcp").empty());
  EXPECT_TRUE(browse(lab, "_ipps._tcp").empty());
  EXPECT_EQ(off.count("DNS-SD"), 0u) << off.text();
  EXPECT_EQ(off.child.stop(), 0) << off.text();
}

}  // namespace
}  // namespace tp::test
