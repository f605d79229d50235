// The release screen's files as the build embedded them (private to the
// panel unit; the generated panel_files.cpp defines the table).
#pragma once

#include <cstddef>

namespace tp::panel {

struct EmbeddedFile {
  const char* name;  // "index.html"
  const char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace tp::panel
