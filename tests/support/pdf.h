// Small valid PDF documents for print tests.
#pragma once

#include <cstdint>
#include <string>

namespace tp::test {

// A PDF of `pages` pages (at least 1), each showing text, with a correct
// cross-reference table so that real PDF readers count its pages.
std::string makePdf(int pages, const std::string& text = "Tarnwey Print test page");

// Writes a PDF of `pages` empty pages (a flat page tree; a reader needs
// memory and time in proportion), padded after its end with line feeds to
// exactly padTo bytes when padTo is larger. A second or two for millions of
// pages: everything goes through one buffer. False when the file cannot be
// written or the pages do not fit in padTo.
bool writeManyPagesPdf(const std::string& path, int pages, int64_t padTo = 0);

// Hostile one-page PDFs, small files that a renderer cannot draw within a
// budget. Nested forms: each of `depth` forms draws the next one twice, so
// the page takes 2^depth drawings (minutes of processor time from 40). A
// long path: one compressed content stream of `points` line segments that
// a renderer keeps whole (gigabytes from 20 million, in a few hundred KB).
std::string makeNestedFormsPdf(int depth);
std::string makeLongPathPdf(int64_t points);

}  // namespace tp::test
