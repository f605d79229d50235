// The scan e-mail written for a person: its exact layout.
#include "scan/email.h"

#include <gtest/gtest.h>

namespace tp {
namespace {

// Pins the exact text of an outgoing scan e-mail, from its parts to the whole: base64 line
// wrapping, then header values, then a complete message with fixed time and boundary. The helpers
// are called directly with literal input and compared with literal output, so the tests share no
// state and can run in any order. A change of wording, header order or line ends shows up as a
// failed comparison.
TEST(ScanEmail, Base64Lines) {
  struct Row {
    // 57 bytes make exactly 76 base64 characters (57 / 3 * 4), one full line; the 58th starts a
    // padded group of 4 on the next. Empty input still gives one empty line.
    size_t bytes;
    std::vector<size_t> lines;  // the lengths of the lines, without CRLF
  } rows[] = {{0, {0}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}, {115, {76, 76, 4}}};
  for (const auto& r : rows) {
    std::string out;
    writeBase64Lines(out, std::string(r.bytes, 'x'));
    std::vector<size_t> got;
    for (size_t pos = 0; pos < out.size();) {
      size_t end = out.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      got.push_back(end - pos);
      pos = end + 2;
    }
    EXPECT_EQ(got, r.lines) << r.bytes;
  }
}

TEST(ScanEmail, Headers) {
  struct Row {
    std::string name, want;
  } rows[] = {
      {"Jane Ann Doe", "\"Jane Ann Doe\" <j@x.example>"},
      {"", "<j@x.example>"},
      {"O\"Brien \\ Co", "\"O\\\"Brien \\\\ Co\" <j@x.example>"},
      {"Jörg", "=?utf-8?q?J=C3=B6rg?= <j@x.example>"},
      {"Evil\r\nBcc: x@y", "=?utf-8?q?Evil=0D=0ABcc=3A_x=40y?= <j@x.example>"},
  };
  // A name with CR LF must come out encoded, or its "Bcc:" would become a header of its own.
  for (const auto& r : rows) EXPECT_EQ(formatAddress(r.name, "j@x.example"), r.want) << r.name;
  EXPECT_EQ(attachmentDisposition("scan.pdf"), "attachment; filename=scan.pdf");
  EXPECT_EQ(attachmentDisposition("Scan 001.pdf"), "attachment; filename=\"Scan 001.pdf\"");
  EXPECT_EQ(attachmentDisposition("Größe.pdf"), "attachment; filename*=utf-8''Gr%C3%B6%C3%9Fe.pdf");
}

TEST(ScanEmail, Message) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // With -1, mktime works out daylight saving itself; it also fills in the weekday that %a prints
  // below.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  UserCfg jane;
  jane.name = "  Jane Ann Doe";
  jane.email = "jane@mail.example";
  // The folder part of the first file name is dropped, and "PDF" encodes to UERG.
  std::string m = writeScanEmail("scans@site.example", {{"..\\Scan 001.pdf", "PDF"}, {"noext", ""}}, jane, t, "BND");
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  EXPECT_EQ(m, "From: Tarnwey Print <scans@site.example>\r\n"
               "To: \"  Jane Ann Doe\" <jane@mail.example>\r\n"
               "Subject: Your scan (5 Mar 14:07)\r\n"
               "Date: " + std::string(date) + "\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=BND\r\n\r\n"
               "--BND\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
               "Hello Jane,\r\n\r\nYour scan is attached.\r\n\r\nTarnwey Print\r\n"
               "\r\n--BND\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=\"Scan 001.pdf\"\r\n\r\nUERG\r\n"
               "\r\n--BND\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Disposition: attachment; filename=noext\r\n\r\n\r\n"
               "\r\n--BND--\r\n");
  jane.name = " ";
  // A blank name has no first word to greet.
  EXPECT_NE(writeScanEmail("s@x", {}, jane, t, "B").find("Hello there,\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tp
