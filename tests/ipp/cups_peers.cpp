/*
 * Runs the CUPS command-line programs as child processes so that tests can print through a real
 * scheduler and check a service with ipptool. A private cupsd is given its own folders,
 * configuration and port, and later commands reach it by that port. The ipptool half first fills a
 * folder with adjusted test files and the documents they name, then runs one file at a time from
 * that folder and reads the outcomes back from a property list. Commands leave their output in log
 * files under the given folder, and the errors returned quote those logs or point to them.
 */
#include "cups_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <grp.h>

#include "base/files.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tp::test {

namespace {

namespace fs = std::filesystem;
constexpr milliseconds kCommandLimit(60000);

// Turns both a command that could not be run and a non-zero exit into an error, so callers need
// only one check. The output file is read back for the error's text.
Status runOk(const std::vector<std::string>& argv, const std::string& output) {
  auto rc = runCommand({.argv = argv, .env = {}, .outputFile = output}, kCommandLimit);
  if (!rc) return rc.error();
  if (*rc != 0) {
    // The command's own words say why; a log left in a temporary folder is gone by the time anyone looks.
    std::string said = readFileOrEmpty(output);
    // Only the tail is kept, since the reason for a failure is usually printed last: of 2500 bytes
    // the first 500 are dropped.
    if (said.size() > 2000) said = "..." + said.substr(said.size() - 2000);
    return Error(argv[0] + " exited with " + std::to_string(*rc) + ":\n" + said);
  }
  return {};
}

// Sets the owner to root and the group to lp. Where there is no lp group, or the change is
// refused, the path stays as it was and the start goes on.
void chownLp(const std::string& path) {
  if (group* g = ::getgrnam("lp")) (void)::chown(path.c_str(), 0, g->gr_gid);
}

// Undoes the five predefined XML entities. The ampersand has to come last: "&amp;lt;" must end as
// the text "&lt;", and decoding "&amp;" first would make a new entity that the next pass turns
// into "<".
std::string xmlText(std::string s) {
  for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
    // Each replacement is a single character, so going on from at + 1 steps just past it and a
    // decoded character is not looked at again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, strlen(from), to);
  }
  return s;
}

}  // namespace

// Folders and their modes come first, then the configuration, then up to three tries to bring the
// scheduler up. On an early error return the unique_ptr destroys the object, whose destructor
// stops the process.
Result<std::unique_ptr<PrivateCupsd>> PrivateCupsd::start(const std::string& dir) {
  for (const char* sub : {"etc/ppd", "spool/tmp", "log", "cache", "state", "run", "tmp"}) {
    if (auto st = makeDirs(dir + "/" + sub, 0755); !st) return st.error();
  }
  // cupsd runs filters as lp and checks its folders' owners and modes; the
  // way down to them must be open to lp.
  for (const char* sub : {"spool", "spool/tmp", "cache", "state", "tmp"}) chownLp(dir + "/" + sub);
  ::chmod((dir + "/spool").c_str(), 0710);
  ::chmod((dir + "/spool/tmp").c_str(), 01770);
  ::chmod((dir + "/tmp").c_str(), 01770);
  ::chmod((dir + "/cache").c_str(), 0770);
  ::chmod(dir.c_str(), 0755);
  ::chmod(fs::path(dir).parent_path().c_str(), 0755);

  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<PrivateCupsd> c(new PrivateCupsd());
  c->dir_ = dir;
  // Nothing in this file depends on the port, so it is written once, while cupsd.conf is written
  // again for each try.
  writeFile(dir + "/etc/cups-files.conf",
            "ServerRoot " + dir + "/etc\nRequestRoot " + dir + "/spool\nTempDir " + dir + "/tmp\nCacheDir " + dir +
                "/cache\nStateDir " + dir + "/state\nServerKeychain " + dir + "/etc/ssl\nAccessLog " + dir +
                "/log/access_log\nErrorLog " + dir + "/log/error_log\nPageLog " + dir +
                "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\nPeerCred off\nFileDevice No\n"
                "ConfigFilePerm 0644\nLogFilePerm 0644\n");
  // A port found free can be taken by another process before cupsd binds it, so each try picks a
  // new one.
  for (int attempt = 0; attempt < 3; attempt++) {
    auto port = freePort("127.0.0.1");
    if (!port) return port.error();
    c->port_ = *port;
    writeFile(dir + "/etc/cupsd.conf",
              "LogLevel debug\nMaxLogSize 0\nListen 127.0.0.1:" + std::to_string(c->port_) + "\nListen " + dir +
                  "/run/cups.sock\nBrowsing No\nBrowseLocalProtocols none\nDefaultAuthType None\nWebInterface No\n"
                  "DefaultEncryption Never\nServerAlias *\nPreserveJobHistory Yes\nPreserveJobFiles No\nMaxJobs 0\n"
                  "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    auto p = ChildProcess::spawn({.argv = {"cupsd", "-f", "-c", dir + "/etc/cupsd.conf", "-s", dir + "/etc/cups-files.conf"},
                                  .env = {},
                                  .outputFile = dir + "/log/stdout"});
    if (!p) return p.error();
    c->process_ = std::move(*p);
    // The wait also ends when cupsd exits, so a failed start does not use up the full 10 s. That
    // is why the process is checked once more below before the start counts as good.
    bool ready = waitUntil(
        [&] {
          // lpstat -r exits 0 whether or not it reached the scheduler: its
          // words say which.
          const std::string said = dir + "/log/lpstat-r";
          ::unlink(said.c_str());
          auto rc = runCommand({.argv = {"lpstat", "-h", c->server(), "-r"}, .env = {}, .outputFile = said},
                               milliseconds(5000));
          return (rc && *rc == 0 && readFileOrEmpty(said).find("scheduler is running") != std::string::npos) ||
                 !c->process_.running();
        },
        milliseconds(10000), milliseconds(100));
    if (ready && c->process_.running()) return c;
    // The next try uses the same folders and socket path, so this process must be gone first.
    c->process_.stop();
  }
  return Error("cupsd did not start; see " + dir + "/log");
}

