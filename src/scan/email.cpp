/*
 * Builds the e-mail that carries a scan to a person and hands it to the relay. deliverScan() runs
 * the SMTP dialogue in its fixed order, takes the files out of the copier's message and passes
 * them to writeScanEmail(), which writes headers, greeting and attachments into one string. The
 * helpers each encode one piece so that names and file bytes fit the mail syntax.
 */
#include "scan/email.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/media_types.h"
#include "base/random.h"

namespace tp {

namespace {

constexpr int kDefaultPort = 587;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool plainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  }
  return true;
}

// RFC 2047 Q-encoded words for a UTF-8 text, each at most 75 characters,
// never splitting a UTF-8 sequence.
std::string encodedWords(std::string_view s) {
  const std::string head = "=?utf-8?q?";
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += head + word + "?=";
    word.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; a stray continuation byte counts as one
    // byte, and the loop below stops at the end of a text cut short.
    if (c >= 0xf0) len = 4;
    else if (c >= 0xe0) len = 3;
    else if (c >= 0xc0) len = 2;
    std::string enc;
    for (size_t k = i; k < std::min(s.size(), i + len); ++k) {
      unsigned char b = static_cast<unsigned char>(s[k]);
      // Readers drop the space between two neighbouring encoded words, so a space of the text
      // itself has to travel inside a word, as an underscore.
      if (b == ' ') enc += '_';
      else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' ||
               b == '*' || b == '+' || b == '-' || b == '/')
        enc += static_cast<char>(b);
      else enc += fmt::format("={:02X}", b);
    }
    // The 10 characters of head and the closing 2 leave 63 for the text. An "é" takes 6 (=C3=A9),
    // so ten fit in a word and the eleventh starts a new one.
    if (head.size() + word.size() + enc.size() + 2 > 75) flush();
    word += enc;
    i += len;
  }
  flush();
  return out;
}

bool tokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string firstWord(const std::string& name) {
  size_t b = name.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "there";
  size_t e = name.find_first_of(" \t\r\n\f\v", b);
  return name.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

}  // namespace

void writeBase64Lines(std::string& out, std::string_view bytes) {
  std::string b = base64Encode(bytes);
  std::string_view rest = b;
  // Strictly greater, so that 57 bytes, which encode to exactly 76 characters, give one line with
  // no empty line after it; 58 bytes give lines of 76 and 4.
  while (rest.size() > 76) {
    out.append(rest.substr(0, 76));
    out += "\r\n";
    rest.remove_prefix(76);
  }
  out.append(rest);
  out += "\r\n";
}

std::string formatAddress(const std::string& name, const std::string& email) {
  if (name.empty()) return "<" + email + ">";
  // Control characters other than tab also take this way, so a line break in the name becomes
  // =0D=0A and cannot end the header line.
  if (!plainAscii(name)) return encodedWords(name) + " <" + email + ">";
  std::string q = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\" <" + email + ">";
}

std::string attachmentDisposition(const std::string& fileName) {
  bool ascii = true, token = !fileName.empty();
  for (unsigned char c : fileName) {
    if (c > 0x7e || c < 0x20) ascii = false;
    if (!tokenChar(c)) token = false;
  }
  // Three forms, by what the name holds: scan.pdf goes bare, "my scan.pdf" is quoted for its
  // space, and é.pdf becomes utf-8''%C3%A9.pdf. Control characters, tab included, take the percent
  // form too.
  if (!ascii) {
    std::string v;
    for (unsigned char c : fileName) {
      bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      v += attr ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return "attachment; filename*=utf-8''" + v;
  }
  if (token) return "attachment; filename=" + fileName;
  std::string q;
  for (char c : fileName) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return "attachment; filename=\"" + q + "\"";
}

std::string writeScanEmail(const std::string& from, const std::vector<ScanFile>& files, const UserCfg& person,
                           std::time_t t, const std::string& boundary) {
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is written apart and the parts are taken from the absolute value: an offset of -12600
  // seconds is -210 minutes and gives -0330.
  std::string zone = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  std::string out;
  out += fmt::format("From: Tarnwey Print <{}>\r\n", from);
  out += fmt::format("To: {}\r\n", formatAddress(person.name, person.email));
  out += fmt::format("Subject: Your scan ({} {} {:02}:{:02})\r\n", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
  out += fmt::format("Date: {}, {:02} {} {:04} {:02}:{:02}:{:02} {}\r\n", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
  out += "MIME-Version: 1.0\r\n";
  // The boundary is written without quotes, so the caller must pass one made of token characters
  // that does not turn up as a delimiter in the greeting.
  out += fmt::format("Content-Type: multipart/mixed; boundary={}\r\n\r\n", boundary);
  out += fmt::format("--{}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", boundary);
  out += fmt::format("Hello {},\r\n\r\nYour scan is attached.\r\n\r\nTarnwey Print\r\n", firstWord(person.name));
  for (const ScanFile& f : files) {
    std::string type = mediaTypeByExtension(fileExtension(f.name));
    if (type.empty()) type = "application/octet-stream";
    // The leading CRLF belongs to the delimiter in MIME, not to the part before it.
    out += fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Transfer-Encoding: base64\r\n", boundary, type);
    out += fmt::format("Content-Disposition: {}\r\n\r\n", attachmentDisposition(safeName(f.name)));
    writeBase64Lines(out, f.data);
  }
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

Status deliverScan(const std::optional<SMTPRelay>& relay, const std::string& message, const UserCfg& person,
                   const smtp::ClientOptions& opts) {
  if (!relay || relay->host.empty()) return Error("no email relay configured");
  const SMTPRelay& r = *relay;
  int port = r.port == 0 ? kDefaultPort : r.port;
  auto dialed = smtp::Client::dial(r.host, port, opts);
  if (!dialed) return dialed.error();
  smtp::Client& c = **dialed;  // closed on every way out
  if (auto st = c.hello(); !st) return st;
  // Comes before the log-in, so that with STARTTLS set the password is sent only after the switch
  // to TLS has succeeded.
  if (r.startTLS) {
    if (auto st = c.startTls(r.host); !st) return st;
  }
  if (!r.username.empty()) {
    if (auto st = c.authPlain(r.host, r.username, r.password); !st) return st;
  }
  if (auto st = c.mail(r.from); !st) return st;
  if (auto st = c.rcpt(person.email); !st) return st;
  if (auto st = c.data(); !st) return st;
  // Done only after the relay has accepted sender, recipient and DATA, so a refusal costs no
  // decoding. An error here returns before endOfData(), leaving the message unfinished.
  auto files = scanAttachments(message);
  if (!files) return files.error();
  std::string body = writeScanEmail(r.from, *files, person, std::time(nullptr), randomToken(30));
  if (auto st = c.writeData(body); !st) return st;
  if (auto st = c.endOfData(); !st) return st;
  return c.quit();
}

}  // namespace tp
