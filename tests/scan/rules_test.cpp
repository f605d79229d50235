// The scan rules: who may send, where recipients lead, which files a
// message carries, how they are named and saved.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "scan/scan.h"
#include "support/temp_dir.h"

namespace tp {
namespace {

Config siteConfig() {
  Config c;
  c.scan.domain = "Scan.Example";
  c.scan.folders = {{"Accounts", "accounts", "/srv/accounts"}, {"Sales", "sales", "/srv/sales"}};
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

TEST(ScanRules, AllowedFrom) {
  Config c = siteConfig();
  std::map<std::string, std::vector<std::string>> dns = {{"copier.example", {"192.0.2.20", "2001:db8::20"}}};
  HostResolver resolve = [&](const std::string& h) { return dns[h]; };
  struct Row {
    std::vector<std::string> allowed;
    std::string client;
    bool want;
  } rows[] = {
      {{}, "192.0.2.10", true},            // a printer's snmp_host
      {{}, "2001:db8::20", true},          // an address its host name resolves to
      {{}, "192.0.2.99", false},
      {{"192.0.2.99"}, "192.0.2.99", true},
      {{"192.0.2.99"}, "192.0.2.10", false},  // allowed_from replaces the printers
      {{"192.0.2.0/24"}, "192.0.2.1", false},  // no ranges
  };
  for (const auto& r : rows) {
    c.scan.allowedFrom = r.allowed;
    EXPECT_EQ(scanAllowedFrom(c, r.client, resolve), r.want) << r.client;
  }
  // The system resolver: localhost is this computer.
  c.scan.allowedFrom.clear();
  c.printers[1].snmpHost = "localhost";
  EXPECT_TRUE(scanAllowedFrom(c, "127.0.0.1"));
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
  };
  for (const auto& r : rows) EXPECT_EQ(safeName(r.in), r.want) << r.in;
}

// A multipart message in the copier's manner.
std::string message(const std::string& body, const std::string& type = "multipart/mixed; boundary=\"B1\"") {
  return "From: copier@example.test\r\nTo: folder-accounts@scan.example\r\nSubject: Scan\r\nMIME-Version: 1.0\r\n"
         "Content-Type: " + type + "\r\n\r\n" + body;
}

TEST(ScanRules, Attachments) {
  const std::string pdf = "%PDF-1.4\n\x01\x02\xff binary\n%%EOF\n";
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
  };
  for (const auto& r : rows) {
    auto files = scanAttachments(r.msg);
    if (!r.error.empty()) {
      ASSERT_FALSE(files.ok()) << r.name;
      EXPECT_EQ(files.error().message(), r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(files.ok()) << r.name << ": " << files.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : *files) got.emplace_back(f.name, f.data);
    EXPECT_EQ(got, r.want) << r.name;
  }
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScanRules, SaveNumbersTakenNamesAndNeverOverwrites) {
  test::TempDir tmp("scan");
  std::string folder = tmp.file("a/b");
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
  files[0].data = "again";
  ASSERT_TRUE(saveScans(folder, {files[0]}, t).ok());
  ASSERT_TRUE(saveScans(folder, {files[0]}, t).ok());
  EXPECT_EQ(listDir(folder),
            (std::vector<std::string>{"2024-03-05 14-07 Scan 001 (2).pdf", "2024-03-05 14-07 Scan 001 (3).pdf",
                                      "2024-03-05 14-07 Scan 001.pdf", "2024-03-05 14-07 noext",
                                      "2024-03-05 14-07 x_y"}));
  EXPECT_EQ(test::readFileOrEmpty(folder + "/2024-03-05 14-07 Scan 001.pdf"), "one");
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A file that cannot be written whole leaves nothing behind: the copier is
// told to send again, and a partial file would be a corrupt duplicate.
TEST(ScanRules, SaveRemovesAPartialFile) {
  test::TempDir tmp("scan");
  struct rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = saveScans(tmp.path(), {{"small.pdf", "ok"}, {"big.pdf", std::string(10000, 'x')}, {"c.pdf", "c"}}, 0);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("big.pdf"), std::string::npos) << st.error().message();
  auto left = listDir(tmp.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("small.pdf"), std::string::npos);
}

}  // namespace
}  // namespace tp
