// Counting the pages of a stored document, for page allowances and the job
// lists. Only the formats whose page count can be read from the file
// itself are counted; any other format counts 0.
#pragma once

#include <string>
#include <string_view>

namespace tp {

// The page count of the document at path (one copy):
//  - "application/pdf": the pages of the PDF's page tree (qpdf). Only when
//    qpdf cannot open the file or read its page tree, the first 64 MiB are
//    scanned for page objects ("/Type" then "/Page", not "/Pages"), which
//    finds nothing when the page objects sit in compressed object streams.
//  - "image/pwg-raster" and "image/urf": the complete page headers found
//    by walking the raster stream (a page cut short still counts).
//  - anything else: 0.
// A file that cannot be read counts 0. Blocks on disk reads (a 512 MiB
// raster is read through once); call it from a worker thread.
int countPages(const std::string& path, std::string_view format);

// The byte scan alone, on data in memory (exposed for tests).
int scanPdfPages(std::string_view data);

}  // namespace tp
