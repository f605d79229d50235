// The scan rules: who may send, where recipients lead, which files a
// message carries, how they are named and saved.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/stop.h"
#include "scan/admission.h"
#include "scan/scan.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp {
namespace {

// The site the admission, look-up and recipient tests share. Several entries are there to be
// turned down or to need extra work: a domain and an e-mail address in mixed case, a person with
// no e-mail address, and one printer given by address beside one given by host name.
Config siteConfig() {
  Config c;
  c.scan.domain = "Scan.Example";
  c.scan.folders = {{"Accounts", "accounts", "/srv/accounts"}, {"Sales", "sales", "/srv/sales"}};
  // Of these three only "d1" can be reached as a recipient: TargetFor expects "unknown folder"
  // both for the destination with an empty id and for the one whose kind is "ftp".
  c.scan.destinations = {{"d1", "onedrive", "Team drive", "team", ""},
                         {"", "dropbox", "No id", "noid", ""},
                         {"d3", "ftp", "Not cloud", "ftp", ""}};
  UserCfg jane;
  jane.username = "jane";
  jane.name = "Jane Ann Doe";
  jane.email = "Jane.Doe@Mail.Example";
  jane.aliases = {"jdoe"};
  UserCfg bob;
  bob.username = "bob";  // no e-mail address
  c.users = {jane, bob};
  PrinterCfg p;
  p.id = "p1";
  p.snmpHost = "192.0.2.10";
  PrinterCfg q;
  q.id = "p2";
  q.snmpHost = "copier.example";
  c.printers = {p, q};
  return c;
}

TEST(ScanRules, Admission) {
  Config c = siteConfig();
  std::map<std::string, std::vector<std::string>> dns = {{"copier.example", {"192.0.2.20", "2001:db8::20"}}};
  // Keeps two answers apart: nullopt means the name has not been looked up, an empty list means it
  // was and has no address. It captures dns by reference, so the changes made to the map further
  // down take effect without building a new callback.
  KnownAddresses known = [&](const std::string& h) -> std::optional<std::vector<std::string>> {
    if (!dns.contains(h)) return std::nullopt;
    return dns[h];
  };
  struct Row {
    std::vector<std::string> allowed;
    std::string client;
    Admission want;
  } rows[] = {
      {{}, "192.0.2.10", Admission::Allowed},    // a printer's snmp_host
      {{}, "2001:db8::20", Admission::Allowed},  // an address its host name resolves to
      {{}, "192.0.2.99", Admission::Refused},
      {{"192.0.2.99"}, "192.0.2.99", Admission::Allowed},
      {{"192.0.2.99"}, "192.0.2.10", Admission::Refused},  // allowed_from replaces the printers
      {{"192.0.2.0/24"}, "192.0.2.1", Admission::Refused},  // no ranges
  };
  for (const auto& r : rows) {
    // Each row sets the whole list, so no row depends on the one before. The last row's range is
    // still in place after the loop and has to be cleared before the printers count again.
    c.scan.allowedFrom = r.allowed;
    EXPECT_EQ(scanAdmission(c, r.client, known), r.want) << r.client;
  }
  // Before a name has been looked up, a client that matches nothing else
  // is told to come back; one that matches another printer is let in.
  c.scan.allowedFrom.clear();
  // With the map empty, "copier.example" goes back to "not looked up", which is what turns the
  // answer for an unmatched client from Refused into NotKnownYet.
  dns.clear();
  EXPECT_EQ(scanAdmission(c, "192.0.2.99", known), Admission::NotKnownYet);
  // The client matches p1's literal address, so the missing answer for p2's name makes no
  // difference.
  EXPECT_EQ(scanAdmission(c, "192.0.2.10", known), Admission::Allowed);
  // An empty list is a final answer. The same client that was told NotKnownYet two checks earlier
  // is now Refused.
  dns["copier.example"] = {};  // looked up, no address
  EXPECT_EQ(scanAdmission(c, "192.0.2.99", known), Admission::Refused);
}

// The printers' names are looked up in the background and the answers
// kept: a failure other than "no such name" keeps the addresses known.
TEST(ScanRules, PrinterAddressesKeepTheirAnswers) {
  // The callback given to PrinterAddresses reads this pointer by reference, so assigning another
  // Config to c is how the test changes the configuration between passes.
  auto c = std::make_shared<Config>(siteConfig());
  // Each printer's snmpHost goes through the look-up, a literal address too, so both need an entry
  // here: at() throws for a host that has none.
  std::map<std::string, Result<std::vector<std::string>>> answers = {
      {"copier.example", std::vector<std::string>{"192.0.2.20"}},
      {"192.0.2.10", std::vector<std::string>{"192.0.2.10"}}};
  std::vector<std::string> asked;
  PrinterAddresses names([&] { return ConfigPtr(c); },
                         [&](const std::string& h, std::stop_token) {
                           asked.push_back(h);
                           return answers.at(h);
                         });
  // No pass has run yet, so the result is nullopt rather than an empty list.
  EXPECT_FALSE(names.known("copier.example"));
  names.lookUpDue({});
  EXPECT_EQ(names.known("copier.example"), (std::vector<std::string>{"192.0.2.20"}));
  // Two calls, one for each printer in siteConfig(). The count must stay at two after the second
  // pass, which shows that fresh answers are not asked for again.
  EXPECT_EQ(asked.size(), 2u);
  names.lookUpDue({});  // nothing is due yet
  EXPECT_EQ(asked.size(), 2u);

  // A printer added later is looked up at the next pass; a time-out leaves
  // it known with no address (refused, not "not known yet").
  auto c2 = std::make_shared<Config>(*c);
  PrinterCfg late;
  late.id = "p3";
  late.snmpHost = "slow.example";
  c2->printers.push_back(late);
  c = c2;
  // The answer must be in the map before the pass that asks for it, because the look-up callback
  // runs inside lookUpDue().
  answers.emplace("slow.example", Error("look-up of \"slow.example\" took longer than 2s", ErrorKind::Timeout));
  names.lookUpDue({});
  EXPECT_EQ(asked.back(), "slow.example");
  // An optional without a value never equals a vector, so this passes only if the name is known
  // and its list is empty. An EXPECT_FALSE on the result would test the opposite.
  EXPECT_EQ(names.known("slow.example"), std::vector<std::string>{});

  // A printer removed is forgotten.
  auto c3 = std::make_shared<Config>(*c);
  // Takes off p3, the printer pushed last, and leaves the two original ones.
  c3->printers.pop_back();
  c = c3;
  names.lookUpDue({});
  EXPECT_FALSE(names.known("slow.example"));
}

// The background look-ups end on the run's stop signal, not only when
// their owner stops them: a look-up under way sees the signal.
TEST(ScanRules, PrinterAddressesEndOnTheRunsStopSignal) {
  auto c = std::make_shared<Config>(siteConfig());
  // Atomic because the look-up sets them on another thread while the test polls them. They are
  // declared before names, so they are destroyed after it and outlive its background work.
  std::atomic<bool> asked{false}, sawStop{false};
  PrinterAddresses names([&] { return ConfigPtr(c); },
                         [&](const std::string&, std::stop_token st) -> Result<std::vector<std::string>> {
                           // Set before the wait begins, so the test can tell that a look-up is
                           // under way.
                           asked = true;
                           // A name server that never answers: only the signal ends it.
                           if (waitUntilStop(st, std::chrono::seconds(30))) sawStop = true;
                           return Error("look-up cancelled", ErrorKind::Cancelled);
                         });
  std::stop_source run;
  names.start(run.get_token());
  // The stop must arrive during a look-up. If it were requested earlier, the look-up might never
  // run and sawStop would stay false.
  ASSERT_TRUE(test::waitUntil([&] { return asked.load(); }, std::chrono::seconds(5)));
  run.request_stop();
  // Checked before names.stop(), so only the run's own signal can have ended the wait. The 5
  // seconds allowed are well below the look-up's 30, so a look-up that ignored the signal would
  // fail here rather than pass late.
  EXPECT_TRUE(test::waitUntil([&] { return sawStop.load(); }, std::chrono::seconds(5)));
  names.stop();
}

TEST(ScanRules, TargetFor) {
  Config c = siteConfig();
  struct Row {
    std::string address;
    std::string want;  // "folder:<name>", "cloud:<name>", "user:<username>" or the error
  } rows[] = {
      {"folder-Accounts@scan.example", "folder:Accounts"},
      {"Scans <FOLDER-sales@SCAN.EXAMPLE>", "folder:Sales"},
      {"<folder-team@scan.example>", "cloud:Team drive"},
      {"folder-noid@scan.example", "unknown folder"},
      {"folder-ftp@scan.example", "unknown folder"},
      {"folder-x@scan.example", "unknown folder"},
      {"jane@scan.example", "user:jane"},
      {"JDoe@scan.example", "user:jane"},
      {"bob@scan.example", "unknown person"},  // no e-mail address
      {"nobody@scan.example", "unknown person"},
      {"jane.doe@mail.example", "user:jane"},
      {"Jane <JANE.DOE@MAIL.EXAMPLE>", "user:jane"},
      {"jane@elsewhere.example", "unknown recipient"},
      {"jane", "unknown recipient"},
  };
  for (const auto& r : rows) {
    auto t = scanTargetFor(c, r.address);
    // Stays empty if the target has none of the three pointers set; no row expects an empty
    // string, so such a result fails.
    std::string got;
    if (!t) {
      got = t.error().message();
    } else if (t->folder) {
      got = "folder:" + t->folder->name;
    } else if (t->cloud) {
      got = "cloud:" + t->cloud->name;
    } else if (t->user) {
      got = "user:" + t->user->username;
    }
    EXPECT_EQ(got, r.want) << r.address;
  }
}

// Directories are cut off at either kind of slash, then characters unfit for a file name become
// "_". A colon is treated in two ways: in "C:doc.pdf" the drive prefix is removed, while in
// "..\\..\\evil:name?.pdf" it is replaced, giving "evil_name_.pdf". Names with nothing usable left
// become "scan", and the 300-letter name comes out at 251 + 4 = 255 bytes.
TEST(ScanRules, SafeName) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"Scan 001.pdf", "Scan 001.pdf"},
      {"..\\..\\evil:name?.pdf", "evil_name_.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\doc.pdf", "doc.pdf"},
      {"C:doc.pdf", "doc.pdf"},
      {"dir/", "dir"},
      {"a<b>c\"d|e*f", "a_b_c_d_e_f"},
      {"tab\there\x01", "tab_here_"},
      {".", "scan"},
      {"..", "scan"},
      {"", "scan"},
      {"Größe.pdf", "Größe.pdf"},
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
  };
  for (const auto& r : rows) EXPECT_EQ(safeName(r.in), r.want) << r.in;
}

