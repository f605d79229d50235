/*
 * Checks how names are normalised and how a configuration answers look-ups: who a user is, where
 * they may release, which formats a queue offers and whether a printer allows phone release. Most
 * tests run a table of cases against a Config built in memory by people() and printer(). Those
 * configurations are never passed through normalise(), so the look-ups themselves have to cope
 * with stray spaces and mixed case. The last test takes the full road instead: parse, normalise,
 * query and encode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/names.h"

using namespace tp;

namespace {

using Strings = std::vector<std::string>;

// The stray spaces, capitals and domain prefix matter: the cases below spell the same names
// differently, so a match needs both sides folded. Ben and Jörg have no department or groups, and
// Jörg has no e-mail either.
Config people() {
  Config c;
  UserCfg anna;
  anna.username = "anna";
  anna.email = "Anna.Berg@Harbour.Example";
  anna.aliases = {"a.berg", "anna@partner.example"};
  anna.department = " Finance ";
  anna.groups = {"Staff", " Print Admins"};
  UserCfg ben;
  ben.username = "SITE\\Ben";
  ben.email = "ben@other.example";
  UserCfg jorg;
  jorg.username = "Jörg";
  c.users = {anna, ben, jorg};
  return c;
}

// Leaving station out is not the same as passing false: an unset value counts as a release
// station, as PrinterByIDIsExact shows.
PrinterCfg printer(const std::string& id, Strings formats, std::optional<bool> station = std::nullopt) {
  PrinterCfg p;
  p.id = id;
  p.uri = "ipp://" + id + "/";
  p.formats = std::move(formats);
  p.releaseStation = station;
  return p;
}

}  // namespace

// The prefix ends at the last backslash, so "a\b\Anna" gives "anna", and spaces after it go as
// well. A name that is only a prefix becomes empty. Letters outside ASCII are folded too, while a
// byte that is not valid UTF-8 is kept as it is.
TEST(Names, NormUserTrimLowerCaseAndDomainPrefix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"anna", "anna"},
      {"  Anna\t", "anna"},
      {"DOMAIN\\Anna", "anna"},
      {"a\\b\\Anna", "anna"},
      {"DOMAIN\\ Anna ", "anna"},
      {"DOMAIN\\", ""},
      {"\u00a0JÖRG\u3000", "jörg"},
      {"ЖЕНЯ", "женя"},
      {"Anna@Harbour.Example", "anna@harbour.example"},
      {"", ""},
      {"bad\xff", "bad\xff"},
  };
  for (const auto& tc : cases) EXPECT_EQ(normUser(tc.in), tc.want) << tc.in;
  // Simple mapping turns one character into one character, so "ß" cannot match the two letters
  // "SS".
  EXPECT_TRUE(equalFold("Straße", "STRASSE") == false);  // simple case mapping only
  EXPECT_TRUE(equalFold("Ärger", "äRGER"));
  EXPECT_EQ(trimText("\u2003 x y \u00a0"), "x y");
}

TEST(Lookup, UserByName) {
  const Config c = people();
  struct Case {
    std::string name;
    const char* want;  // the user name found, nullptr for nobody
  } cases[] = {
      {"anna", "anna"},
      {"DOMAIN\\Anna", "anna"},
      {" A.BERG ", "anna"},
      {"ben", "SITE\\Ben"},
      {"jörg", "Jörg"},
      {"anna@harbour.example", "anna"},    // e-mail's domain
      {"ANNA@partner.example", "anna"},    // an alias is spelled whole
      {"anna@x@harbour.example", nullptr},  // local part is "anna@x"
      {"anna@other.example", nullptr},     // ben's domain, not anna's
      {"ben@other.example", "SITE\\Ben"},
      {"ben@harbour.example", nullptr},
      {"@harbour.example", nullptr},
      {"nobody", nullptr},
      {"", nullptr},
      {"  ", nullptr},
  };
  for (const auto& tc : cases) {
    const UserCfg* u = c.userByName(tc.name);
    if (!tc.want) {
      EXPECT_EQ(u, nullptr) << tc.name;
    } else {
      ASSERT_NE(u, nullptr) << tc.name;
      EXPECT_EQ(u->username, tc.want) << tc.name;
    }
  }
}

TEST(Lookup, MayRelease) {
  Config c = people();
  PrinterCfg open = printer("open", {});
  PrinterCfg closed = printer("closed", {}, false);
  PrinterCfg station = printer("station", {}, true);
  PrinterCfg all = printer("all", {});
  // In mode "all" the lists are not consulted, so the department "Nobody" shuts no one out.
  all.releaseAccess = ReleaseAccess{"all", {"Nobody"}, {}};
  PrinterCfg byDept = printer("dept", {});
  byDept.releaseAccess = ReleaseAccess{"groups", {"finance  "}, {}};
  PrinterCfg byGroup = printer("group", {});
  byGroup.releaseAccess = ReleaseAccess{"groups", {}, {"print admins"}};
  PrinterCfg nobody = printer("nobody", {});
  // Mode "groups" with both lists empty admits nobody; it does not mean that there is no
  // restriction.
  nobody.releaseAccess = ReleaseAccess{"groups", {}, {}};
  PrinterCfg blanks = printer("blanks", {});
  // Blank entries must match no one. Ben's department is empty, so comparing it with the trimmed "
  // " would otherwise let him in.
  blanks.releaseAccess = ReleaseAccess{"groups", {" "}, {""}};
  PrinterCfg closedGroups = printer("closedGroups", {}, false);
  // Anna's department is on the list, yet she is refused: a printer that is no release station
  // stays closed whatever its access rule says.
  closedGroups.releaseAccess = ReleaseAccess{"groups", {"Finance"}, {}};

  struct Case {
    const PrinterCfg* p;
    std::string user;
    bool want;
  } cases[] = {
      {&open, "anyone", true},          {&station, "anyone", true},
      {&closed, "anna", false},         {&closedGroups, "anna", false},
      {&all, "stranger", true},         {&byDept, "DOMAIN\\Anna", true},
      {&byDept, "ben", false},          {&byDept, "stranger", false},
      {&byGroup, "a.berg", true},       {&byGroup, "ben", false},
      {&nobody, "anna", false},         {&blanks, "ben", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.mayRelease(tc.user, *tc.p), tc.want) << tc.p->id << " " << tc.user;

  // Someone known only from the directory is judged by what it says; a
  // configured person by the configuration, whatever the directory says.
  const DirectoryFacts finance{" FINANCE ", {}};
  const DirectoryFacts admins{"", {"Print Admins"}};
  // The same rule from the directory's side: a blank department or group there must not match the
  // blank entries of the printer.
  const DirectoryFacts blank{" ", {" "}};
  struct DirCase {
    const PrinterCfg* p;
    std::string user;
    const DirectoryFacts* facts;
    bool want;
  } dirCases[] = {
      {&byDept, "stranger", &finance, true},  {&byGroup, "stranger", &admins, true},
      {&byDept, "stranger", &admins, false},  {&blanks, "stranger", &blank, false},
      {&byDept, "ben", &finance, false},      {&closedGroups, "stranger", &finance, false},
      {&open, "stranger", &blank, true},
  };
  for (const auto& tc : dirCases)
    EXPECT_EQ(c.mayRelease(tc.user, *tc.p, tc.facts), tc.want) << tc.p->id << " " << tc.user;
}

TEST(Lookup, FormatsFor) {
  const std::string pdf = "application/pdf", pwg = "image/pwg-raster", ps = "application/postscript";
  Config two;
  // The third printer is no release station, so a queue without a printer ignores it. Stations a
  // and b share only PDF; if the third one counted, nothing would be common to all.
  two.printers = {printer("a", {pwg, pdf}), printer("b", {pdf}), printer("off", {ps}, false)};
  Config noStations;
  // The only printer lists PWG raster but is no station, so the expected PDF is a fallback and not
  // taken from any printer's list.
  noStations.printers = {printer("off", {pwg}, false)};
  Config doubled;
  // There are two stations, and the first lists PDF twice. Counting listings would give 2 for PDF,
  // the same as the number of stations, although the second lacks it.
  doubled.printers = {printer("a", {pdf, pdf, pwg}), printer("b", {pwg})};

  // The last two values are the printer's id and the family; an empty one means that it is not
  // set.
  QueueCfg hold{"Q", "hold", "", ""};
  QueueCfg onA{"Q", "hold", "a", ""};
  QueueCfg onOff{"Q", "direct", "off", ""};
  QueueCfg onMissing{"Q", "hold", "zz", ""};
  QueueCfg family{"Q", "hold", "a", "vendor-a"};

  struct Case {
    const char* what;
    const Config* c;
    const QueueCfg* q;
    Strings want;
  } cases[] = {
      {"common formats of the release stations", &two, &hold, {pdf}},
      {"the queue's printer alone", &two, &onA, {pwg, pdf}},
      {"a named printer need not be a station", &two, &onOff, {ps}},
      {"named printer missing", &two, &onMissing, {pdf}},
      {"no release station", &noStations, &hold, {pdf}},
      {"a family passes documents through", &two, &family, {"application/octet-stream"}},
      // b lacks pdf: a's second listing of it must not stand in for b.
      {"a format listed twice counts once", &doubled, &hold, {pwg}},
      {"duplicates are offered once", &doubled, &onA, {pdf, pwg}},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.c->formatsFor(*tc.q), tc.want) << tc.what;
}

// Ids are compared with their case, unlike user names, and printers that are no release stations
// are found as well.
TEST(Lookup, PrinterByIDIsExact) {
  Config c;
  c.printers = {printer("p1", {}), printer("P2", {}, false)};
  ASSERT_NE(c.printerById("P2"), nullptr);
  EXPECT_FALSE(c.printerById("P2")->isReleaseStation());
  EXPECT_TRUE(c.printerById("p1")->isReleaseStation());
  EXPECT_EQ(c.printerById("p2"), nullptr);
  EXPECT_EQ(c.printerById(""), nullptr);
}

namespace tp {
namespace {

// Phone release needs a public URL, a printer that is a release station and no explicit false.
// Setting it to true does not make up for a missing URL.
TEST(Lookup, PhoneReleaseIsOnWherePublicUrlIsSetUnlessTurnedOff) {
  struct Row {
    const char* json;  // the printer's own members
    const char* publicURL;
    bool on;
  } rows[] = {
      {R"("id":"a","uri":"ipp://h/ipp/print")", "https://print.example.org", true},
      {R"("id":"a","uri":"ipp://h/ipp/print")", "", false},
      {R"("id":"a","uri":"ipp://h/ipp/print","phone_release":false)", "https://print.example.org", false},
      {R"("id":"a","uri":"ipp://h/ipp/print","phone_release":true)", "", false},
      {R"("id":"a","uri":"ipp://h/ipp/print","release_station":false)", "https://print.example.org", false},
  };
  for (const Row& r : rows) {
    // The row holds only the printer's members; the braces around them are added here.
    std::string json = std::string(R"({"public_url":")") + r.publicURL + R"(","printers":[{)" + r.json + "}]}";
    auto c = parseConfig(json, "t.json");
    ASSERT_TRUE(c) << json;
    // Runs before both the query and the encoding, so the check below also shows that normalising
    // does not write a default into an unset phone_release.
    ASSERT_TRUE(c->normalise());
    EXPECT_EQ(c->phoneRelease(c->printers[0]), r.on) << json;
    // Written back only when set.
    EXPECT_EQ(encodeConfig(c.value()).find("phone_release") != std::string::npos,
              std::string(r.json).find("phone_release") != std::string::npos)
        << json;
  }
}

}  // namespace
}  // namespace tp
