/*
 * Feeds small JSON texts through parseConfig and Config::normalise and compares the resulting
 * fields, or the exact error text, with tables of expected values. Most cases go through the
 * helper normalised, which stops at the first step that fails and hands on its error. The tests of
 * holdPeriod and tlsListenAddress instead set one field on a bare Config and skip normalise,
 * because those methods must cope with a raw record. The tests create no files: the path is given
 * as text, and spoolDir and confDir are worked out from it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base/format.h"
#include "config/config.h"

using namespace tp;

namespace {

// Parses a configuration kept at /etc/tarnwey/site.json and normalises it.
Result<Config> normalised(const std::string& json, const std::string& path = "/etc/tarnwey/site.json") {
  // The path has to be given at this point, since normalise takes no argument and derives the
  // default spoolDir from the path the configuration already carries.
  auto c = parseConfig(json, path);
  if (!c) return c.error();
  // normalise changes the configuration in place and returns only a Status, so its error is
  // carried over into the Result by hand.
  if (Status s = c->normalise(); !s) return s.error();
  return c;
}

// 64 hex digits, which decode to 32 bytes, the shortest key that is accepted. The cases below drop
// the first two digits to get 31 bytes, or put two more in front to get 33. The last byte is ff,
// which shows whether decoding reached the end.
const std::string kKey64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace

TEST(Normalise, EmptyObjectGetsEveryDefault) {
  auto c = normalised("{}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->listen, ":8631");
  EXPECT_EQ(c->holdHours, 12);
  EXPECT_EQ(c->spoolDir, "/etc/tarnwey/spool");
  EXPECT_EQ(c->scan.maxMB, 50);
  // Unlike listen, the mail address gets no default and stays empty.
  EXPECT_EQ(c->scan.smtpListen, "");
  // With no login method chosen, all three are switched on. Choosing one is enough to leave the
  // others off, as the case with only pin in RulesAndMessages shows.
  EXPECT_TRUE(c->logins.card && c->logins.pin && c->logins.password);
  EXPECT_TRUE(c->printers.empty() && c->queues.empty() && c->users.empty());
  EXPECT_TRUE(c->hashKey.empty());
  EXPECT_FALSE(c->directoryJSON);
  // The default TLS address is worked out by the call and not stored: normalise leaves tlsListen
  // empty, which is also how it is written to the file.
  EXPECT_EQ(c->tlsListenAddress(), ":8632");
  EXPECT_EQ(c->confDir(), "/etc/tarnwey");
}

// A spool_dir that is given is kept to the letter, and otherwise becomes "spool" beside the
// configuration file. confDir is the folder of that file or, when there is no path, the parent of
// the spool folder.
TEST(Normalise, SpoolAndConfDirWithoutOrWithOddPaths) {
  struct Case {
    // The first two are input, the last two expected output. Path "/etc//tarnwey/./x/../site.json"
    // is cleaned to the folder /etc/tarnwey before "spool" is added. With no path, spool folder
    // "/var/spool/tp/" gives confDir "/var/spool": its closing slash does not count as a level of
    // its own, though spoolDir keeps it.
    std::string path, json, spool, confDir;
  } cases[] = {
      {"", "{}", "spool", "."},
      {"site.json", "{}", "spool", "."},
      {"/etc//tarnwey/./x/../site.json", "{}", "/etc/tarnwey/spool", "/etc/tarnwey"},
      {"", R"({"spool_dir": "/var/spool/tp/"})", "/var/spool/tp/", "/var/spool"},
      {"/etc/tp/site.json", R"({"spool_dir": "/var/spool/tp"})", "/var/spool/tp", "/etc/tp"},
  };
  for (const auto& tc : cases) {
    auto c = normalised(tc.json, tc.path);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->spoolDir, tc.spool) << tc.path;
    EXPECT_EQ(c->confDir(), tc.confDir) << tc.path;
  }
}

// Each rule of normalise: a configuration and either the exact error or a
// check of the values it fills in.
TEST(Normalise, RulesAndMessages) {
  struct Case {
    const char* what;
    std::string json;
    std::string err;  // empty: must succeed
    // May be left out of a case that only has to succeed, as in the last row. The loop tests it
    // first, because calling an empty std::function throws.
    std::function<void(const Config&)> check = nullptr;
  };
  // Complete printers to splice into other cases, so that a rule about queues or alternates is
  // reached without a printer rule failing first.
  const std::string p1 = R"({"id":"p1","uri":"ipp://10.0.0.5/ipp/print"})";
  const std::string p2 = R"({"id":"p2","uri":"socket://10.0.0.6:9100"})";
  // Some rows also fix the order of the rules, by breaking two at once. A short hash_key together
  // with a printer without id must report the key, and an unknown alternate on p1 together with a
  // bad uri on p2 must report p2, so alternates are looked up only after the printers themselves
  // have passed.
  const std::vector<Case> cases = {
      {"hold_hours zero", R"({"hold_hours":0})", "", [](const Config& c) { EXPECT_EQ(c.holdHours, 12); }},
      {"hold_hours negative", R"({"hold_hours":-3})", "", [](const Config& c) { EXPECT_EQ(c.holdHours, 12); }},
      {"hold_hours kept", R"({"hold_hours":1})", "", [](const Config& c) { EXPECT_EQ(c.holdHours, 1); }},
      {"max_mb zero", R"({"scan":{"max_mb":0,"smtp_listen":""}})", "",
       [](const Config& c) {
         // Zero is treated like a missing value here, so the default of 50 replaces it.
         EXPECT_EQ(c.scan.maxMB, 50);
         EXPECT_EQ(c.scan.smtpListen, "");
       }},
      // Upper limits: a hold time meant as "never" must not wrap into a
      // negative one that expires every held job at the first sweep.
      {"hold_hours ten years", R"({"hold_hours":87600})", "", [](const Config& c) { EXPECT_EQ(c.holdHours, 87600); }},
      {"hold_hours above ten years", R"({"hold_hours":87601})", "hold_hours must be at most 87600 (ten years)"},
      {"hold_hours meant as never", R"({"hold_hours":99999999})", "hold_hours must be at most 87600 (ten years)"},
      {"max_mb at its limit", R"({"scan":{"max_mb":1024}})", "", [](const Config& c) { EXPECT_EQ(c.scan.maxMB, 1024); }},
      {"max_mb above its limit", R"({"scan":{"max_mb":1025}})", "scan max_mb must be at most 1024"},
      {"spool quota and share kept", R"({"spool_quota_mb":2048,"spool_share_percent":100})", "",
       [](const Config& c) {
         EXPECT_EQ(c.spoolQuotaMb, 2048);
         // The share limit is inclusive: 100 is kept and 101 is refused.
         EXPECT_EQ(c.spoolSharePercent, 100);
       }},
      {"spool quota and share below zero mean the defaults", R"({"spool_quota_mb":-1,"spool_share_percent":-5})", "",
       [](const Config& c) {
         // Zero itself stands for the default in these two fields. That differs from holdHours and
         // maxMB, where the default number is written into the field.
         EXPECT_EQ(c.spoolQuotaMb, 0);
         EXPECT_EQ(c.spoolSharePercent, 0);
       }},
      {"spool share above all of it", R"({"spool_share_percent":101})", "spool_share_percent must be at most 100"},
      {"monitoring addresses kept", R"({"metrics_allow":["192.0.2.7","2001:db8::1"]})", "",
       [](const Config& c) { EXPECT_EQ(c.metricsAllow, (std::vector<std::string>{"192.0.2.7", "2001:db8::1"})); }},
      {"a monitoring address that is a name", R"({"metrics_allow":["monitor.example"]})",
       "metrics_allow \"monitor.example\" is not an IP address"},
      {"listen kept", R"({"listen":"127.0.0.1:9000"})", "",
       [](const Config& c) { EXPECT_EQ(c.listen, "127.0.0.1:9000"); }},
      {"one login method stays alone", R"({"logins":{"pin":true}})", "",
       [](const Config& c) {
         EXPECT_FALSE(c.logins.card);
         EXPECT_TRUE(c.logins.pin);
         EXPECT_FALSE(c.logins.password);
       }},

      // hash_key
      {"hash_key 31 bytes", R"({"hash_key":")" + kKey64.substr(2) + R"("})", "hash_key must be at least 32 bytes of hex"},
      {"hash_key 32 bytes with spaces", R"({"hash_key":"  )" + kKey64 + R"(\t\n"})", "",
       [](const Config& c) {
         // Blanks on both sides, including the tab and newline, are trimmed before decoding. The
         // size is asserted first because the next check reads index 31; a failure leaves only
         // this lambda, not the whole test.
         ASSERT_EQ(c.hashKey.size(), 32u);
         // Plain char may be signed, and then the byte ff would compare as -1 instead of 255.
         EXPECT_EQ(static_cast<unsigned char>(c.hashKey[31]), 0xff);
         EXPECT_EQ(c.hashKeyHex.front(), ' ');  // written back as it was given
       }},
      {"hash_key upper case, 33 bytes", R"({"hash_key":"AB)" + kKey64 + R"("})", "",
       [](const Config& c) { EXPECT_EQ(c.hashKey.size(), 33u); }},
      {"hash_key not hex", R"({"hash_key":"zz)" + kKey64.substr(2) + R"("})", "hash_key must be at least 32 bytes of hex"},
      {"hash_key odd length", R"({"hash_key":"0)" + kKey64 + R"("})", "hash_key must be at least 32 bytes of hex"},
      {"hash_key before printers", R"({"hash_key":"ab","printers":[{}]})", "hash_key must be at least 32 bytes of hex"},

      // printers
      {"printer without id counts from one", "{\"printers\":[" + p1 + ",{\"uri\":\"ipp://h/\"}]}", "printer 2 has no id"},
      {"printer id twice", "{\"printers\":[" + p1 + "," + p1 + "]}", "printer id \"p1\" is used twice"},
      {"uri scheme lpd", R"({"printers":[{"id":"p1","uri":"lpd://10.0.0.5/queue"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri without host", R"({"printers":[{"id":"p1","uri":"ipp:///queue"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri port without host", R"({"printers":[{"id":"p1","uri":"socket://:9100"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri host is not text", R"({"printers":[{"id":"p1","uri":"ipp://%FF/"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri host with a control character", R"({"printers":[{"id":"p1","uri":"ipp://a%0Ab:631/"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri does not parse", R"({"printers":[{"id":"p1","uri":"ipp://bad host/"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri missing", R"({"printers":[{"id":"p1"}]})", "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"uri without scheme", R"({"printers":[{"id":"p1","uri":"10.0.0.5:9100"}]})",
       "printer p1: uri must be ipp://, ipps:// or socket://host:port"},
      {"socket uri: snmp_host is the host without port", R"({"printers":[{"id":"p1","uri":"socket://10.0.0.5:9100"}]})",
       "",
       [](const Config& c) {
         const PrinterCfg& p = c.printers[0];
         EXPECT_EQ(p.snmpHost, "10.0.0.5");
         EXPECT_EQ(p.community, "public");
         EXPECT_EQ(p.formats, std::vector<std::string>{"application/pdf"});
         // An absent release_access stays unset, which is not the same as an empty object: that
         // one is filled in with mode "all".
         EXPECT_FALSE(p.releaseAccess);
       }},
      {"IPv6 host loses its brackets", R"({"printers":[{"id":"p1","uri":"ipps://[fe80::1]:631/ipp/print"}]})", "",
       [](const Config& c) { EXPECT_EQ(c.printers[0].snmpHost, "fe80::1"); }},
      {"percent-encoded host is decoded", R"({"printers":[{"id":"p1","uri":"ipp://copier%2D1.local:631/ipp"}]})", "",
       [](const Config& c) { EXPECT_EQ(c.printers[0].snmpHost, "copier-1.local"); }},
      {"scheme in capitals, https and http", R"({"printers":[{"id":"a","uri":"IPP://Host.Example"},)"
                                             R"({"id":"b","uri":"https://h:443/x"},{"id":"c","uri":"http://h/"}]})",
       "", [](const Config& c) { EXPECT_EQ(c.printers[0].snmpHost, "Host.Example"); }},
      {"snmp_host, community and formats kept",
       R"({"printers":[{"id":"p1","uri":"ipp://h/","snmp_host":"10.9.9.9","community":"c","formats":["image/pwg-raster"]}]})",
       "",
       [](const Config& c) {
         // A given snmp_host wins over the host of the uri, which would have been "h".
         EXPECT_EQ(c.printers[0].snmpHost, "10.9.9.9");
         EXPECT_EQ(c.printers[0].community, "c");
         EXPECT_EQ(c.printers[0].formats, std::vector<std::string>{"image/pwg-raster"});
       }},
      {"release_access mode trimmed and lower case",
       R"({"printers":[{"id":"a","uri":"ipp://h/","release_access":{"mode":" Groups "}},)"
       R"({"id":"b","uri":"ipp://h/","release_access":{}}]})",
       "",
       [](const Config& c) {
         // This mode is forgiving about blanks and capitals. The mode of a queue is not: "Hold" is
         // refused further down.
         EXPECT_EQ(c.printers[0].releaseAccess->mode, "groups");
         EXPECT_EQ(c.printers[1].releaseAccess->mode, "all");
       }},
      {"release_access mode unknown", R"({"printers":[{"id":"p1","uri":"ipp://h/","release_access":{"mode":"some"}}]})",
       "printer p1: release_access mode must be all or groups"},
      {"alternate unknown", "{\"printers\":[{\"id\":\"p1\",\"uri\":\"ipp://h/\",\"alternates\":[\"p2\",\"p\\\"9\"]}," + p2 + "]}",
       "printer p1: alternate \"p\\\"9\" is not a printer"},
      {"every printer is checked before alternates",
       R"({"printers":[{"id":"p1","uri":"ipp://h/","alternates":["zz"]},{"id":"p2","uri":"lpd://h/"}]})",
       "printer p2: uri must be ipp://, ipps:// or socket://host:port"},

      // queues
      {"queue name trimmed, mode hold by default", "{\"printers\":[" + p1 + R"(],"queues":[{"name":"  Office \u00a0"}]})",
       "",
       [](const Config& c) {
         // The no-break space at the end is trimmed too, not just ASCII blanks.
         EXPECT_EQ(c.queues[0].name, "Office");
         EXPECT_EQ(c.queues[0].mode, "hold");
       }},
      {"queue without name", R"({"queues":[{"name":"a"},{"name":"  "}]})", "queue 2 needs a name without / ? #"},
      {"queue name with slash", R"({"queues":[{"name":"a/b"}]})", "queue 1 needs a name without / ? #"},
      {"queue name with question mark", R"({"queues":[{"name":"a?"}]})", "queue 1 needs a name without / ? #"},
      {"queue name with hash", R"({"queues":[{"name":"#a"}]})", "queue 1 needs a name without / ? #"},
      {"queue names differing in case", R"({"queues":[{"name":"Office"},{"name":" office"}]})",
       "queue \"office\" is listed twice"},
      {"queue names differing in non-ASCII case", R"({"queues":[{"name":"BÜRO"},{"name":"büro"}]})",
       "queue \"büro\" is listed twice"},
      {"queue mode with a capital", R"({"queues":[{"name":"Office","mode":"Hold"}]})",
       "queue Office: mode must be hold or direct"},
      {"direct queue without printer", R"({"queues":[{"name":"Now","mode":"direct"}]})",
       "queue Now: a direct queue needs a printer"},
      {"queue printer unknown", "{\"printers\":[" + p1 + R"(],"queues":[{"name":"Q","printer":"p9"}]})",
       "queue Q: printer \"p9\" not found"},
      {"direct queue with printer", "{\"printers\":[" + p1 + R"(],"queues":[{"name":"Q","mode":"direct","printer":"p1"}]})",
       "", [](const Config& c) { EXPECT_EQ(c.queues[0].mode, "direct"); }},

      // people
      {"alias is another person's user name", R"({"users":[{"username":"anna"},{"username":"ben","aliases":["ANNA"]}]})",
       "username \"ANNA\" belongs to two people"},
      {"alias is the person's own user name", R"({"users":[{"username":"anna","aliases":["SITE\\Anna"]}]})",
       "username \"SITE\\\\Anna\" belongs to two people"},
      {"two people share a user name", R"({"users":[{"username":"anna"},{"username":" Anna "}]})",
       "username \" Anna \" belongs to two people"},
      {"empty user name", R"({"users":[{"username":"anna"},{"username":"  "}]})", "a user has an empty username"},
      {"empty alias", R"({"users":[{"username":"anna","aliases":["DOMAIN\\"]}]})", "a user has an empty username"},
      {"distinct people", R"({"users":[{"username":"anna","aliases":["a.o"]},{"username":"ben"}]})", ""},
  };
  for (const auto& tc : cases) {
    // Adds the name of the case to any failure below, including those raised inside its check
    // function.
    SCOPED_TRACE(tc.what);
    auto c = normalised(tc.json);
    if (tc.err.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      if (tc.check) tc.check(*c);
    } else {
      ASSERT_FALSE(c);
      // The whole message is compared, so a change of wording in normalise needs the same change
      // in this table.
      EXPECT_EQ(c.error().message(), tc.err);
      EXPECT_TRUE(c.error().is(ErrorKind::Invalid));
    }
  }
}

// The hold period added to a time stays ahead of it, whatever a record that
// never went through normalise holds.
TEST(Normalise, HoldPeriodCannotOverflow) {
  struct Case {
    int hours;
    // Zero and negative hours fall back to 12, and anything above 87600 is cut down to it.
    // normalise refuses such large values with an error, but holdPeriod has no way to report one
    // and limits the number instead.
    int want;
  } cases[] = {{0, 12}, {-5, 12}, {1, 1}, {87600, 87600}, {99999999, 87600}, {std::numeric_limits<int>::max(), 87600}};
  // Read once, so that both sides of the comparison below start from the same moment.
  const Time t = now();
  for (const auto& tc : cases) {
    Config c;
    c.holdHours = tc.hours;
    EXPECT_EQ(c.holdPeriod(), std::chrono::hours(tc.want)) << tc.hours;
    // Counted in nanoseconds, 99999999 hours would be about 3.6e20, far beyond the 9.2e18 that a
    // signed 64-bit number holds. The limit of 87600 hours is about 3.2e17, which leaves room for
    // the current time.
    EXPECT_GT(t + c.holdPeriod(), t) << tc.hours;
  }
}

TEST(Normalise, IsIdempotent) {
  // Picks values that the first pass has to work on: a mode in capitals, a queue name with blanks
  // around it and a padded key.
  auto c = normalised(R"({"printers":[{"id":"p1","uri":"ipp://h/","release_access":{"mode":"GROUPS"}}],)"
                      R"("queues":[{"name":" Q "}],"hash_key":" )" +
                      kKey64 + R"( "})");
  ASSERT_TRUE(c) << c.error().message();
  // A copy, so that the result of the first pass remains for comparison.
  Config again = *c;
  ASSERT_TRUE(again.normalise());
  EXPECT_EQ(encodeConfig(again), encodeConfig(*c));
  // Needs a check of its own, since the encoded text carries the key as it was given and not the
  // decoded bytes.
  EXPECT_EQ(again.hashKey, c->hashKey);
}

TEST(Normalise, TLSListenAddress) {
  struct Case {
    std::string in;
    // nullopt means that there is no TLS address at all. Blank input gives the default, while "-",
    // "off", "none" and "false" switch TLS off, with capitals and surrounding blanks ignored.
    std::optional<std::string> want;
  } cases[] = {
      {"", ":8632"},      {"  ", ":8632"},         {"-", std::nullopt},
      {"OFF", std::nullopt}, {" none ", std::nullopt}, {"False", std::nullopt},
      {"127.0.0.1:9443", "127.0.0.1:9443"}, {"[::1]:8443", "[::1]:8443"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.tlsListen = tc.in;
    // The input is quoted so that the empty and the blank case can be told apart in a failure.
    EXPECT_EQ(c.tlsListenAddress(), tc.want) << quote(tc.in);
  }
}