// Success of lpadmin is not enough: the PPD file or a failure line in the error log decides,
// whichever is seen first.
Status PrivateCupsd::addDriverless(const std::string& queue, const std::string& uri) {
  if (auto st = runOk({"lpadmin", "-h", server(), "-p", queue, "-E", "-v", uri, "-m", "everywhere"},
                      dir_ + "/log/lpadmin.log");
      !st) {
    return st;
  }
  const std::string ppd = dir_ + "/etc/ppd/" + queue + ".ppd";
  const std::string failed = queue + ": PPD creation failed";
  std::string why;
  bool done = waitUntil(
      [&] {
        struct stat st {};
        // An empty file does not count, as cupsd may have created it without having written to it
        // yet.
        if (::stat(ppd.c_str(), &st) == 0 && st.st_size > 0) return true;
        std::string log = readFileOrEmpty(errorLog());
        if (size_t at = log.find(failed); at != std::string::npos) {
          // Takes the text up to the end of the line. If the newline is not written yet, the count
          // is still huge and substr stops at the end of the log.
          why = log.substr(at, log.find('\n', at) - at);
          return true;
        }
        return false;
      },
      milliseconds(20000), milliseconds(100));
  if (!done) return Error("cupsd made no PPD for " + queue + " within 20 s");
  // The wait ends with true for a failure as well, and only a filled reason tells the two apart.
  if (!why.empty()) return Error(why);
  return {};
}

// Returns once lp has handed the job over, so success does not mean that the job has been printed.
Status PrivateCupsd::print(const std::string& queue, const std::string& file, const std::string& title,
                           const std::string& user) {
  return runOk({"lp", "-h", server(), "-d", queue, "-t", title, "-U", user, file}, dir_ + "/log/lp.log");
}