// A name too long for the file system is cut to 255 bytes: its extension
// kept, the cut never inside a UTF-8 character.
TEST(ScanRules, ShortenName) {
  const std::string e = "\xc3\xa9";          // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";  // €, 3 bytes
  // The limit covers stem and extension together. For "a" + é + é + ".pdf" with a limit of 8, the
  // extension takes 4 bytes and leaves 4 for the stem; "a" + é uses 3 and the second é would need
  // 5, so the result is 7 bytes long, one under the limit.
  struct Row {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } rows[] = {
      {"fits", "Scan 001.pdf", 12, "Scan 001.pdf"},
      {"ASCII", "abcdefgh.pdf", 10, "abcdef.pdf"},
      {"two-byte character across the cut", "a" + e + e + ".pdf", 8, "a" + e + ".pdf"},
      {"three-byte character across the cut", "ab" + euro + ".pdf", 8, "ab.pdf"},
      {"cut right after a character", "a" + euro + "b.pdf", 8, "a" + euro + ".pdf"},
      {"multi-byte extension kept", "abcdef." + e + e, 8, "abc." + e + e},
      {"no extension", "abcdefghij", 4, "abcd"},
      {"an extension too long to be one is cut like the rest", "a." + std::string(40, 'x'), 20,
       "a." + std::string(18, 'x')},
      {"300 characters", std::string(296, 'n') + ".pdf", 255, std::string(251, 'n') + ".pdf"},
      {"300 two-byte characters", [&] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += e;
         return s + ".tiff";
       }(), 255, [&] {
         std::string s;
         // The extension ".tiff" takes 5 of the 255 bytes, and the 250 left hold exactly 125
         // two-byte characters.
         for (int i = 0; i < 125; ++i) s += e;
         return s + ".tiff";
       }()},
  };
  for (const auto& r : rows) {
    std::string got = shortenName(r.in, r.max);
    EXPECT_EQ(got, r.want) << r.name;
    // Checks the limit apart from the expected text, so a row whose expected value is itself too
    // long fails as well.
    EXPECT_LE(got.size(), r.max) << r.name;
  }
}

