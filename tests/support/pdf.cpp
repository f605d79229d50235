/*
 * Builds PDF files for print tests, either as a byte string or streamed to disk. Three of the
 * makers fill a vector of object bodies and hand it to one assembler, which numbers the objects by
 * position and takes the cross-reference table from the offsets it records. References such as "5
 * 0 R" inside the bodies must therefore match the order of the pushes. The writer for many pages
 * emits the same layout itself, keeping just the offsets and a buffer of about 1 MiB in memory.
 */
#include "support/pdf.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace tp::test {

namespace {

// A PDF of the given objects (object i+1 is objs[i]; 1 is the catalog)
// with its cross-reference table.
std::string assemble(const std::vector<std::string>& objs) {
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); i++) {
    // Taken before the header is appended: an entry must point at the first digit of "N 0 obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The count includes the free entry 0, so five objects give "0 6".
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // A cross-reference entry is exactly 20 bytes (10+1+5+1+1 and the two-byte " \n"), as readers
    // find entry n by multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// /Length counts the data alone, not the line feed before endstream. The data may hold zero bytes.
std::string streamObject(const std::string& data, const std::string& dict = "") {
  return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace

std::string makeNestedFormsPdf(int depth) {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /X 5 0 R >> >> >>",
      streamObject("/X Do")};
  // Form i is object 5 + i and draws object 6 + i. With depth 3, object 5 draws 6 twice and 6
  // draws 7 twice, so the rectangle in 7 is painted 4 times. The page draws object 5, so depth
  // must be at least 1.
  for (int i = 0; i < depth; i++) {
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    if (i + 1 < depth)
      objs.push_back(streamObject("/X Do /X Do", form + " /Resources << /XObject << /X " + std::to_string(6 + i) + " 0 R >> >>"));
    else
      objs.push_back(streamObject("0 0 1 1 re f", form));
  }
  return assemble(objs);
}

std::string makeLongPathPdf(int64_t points) {
  std::string content = "0 0 m ";
  const std::string piece = "1 1 l 2 2 l ";
  z_stream z{};
  deflateInit(&z, 9);
  std::string packed;
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    // A full output buffer may mean that more is pending. Room left over means that deflate took
    // all the input, so the caller's string may go once feed returns.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      packed.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  std::string block;
  for (int i = 0; i < 10000; i++) block += piece;
  feed(content, Z_NO_FLUSH);
  // Each block holds 20000 segments, so points is rounded up: 50000 gives three blocks, 60000
  // segments.
  for (int64_t n = 0; n < points; n += 20000) feed(block, Z_NO_FLUSH);
  feed("f", Z_FINISH);
  deflateEnd(&z);
  return assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                   streamObject(packed, "/Filter /FlateDecode")});
}

std::string makePdf(int pages, const std::string& text) {
  if (pages < 1) pages = 1;
  std::vector<std::string> objs;  // object i+1
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font; page i is 4 + 2i and its content 5 + 2i.
  // Two pages give "4 0 R 6 0 R ".
  for (int i = 0; i < pages; i++) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; i++) {
    // The text enters a PDF literal string as it stands, so it needs balanced parentheses and no
    // backslash.
    std::string content = "BT /F1 24 Tf 72 720 Td (" + text + " " + std::to_string(i + 1) + ") Tj ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  return assemble(objs);
}

bool writeManyPagesPdf(const std::string& path, int pages, int64_t padTo) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) return false;
  std::string buf;
  int64_t pos = 0;
  bool ok = true;
  auto flush = [&] {
    // Once a write fails, ok stays false and later writes are skipped.
    ok = ok && std::fwrite(buf.data(), 1, buf.size(), f.get()) == buf.size();
    pos += static_cast<int64_t>(buf.size());
    buf.clear();
  };
  auto put = [&](std::string_view s) {
    buf.append(s);
    if (buf.size() > (1 << 20)) flush();
  };
  auto num = [&](int64_t n) {
    char d[24];
    auto r = std::to_chars(d, d + sizeof d, n);
    put(std::string_view(d, static_cast<size_t>(r.ptr - d)));
  };
  // The file position of the next byte: what was written plus what is still buffered.
  auto at = [&] { return pos + static_cast<int64_t>(buf.size()); };
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(pages) + 2);
  put("%PDF-1.4\n");
  offsets.push_back(at());
  put("1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n");
  offsets.push_back(at());
  put("2 0 obj<</Type/Pages/Count ");
  num(pages);
  put("/Kids[");
  for (int i = 0; i < pages; i++) {
    num(3 + i);
    put(" 0 R ");
  }
  put("]>>endobj\n");
  for (int i = 0; i < pages; i++) {
    offsets.push_back(at());
    num(3 + i);
    put(" 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n");
  }
  const int64_t xref = at();
  put("xref\n0 ");
  num(static_cast<int64_t>(offsets.size()) + 1);
  put("\n0000000000 65535 f \n");
  for (int64_t off : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(off));
    put(line);
  }
  put("trailer<</Size ");
  num(static_cast<int64_t>(offsets.size()) + 1);
  put("/Root 1 0 R>>\nstartxref\n");
  num(xref);
  put("\n%%EOF\n");
  // Full buffers may already be on disk here, so a false result can leave an incomplete file.
  if (padTo > 0 && at() > padTo) return false;
  if (padTo > at()) put(std::string(static_cast<size_t>(padTo - at()), '\n'));
  flush();
  // fflush brings out write errors that stdio still held back; the result of the closing fclose is
  // not seen.
  return ok && std::fflush(f.get()) == 0;
}

}  // namespace tp::test