// The steps build on each other: the copied test files are scanned for sample names, and the
// PostScript image must exist before ghostscript converts it. The folder itself has to exist
// already.
Result<IpptoolSuites> IpptoolSuites::prepare(const std::string& dir) {
  std::error_code ec;
  // If the folder cannot be opened, the iterator starts at its end and the loop is skipped; the
  // error code is reported after it.
  for (const auto& e : fs::directory_iterator("/usr/share/cups/ipptool", ec)) {
    if (e.path().extension() != ".test") continue;
    std::string text = readFileOrEmpty(e.path().string());
    // A held job never completes: ask once instead of 30 times 5 s.
    const std::string wait = "WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 30";
    for (size_t at = text.find(wait); at != std::string::npos; at = text.find(wait, at + 1)) {
      text.replace(at, wait.size(), "WITH-VALUE >6 REPEAT-NO-MATCH REPEAT-LIMIT 1");
    }
    writeFile(dir + "/" + e.path().filename().string(), text);
  }
  if (ec) return Error("read /usr/share/cups/ipptool: " + ec.message());
  // Nor the raster samples ipp-everywhere prints (only to a queue that
  // offers their resolution and type): empty stand-ins let it run to its
  // end.
  std::set<std::string> samples;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".test") continue;
    const std::string text = readFileOrEmpty(e.path().string());
    for (size_t at = text.find("pwg-raster-samples-"); at != std::string::npos;
         at = text.find("pwg-raster-samples-", at + 1)) {
      // A name ends at a space, a quote or a newline. The set keeps one entry for a sample named
      // by several tests.
      samples.insert(text.substr(at, text.find_first_of(" \"\n", at) - at));
    }
  }
  for (const auto& sample : samples) {
    // A sample's name can contain folders, which must exist before the stream can create the file.
    fs::create_directories(fs::path(dir + "/" + sample).parent_path());
    std::ofstream(dir + "/" + sample).flush();
  }
  writeFile(dir + "/document-a4.pdf", makePdf(2, "A4 test document"));
  writeFile(dir + "/document-letter.pdf", makePdf(2, "Letter test document"));
  writeFile(dir + "/testfile.pdf", makePdf(2, "Test file"));
  for (const char* n : {"a4", "letter"}) {
    writeFile(dir + "/document-" + n + ".ps",
              std::string("%!PS-Adobe-3.0\n/Helvetica findfont 24 scalefont setfont\n72 720 moveto (") + n +
                  " PostScript test) show showpage\n");
  }
  // The colour and grey JPEG documents come from ghostscript.
  writeFile(dir + "/img.ps", "%!PS\n1 0 0 setrgbcolor 0 0 moveto 16 0 lineto 16 16 lineto closepath fill showpage\n");
  // At 72 dpi one pixel is one point, so 16x16 pixels just hold the triangle drawn from 0 to 16.
  for (auto [device, file] : {std::pair{"jpeg", "color.jpg"}, {"jpeggray", "gray.jpg"}}) {
    if (auto st = runOk({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", std::string("-sDEVICE=") + device, "-r72",
                         "-g16x16", "-o", dir + "/" + file, dir + "/img.ps"},
                        dir + "/gs.log");
        !st) {
      return st.error();
    }
  }
  IpptoolSuites s;
  s.dir_ = dir;
  return s;
}

// Parses the property list line by line: a key line is remembered, and the line right after it is
// taken as its value.
Result<std::vector<std::pair<std::string, TestOutcome>>> IpptoolSuites::run(const std::string& file,
                                                                            const std::string& uri,
                                                                            const std::vector<std::string>& extra,
                                                                            milliseconds limit) const {
  const std::string plist = dir_ + "/" + file + ".plist";
  // -h: the HTTP answers' headers are checked too.
  std::vector<std::string> argv = {"ipptool", "-I", "-h", "-T", "10", "-f", dir_ + "/testfile.pdf", "-P", plist};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(uri);
  argv.push_back(dir_ + "/" + file);
  ::unlink(plist.c_str());
  // The exit code is not looked at, because ipptool also exits non-zero when a test fails, which
  // the outcomes report. Only a run that could not be carried out is an error here.
  auto rc = runCommand({.argv = argv, .env = {}, .outputFile = dir_ + "/" + file + ".log"}, limit);
  if (!rc) return rc.error();
  // The outcomes, from the property list ipptool writes: every test has
  // Name and Successful, skipped ones also Skipped.
  // After the last test of a file comes the file's own Successful, which
  // is not a test's.
  std::vector<std::pair<std::string, TestOutcome>> out;
  std::ifstream in(plist);
  std::string line, prevKey;
  // True while no test waits for its result. Starting with true keeps a Successful before the
  // first Name from reaching back() of an empty list.
  bool decided = true;
  while (std::getline(in, line)) {
    if (line.starts_with("<key>")) {
      // For "<key>Name</key>" the closing tag is at 9, so 9 - 5 = 4 characters are taken: "Name".
      prevKey = line.substr(5, line.find("</key>") - 5);
      continue;
    }
    if (prevKey == "Name" && line.starts_with("<string>")) {
      out.emplace_back(xmlText(line.substr(8, line.rfind("</string>") - 8)), TestOutcome::Pass);
      decided = false;
    } else if (prevKey == "Successful" && !decided) {
      out.back().second = line.starts_with("<true") ? TestOutcome::Pass : TestOutcome::Fail;
      decided = true;
    } else if (prevKey == "Skipped" && !out.empty() && line.starts_with("<true")) {
      // Does not depend on decided, so it can replace the outcome that Successful has already set.
      out.back().second = TestOutcome::Skip;
    }
    // A key holds for one line only; otherwise a later true or string inside a nested value would
    // be taken for it.
    prevKey.clear();
  }
  // Also covers a list that was not written at all, since the previous run's file was removed
  // before the start.
  if (out.empty()) return Error("ipptool reported no tests; see " + dir_ + "/" + file + ".log");
  return out;
}

}  // namespace tp::test
