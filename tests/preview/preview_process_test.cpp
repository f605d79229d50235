// Previews through the real program: documents printed to a hold queue
// with ipptool, their pictures asked for over the panel API as their owner
// and as someone else, and hostile PDFs that must cost only their budget
// while the server keeps answering. One server for the whole program.
#include <png.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "../api/wire_client.h"
#include "../ipp/raster_fixture.h"
#include "auth/hashes.h"
#include "base/format.h"
#include "support/loopback.h"
#include "support/pdf.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace tp;
using namespace tp::test;

namespace {

// The configuration gets this key as hex text while the PIN hashes are made with its decoded
// bytes. Both forms have to come from the same constant, or the server computes other hashes than
// the configured ones and signIn gets no token.
constexpr const char* kHashKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Keeps only the last n bytes, so that a long server log does not bury the assertion message it is
// printed with.
std::string tail(const std::string& path, size_t n = 4000) {
  std::string all = readFileOrEmpty(path);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

// One grey byte per pixel, rows from the top without padding, so grey holds width * height values.
struct Picture {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> grey;
};

// The PNG read back with libpng; none when it is not one.
std::optional<Picture> readPng(const std::string& bytes) {
  // libpng wants the structure zeroed and its version set before the first call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // The begin call has filled in the file's own format. Overwriting it makes libpng convert to
  // 8-bit grey, and it has to happen before PNG_IMAGE_SIZE, which works out the buffer from the
  // format.
  img.format = PNG_FORMAT_GRAY;
  Picture p{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, p.grey.data(), 0, nullptr)) return std::nullopt;
  return p;
}

// The server and its spool are shared by the tests of the suite, so jobs printed in one test can
// still be in anna's list in the next. Tests therefore look for their own job ids and do not count
// on an empty list. The members are static because the suite set-up runs without a fixture object.
class PreviewSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir("preview");
    auto free = freePort("127.0.0.1");
    ASSERT_TRUE(free.ok());
    port = free.value();
    const std::string key = hexDecode(kHashKey).value();
    // The queue holds what is printed, so jobs stay in the list for the tests to ask about.
    // PostScript is among the printer's formats so that such a job is accepted although it has no
    // preview. The PINs hashed here, 1234 for anna and 5678 for bob, are the ones print and the
    // tests sign in with. Braces are doubled because fmt reads single ones as placeholders.
    writeFile(dir->file("c.json"),
              fmt::format(R"({{"site": "Preview test", "listen": "127.0.0.1:{}", "tls_listen": "off",
  "spool_dir": "{}", "hash_key": "{}", "logins": {{"card": false, "pin": true, "password": false}},
  "printers": [{{"id": "lobby", "name": "Lobby copier", "uri": "ipp://127.0.0.1:1/ipp/print",
    "formats": ["application/pdf", "image/pwg-raster", "image/urf", "application/postscript"]}}],
  "queues": [{{"name": "office", "mode": "hold"}}],
  "users": [{{"username": "anna", "pin_hash": "{}"}}, {{"username": "bob", "pin_hash": "{}"}}]}})",
                          port, dir->file("spool"), kHashKey, hmacHex(key, "pin", "1234"), hmacHex(key, "pin", "5678")));
    auto s = ChildProcess::spawn({{std::getenv("TP_BINARY"), "-config", dir->file("c.json")}, {}, dir->file("log")});
    ASSERT_TRUE(s.ok()) << s.error().message();
    server = new ChildProcess(std::move(s.value()));
    // A request made before the server listens comes back as a default reply, not as a failure,
    // which is what lets this poll every 100 ms for up to 20 s.
    ASSERT_TRUE(waitUntil([] { return get("/api/site").status == 200; }, 20s, 100ms)) << tail(dir->file("log"));
  }
  static void TearDownTestSuite() {
    // The server goes before the folder, which holds its configuration, spool and log.
    delete server;
    server = nullptr;
    delete dir;
    dir = nullptr;
  }
  void TearDown() override {
    // The log belongs to the whole suite, so its tail can include lines from an earlier test.
    if (HasFailure()) std::cerr << "server log:\n" << tail(dir->file("log")) << "\n";
  }

  // An exchange that fails gives a default WireReply, so a caller sees a wrong status and never an
  // empty result. Without a token no Authorization header is sent, which the 401 check relies on.
  // The 60 s limit leaves room for a renderer that uses up its 20 s.
  static WireReply get(const std::string& target, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    auto r = sendRaw(port, buildRequest("GET", target, port, h, ""), "127.0.0.1", 60s);
    return r ? *r : WireReply{};
  }
  static WireReply post(const std::string& target, const std::string& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    auto r = sendRaw(port, buildRequest("POST", target, port, h, body), "127.0.0.1", 20s);
    return r ? *r : WireReply{};
  }

  // Gives an empty string when the login is refused or the reply holds no token, so callers have
  // to check it. The PIN is put into the JSON unescaped and must be plain digits. The pattern
  // itself contains a bracket followed by a quote, which would end an ordinary raw string, hence
  // the "re" delimiter.
  static std::string signIn(const std::string& pin) {
    WireReply r = post("/api/login", R"({"method":"pin","secret":")" + pin + R"(","printer":"lobby"})");
    std::smatch m;
    if (r.status != 200 || !std::regex_search(r.body, m, std::regex(R"re("token":"([^"]+)")re"))) return "";
    return m[1];
  }

  // Prints the bytes as owner with ipptool; the job's id as the owner's
  // list shows it (0 when it is not there).
  static int64_t print(const std::string& owner, const std::string& name, const std::string& format,
                       const std::string& bytes) {
    // The name serves as file name, job name and search pattern, so each document of the suite
    // needs its own: the search below takes the first job that matches.
    const std::string file = dir->file(name);
    writeFile(file, bytes);
    auto rc = runCommand({{"ipptool", "-t", "-T", "20", "-d", "owner=" + owner, "-d", "jobname=" + name, "-d",
                           "format=" + format, "-f", file, fmt::format("ipp://127.0.0.1:{}/ipp/print/office", port),
                           std::string(TP_SOURCE_DIR) + "/tests/preview/print.test"},
                          {},
                          dir->file("ipptool.log")},
                         60s);
    // ADD_FAILURE records the failure and goes on; the ASSERT macros return without a value and
    // cannot be used in a function that returns an id.
    if (!rc.ok() || rc.value() != 0) {
      ADD_FAILURE() << "ipptool could not print " << name << ":\n" << tail(dir->file("ipptool.log"));
      return 0;
    }
    // An owner other than anna is signed in with bob's PIN.
    const std::string token = signIn(owner == "anna" ? "1234" : "5678");
    std::smatch m;
    const std::string jobs = get("/api/jobs", token).body;
    if (!std::regex_search(jobs, m, std::regex("\"id\":([0-9]+),\"name\":\"" + name + "\""))) return 0;
    return std::stoll(m[1]);
  }

  static std::string previewOf(int64_t id) { return fmt::format("/api/jobs/{}/preview", id); }
  // The id is padded to eight digits: job 12 is kept as docs/00000012.png in the spool.
  static std::string keptFile(int64_t id) { return fmt::format("{}/docs/{:08d}.png", dir->file("spool"), id); }

  static TempDir* dir;
  static ChildProcess* server;
  static int port;
};

TempDir* PreviewSite::dir = nullptr;
ChildProcess* PreviewSite::server = nullptr;
int PreviewSite::port = 0;

}  // namespace

TEST_F(PreviewSite, PdfAndRasterDocumentsShowTheirFirstPageToTheirOwnerOnly) {
  const int64_t pdf = print("anna", "Report.pdf", "application/pdf", makePdf(3, "Quarterly report"));
  const int64_t pwg = print("anna", "Scan.pwg", "image/pwg-raster", pwgRaster(2));
  const int64_t urf = print("anna", "Photo.urf", "image/urf", urfRaster(1, {.width = 40, .height = 30, .bitsPerPixel = 24}));
  const int64_t ps = print("anna", "Letter.ps", "application/postscript", "%!PS-Adobe-3.0\nshowpage\n");
  // print gives 0 for a job that is not in the list, and the requests below would then ask for job
  // 0.
  ASSERT_TRUE(pdf && pwg && urf && ps);
  const std::string anna = signIn("1234"), bob = signIn("5678");
  ASSERT_FALSE(anna.empty() || bob.empty());

  const std::string jobs = get("/api/jobs", anna).body;
  // The comma after the id keeps job 1 from matching job 12, and [^}]* keeps the search inside
  // that job's object. The closing brace in the pattern requires "preview" to be the object's last
  // field.
  for (int64_t id : {pdf, pwg, urf})
    EXPECT_TRUE(std::regex_search(jobs, std::regex(fmt::format(R"("id":{},[^}}]*"preview":true\}})", id)))) << jobs;
  EXPECT_TRUE(std::regex_search(jobs, std::regex(fmt::format(R"("id":{},[^}}]*"preview":false\}})", ps)))) << jobs;

  struct Case {
    const char* what;
    int64_t id;
    // For the PDF, A4 is 595 x 842 points, so at 400 pixels high the width is 595 * 400 / 842 =
    // 282.7, rounded to 283.
    unsigned width, height;
  } cases[] = {
      {"PDF: an A4 page, 400 pixels high", pdf, 283, 400},
      {"PWG raster: a small page keeps its size", pwg, 40, 30},
      {"Apple raster", urf, 40, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireReply r = get(previewOf(c.id), anna);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.header("Cache-Control"), "private");
    auto picture = readPng(r.body);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    // Something is drawn: the text of the PDF, the runs of the rasters.
    EXPECT_LT(*std::min_element(picture->grey.begin(), picture->grey.end()), 128);
    // Kept beside the document, sealed like it, and answered from there
    // the next time.
    const std::string kept = readFileOrEmpty(keptFile(c.id));
    EXPECT_TRUE(kept.starts_with("\x89SEALED\n")) << "not sealed";
    // The first 64 bytes of the picture must not occur in the kept file: a seal header in front of
    // a readable PNG would pass the check above but not this one.
    EXPECT_EQ(kept.find(r.body.substr(0, 64)), std::string::npos);
    EXPECT_EQ(get(previewOf(c.id), anna).body, r.body);
  }

  // Someone else's document is one that does not exist; a format without
  // previews has a code the screen acts on.
  WireReply others = get(previewOf(pdf), bob), missing = get(previewOf(99999999), bob);
  EXPECT_EQ(others.status, 404);
  EXPECT_EQ(others.body, missing.body);
  EXPECT_EQ(others.body, "{\"error\":\"not found\"}\n");
  WireReply postscript = get(previewOf(ps), anna);
  EXPECT_EQ(postscript.status, 404);
  EXPECT_EQ(postscript.body, "{\"error\":\"no preview\",\"code\":\"no_preview\"}\n");
  EXPECT_EQ(get(previewOf(pdf)).status, 401);
  EXPECT_EQ(get(fmt::format("/api/jobs/{}/previews", pdf), anna).status, 404);

  // The preview goes with its document.
  ASSERT_EQ(post("/api/cancel", fmt::format(R"({{"ids":[{}]}})", pdf), anna).status, 200);
  // Looked up on disk because the 404 below would also come if only the job were gone and its
  // picture left behind.
  EXPECT_FALSE(std::filesystem::exists(keptFile(pdf)));
  EXPECT_EQ(get(previewOf(pdf), anna).status, 404);
}

TEST_F(PreviewSite, HostilePdfsCostOnlyTheirBudgetAndStayPrintable) {
  // Minutes of processor time, and gigabytes of memory, to draw.
  const int64_t slow = print("anna", "Forms.pdf", "application/pdf", makeNestedFormsPdf(40));
  const int64_t big = print("anna", "Path.pdf", "application/pdf", makeLongPathPdf(20'000'000));
  ASSERT_TRUE(slow && big);
  const std::string anna = signIn("1234");
  // Measured after both documents were taken in, so that only growth during the drawing counts.
  const long before = procStatusKiB(server->pid(), "VmRSS");

  const auto start = std::chrono::steady_clock::now();
  // Each request blocks until its answer, so each gets a thread. Futures from std::async wait in
  // their destructors: if an ASSERT leaves the test early, it still waits for both requests, and
  // the token they refer to outlives them.
  auto askSlow = std::async(std::launch::async, [&] { return get(previewOf(slow), anna); });
  auto askBig = std::async(std::launch::async, [&] { return get(previewOf(big), anna); });
  // The server answers other requests all the while.
  int answered = 0;
  // Each round waits up to 200 ms for the slow preview and then asks for the site. More than five
  // answers therefore mean that the drawing took at least about 1.2 s, so the server was really
  // tested while busy.
  while (askSlow.wait_for(200ms) != std::future_status::ready) {
    WireReply site = get("/api/site");
    EXPECT_EQ(site.status, 200);
    answered++;
    ASSERT_LT(std::chrono::steady_clock::now() - start, 60s) << "the renderer was not stopped";
  }
  // Waiting for the second answer here puts both into the time below: 40 s allows two budgets of
  // 20 s one after the other.
  WireReply slowAnswer = askSlow.get(), bigAnswer = askBig.get();
  // Within the renderer's budget (20 s at most each), not minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  EXPECT_GT(answered, 5);
  for (const WireReply* r : {&slowAnswer, &bigAnswer}) {
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "{\"error\":\"no preview\",\"code\":\"no_preview\"}\n");
  }
  // The memory went to the renderer, not to the server.
  EXPECT_LT(procStatusKiB(server->pid(), "VmRSS") - before, 128 * 1024);
  // Asked again: remembered, not drawn again.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(get(previewOf(slow), anna).status, 404);
  // Five seconds is well under the 20 s budget, so a second full attempt at drawing would show.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  // The documents are still held, to be released as any other.
  const std::string jobs = get("/api/jobs", anna).body;
  for (int64_t id : {slow, big})
    EXPECT_TRUE(std::regex_search(jobs, std::regex(fmt::format(R"("id":{},[^}}]*"state":"held")", id)))) << jobs;
}
