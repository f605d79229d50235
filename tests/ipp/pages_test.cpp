#include "ipp/pages.h"

#include <gtest/gtest.h>

#include "raster_fixture.h"
#include "support/pdf.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tp;
using namespace tp::test;

namespace {

// Runs a tool that makes a fixture; fails the test when it does not work.
void run(std::vector<std::string> argv) {
  auto rc = runCommand({.argv = argv, .env = {}, .outputFile = ""}, std::chrono::seconds(60));
  ASSERT_TRUE(rc.ok()) << argv[0] << ": " << rc.error().message();
  ASSERT_EQ(*rc, 0) << argv[0] << " failed";
}

}  // namespace

// The byte scan on its own, as the fallback counts a PDF qpdf cannot open.
TEST(ScanPdfPages, ByteRules) {
  struct Case {
    std::string data;
    int pages;
  } cases[] = {
      {"/Type /Pages /Type/Page /Type\n/Page", 2},
      {"/Type\r\n\t /Page>>", 1},
      {"/Type/Pages", 0},
      {"/Type          /Page", 0},   // the page name lies beyond the 12 bytes looked at
      {"/Type       /Page", 1},      // ends exactly at the twelfth byte
      {"/Type        /Page", 0},     // one space more
      {"/Type/Pag", 0},              // cut short at the end of the data
      {"/Type/Page/Type/Page", 2},   // the search goes on right after "/Type"
      {"/Typ/Page", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scanPdfPages(c.data), c.pages) << c.data;
}

TEST(CountPages, PDF) {
  if (std::string m = missingProgram({"qpdf"}); !m.empty()) GTEST_SKIP() << m << " is not installed";
  TempDir dir("pages");
  writeFile(dir.file("plain.pdf"), makePdf(3));
  // Page objects inside compressed object streams, as current office
  // software and browsers write them: the byte scan finds none.
  run({"qpdf", dir.file("plain.pdf"), "--object-streams=generate", dir.file("packed.pdf")});
  run({"qpdf", "--empty", "--pages", dir.file("plain.pdf"), dir.file("plain.pdf"), "--",
       "--object-streams=generate", dir.file("six.pdf")});
  ASSERT_EQ(scanPdfPages(readFileOrEmpty(dir.file("packed.pdf"))), 0) << "fixture does not hide its pages";

  EXPECT_EQ(countPages(dir.file("plain.pdf"), "application/pdf"), 3);
  EXPECT_EQ(countPages(dir.file("packed.pdf"), "application/pdf"), 3);
  EXPECT_EQ(countPages(dir.file("six.pdf"), "application/pdf"), 6);

  // What qpdf cannot open is scanned.
  writeFile(dir.file("bytes.pdf"), "/Type /Pages /Type/Page /Type\n/Page");
  EXPECT_EQ(countPages(dir.file("bytes.pdf"), "application/pdf"), 2);
  writeFile(dir.file("empty.pdf"), "");
  EXPECT_EQ(countPages(dir.file("empty.pdf"), "application/pdf"), 0);
  EXPECT_EQ(countPages(dir.file("missing.pdf"), "application/pdf"), 0);

  // A PDF counts as one whatever the computer declared: a document sent as
  // application/octet-stream must not pass every page allowance.
  for (const char* declared : {"application/octet-stream", "application/PDF", "image/jpeg", "image/urf", ""}) {
    EXPECT_EQ(countPages(dir.file("packed.pdf"), declared), 3) << declared;
  }
  // Also behind the job header some drivers write before the PDF.
  writeFile(dir.file("wrapped.prn"), "\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PDF\r\n" + makePdf(4));
  EXPECT_EQ(countPages(dir.file("wrapped.prn"), "application/octet-stream"), 4);
  // Something else that is declared as PDF is still scanned as one.
  writeFile(dir.file("text.prn"), "plain text /Type /Page");
  EXPECT_EQ(countPages(dir.file("text.prn"), "application/octet-stream"), 0);
  EXPECT_EQ(countPages(dir.file("text.prn"), "application/pdf"), 1);
}

TEST(SniffDocument, FirstBytes) {
  struct Case {
    std::string head;
    DocumentKind kind;
  } cases[] = {
      {"%PDF-1.7\n", DocumentKind::Pdf},
      {std::string(1019, ' ') + "%PDF-1.4", DocumentKind::Pdf},
      {std::string(1023, ' ') + "%PDF-1.4", DocumentKind::Pdf},   // begins within the first 1024 bytes
      {std::string(1024, ' ') + "%PDF-1.4", DocumentKind::Other},
      {"%PDF", DocumentKind::Other},
      {"RaS2", DocumentKind::PwgRaster},
      {" RaS2", DocumentKind::Other},
      {"UNIRAST\0", DocumentKind::AppleRaster},
      {"UNIRAS", DocumentKind::Other},
      {"%!PS-Adobe-3.0", DocumentKind::Other},
      {"", DocumentKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffDocument(c.head), c.kind) << c.head.substr(0, 20);
}

// The scan streams the file in pieces: a "/Type /Page" cut by the edge of a
// piece, at every place, still counts once.
TEST(CountPages, ScanAcrossReadPieces) {
  TempDir dir("scan");
  constexpr size_t kPiece = 256 * 1024;
  const std::string page = "/Type /Page";
  const std::string pages = "/Type /Pages";
  for (size_t back = 0; back <= page.size() + 13; back++) {
    // Not a PDF qpdf can read, so the scan counts it.
    std::string data = "%PDF-1.4\n" + std::string(kPiece - 9 - back, 'x') + page + " " + pages + " " + page;
    writeFile(dir.file("doc.pdf"), data);
    EXPECT_EQ(countPages(dir.file("doc.pdf"), "application/pdf"), 2) << back;
  }
}

TEST(CountPages, RasterWrittenByHand) {
  TempDir dir("raster");
  RasterPage grey{.width = 300, .height = 40, .bitsPerPixel = 8};
  RasterPage rgb{.width = 129, .height = 15, .bitsPerPixel = 24};
  std::string pwg = pwgRaster(3, grey);
  std::string urf = urfRaster(4, rgb);
  struct Case {
    const char* what;
    std::string bytes;
    const char* format;
    int pages;
  } cases[] = {
      {"PWG raster, grey", pwg, "image/pwg-raster", 3},
      {"PWG raster, RGB", pwgRaster(2, rgb), "image/pwg-raster", 2},
      {"Apple raster, RGB", urf, "image/urf", 4},
      {"Apple raster, grey", urfRaster(1, grey), "image/urf", 1},
      {"PWG raster without pages", "RaS2", "image/pwg-raster", 0},
      {"PWG raster cut inside the last page's lines", pwg.substr(0, pwg.size() - 10), "image/pwg-raster", 3},
      {"PWG raster cut inside the last page header",
       pwg.substr(0, kPWGFileHeader + 2 * (kPWGPageHeader + rasterLines(grey).size()) + 100), "image/pwg-raster", 2},
      {"Apple raster followed by rubbish", urf + std::string(kURFPageHeader, '\0'), "image/urf", 4},
      // What the document is counts, not what was declared.
      {"PWG bytes sent as Apple raster", pwg, "image/urf", 3},
      {"Apple raster bytes sent as PWG raster", urf, "image/pwg-raster", 4},
      {"raster sent as another format", pwg, "application/octet-stream", 3},
      {"raster sent as PDF", urf, "application/pdf", 4},
      {"unknown bytes sent as raster", "JFIF", "image/urf", 0},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("doc");
    writeFile(path, c.bytes);
    EXPECT_EQ(countPages(path, c.format), c.pages) << c.what;
  }
}

// The same from a real converter, when ghostscript is installed.
TEST(CountPages, RasterFromGhostscript) {
  if (std::string m = missingProgram({"gs"}); !m.empty()) GTEST_SKIP() << m << " is not installed";
  TempDir dir("gs");
  writeFile(dir.file("in.pdf"), makePdf(3));
  run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pwgraster", "-r50", "-sOutputFile=" + dir.file("out.pwg"),
       dir.file("in.pdf")});
  run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=urf", "-r50", "-sOutputFile=" + dir.file("out.urf"),
       dir.file("in.pdf")});
  EXPECT_EQ(countPages(dir.file("out.pwg"), "image/pwg-raster"), 3);
  EXPECT_EQ(countPages(dir.file("out.urf"), "image/urf"), 3);
}