// A multipart message in the copier's manner.
std::string message(const std::string& body, const std::string& type = "multipart/mixed; boundary=\"B1\"") {
  // The body has to bring its own "--B1" delimiter lines, as only the headers are made here. A
  // different type must name the boundary its body uses.
  return "From: copier@example.test\r\nTo: folder-accounts@scan.example\r\nSubject: Scan\r\nMIME-Version: 1.0\r\n"
         "Content-Type: " + type + "\r\n\r\n" + body;
}

TEST(ScanRules, Attachments) {
  // Holds control bytes and 0xff, so the decoded data must match byte for byte. The base64 text in
  // the first row is broken up by a line end, spaces and a tab, which the decoder has to skip.
  const std::string pdf = "%PDF-1.4\n\x01\x02\xff binary\n%%EOF\n";
  // Some rows turn on small details. The line end before a delimiter is not part of the data, so
  // the unnamed PDF is just "P". In quoted-printable, "a=3Db=" followed by a line end and "c"
  // gives "a=bc": =3D is "=", and a trailing "=" joins the lines. In the error text, parts count
  // from 1 and bytes from 0, so "JVBE!!!!" fails at byte 4.
  struct Row {
    const char* name;
    std::string msg;
    std::vector<std::pair<std::string, std::string>> want;  // name, data
    std::string error;
  } rows[] = {
      {"text body and a named PDF",
       message("--B1\r\nContent-Type: text/plain\r\n\r\nYour scan.\r\n--B1\r\nContent-Type: application/pdf\r\n"
               "Content-Disposition: attachment; filename=\"Scan 001.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
               "JVBERi0xLjQK\r\n AQL/ IGJp\tbmFyeQolJUVPRgo=\r\n--B1--\r\n"),
       {{"Scan 001.pdf", pdf}},
       ""},
      {"unnamed PDF and JPEG take their media type's extension",
       message("--B1\r\nContent-Type: application/pdf\r\n\r\nP\r\n--B1\r\nContent-Type: image/jpeg\r\n\r\nJ\r\n--B1--\r\n"),
       {{"scan.pdf", "P"}, {"scan.jfif", "J"}},
       ""},
      {"nested multipart inside alternative, quoted-printable, RFC 2231 name",
       message("--B1\r\nContent-Type: multipart/mixed; boundary=B2\r\n\r\n--B2\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
               "--B2\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n"
               "Content-Disposition: attachment; filename*=UTF-8''R%C3%A9sum%C3%A9.txt\r\n\r\na=3Db=\r\nc\r\n--B2--\r\n"
               "--B1--\r\n",
               "multipart/alternative; boundary=B1"),
       {{"Résumé.txt", "a=bc"}},
       ""},
      {"a named text part is a file too",
       message("--B1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nn\r\n--B1--\r\n"),
       {{"notes.txt", "n"}},
       ""},
      {"plain text message", "From: a@b\r\nSubject: x\r\n\r\nhello\r\n", {}, "not a multipart message"},
      {"a base64 part that is not base64 ends the walk",
       message("--B1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--B1\r\nContent-Type: application/pdf\r\n"
               "Content-Disposition: attachment; filename=b.pdf\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
               "JVBE!!!!@@@@####\r\n--B1--\r\n"),
       {},
       "part 2: invalid base64 data at byte 4"},
  };
  for (const auto& r : rows) {
    auto files = scanAttachments(r.msg);
    // Error rows compare only the message. In the bad base64 row the first part is valid, yet the
    // whole call fails and no file is handed back.
    if (!r.error.empty()) {
      ASSERT_FALSE(files.ok()) << r.name;
      EXPECT_EQ(files.error().message(), r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(files.ok()) << r.name << ": " << files.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs so that names, data and order are compared in one step.
    for (const auto& f : *files) got.emplace_back(f.name, f.data);
    EXPECT_EQ(got, r.want) << r.name;
  }
}

// Directory iteration has no fixed order, so the names are sorted by byte. That puts "Scan 001
// (2).pdf" before "Scan 001.pdf", since a space sorts before a dot, and the expected lists below
// follow this order.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanRules, SaveNumbersTakenNamesAndNeverOverwrites) {
  test::TempDir tmp("scan");
  std::string folder = tmp.file("a/b");
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 5 March 2024, 14:07. The -1
  // in tm_isdst lets mktime work out daylight saving. As mktime reads local time, the expected
  // "2024-03-05 14-07" prefix holds in whatever time zone the test runs.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  std::vector<ScanFile> files = {{"Scan 001.pdf", "one"}, {"..\\x:y", "two"}, {"noext", "three"}};
  ASSERT_TRUE(saveScans(folder, files, t).ok());
  // Same name and same minute but different data, so the later check on the first file's content
  // would show an overwrite.
  files[0].data = "again";
  ASSERT_TRUE(saveScans(folder, {files[0]}, t).ok());
  ASSERT_TRUE(saveScans(folder, {files[0]}, t).ok());
  EXPECT_EQ(listDir(folder),
            (std::vector<std::string>{"2024-03-05 14-07 Scan 001 (2).pdf", "2024-03-05 14-07 Scan 001 (3).pdf",
                                      "2024-03-05 14-07 Scan 001.pdf", "2024-03-05 14-07 noext",
                                      "2024-03-05 14-07 x_y"}));
  EXPECT_EQ(test::readFileOrEmpty(folder + "/2024-03-05 14-07 Scan 001.pdf"), "one");

  // A name of 300 characters is saved, and numbered, within 255 bytes.
  std::string folder2 = tmp.file("long");
  // The prefix "2024-03-05 14-07 " takes 17 bytes and ".pdf" 4, which leaves 234 for the stem. The
  // second copy also needs 4 for " (2)", so its stem shrinks to 230; both names are exactly 255
  // bytes.
  ScanFile longName{std::string(300, 'L') + ".pdf", "long"};
  ASSERT_TRUE(saveScans(folder2, {longName}, t).ok());
  ASSERT_TRUE(saveScans(folder2, {longName}, t).ok());
  EXPECT_EQ(listDir(folder2), (std::vector<std::string>{"2024-03-05 14-07 " + std::string(230, 'L') + " (2).pdf",
                                                        "2024-03-05 14-07 " + std::string(234, 'L') + ".pdf"}));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A file that cannot be written whole leaves nothing behind: the copier is
// told to send again, and a partial file would be a corrupt duplicate.
TEST(ScanRules, SaveRemovesAPartialFile) {
  test::TempDir tmp("scan");
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write fails with an error instead, and that is the failure saveScans has
  // to handle.
  auto oldSig = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again afterwards. 4096 bytes are enough
  // for "small.pdf" but not for the 10000 of "big.pdf".
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = saveScans(tmp.path(), {{"small.pdf", "ok"}, {"big.pdf", std::string(10000, 'x')}, {"c.pdf", "c"}}, 0);
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // first assertion that could leave the test early.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("big.pdf"), std::string::npos) << st.error().message();
  auto left = listDir(tmp.path());
  // What was saved before the failure stays: "small.pdf" is there, while neither the partial
  // "big.pdf" nor "c.pdf" after it is.
  ASSERT_EQ(left.size(), 1u);
  // Searches for the name because the file also carries a time prefix, and what time 0 reads as
  // depends on the local time zone.
  EXPECT_NE(left[0].find("small.pdf"), std::string::npos);
}

}  // namespace
}  // namespace tp
