// Small-file rules: whole-file reads and the crash-safe replacement of a
// state file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace tp {

// A new, empty file beside `path` with a fresh random name (path + ".tmp-"
// and random letters), created with O_CREAT | O_EXCL | O_NOFOLLOW and given
// `mode` before anything is written, so that neither a link planted in the
// folder nor a readable leftover can matter. The caller writes, syncs and
// renames or links it into place, and removes it on failure.
struct TempFile {
  UniqueFd fd;
  std::string path;
};
Result<TempFile> createTempBeside(const std::string& path, mode_t mode);

// Replaces path whole: writes bytes to a fresh temporary file beside it
// (createTempBeside, mode from the start), fsyncs it, renames it over path
// and fsyncs the folder, so that a crash leaves the old or the new content,
// never a mixture or an empty file. The first failure is returned and the
// temporary file is removed.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Writes a new file only when none exists at path: the bytes go to a file
// of our own first (createTempBeside) and are linked into place, so two
// processes creating it at once agree on one content and nobody sees a
// half-written file. An existing file gives the link's error (errno
// EEXIST), which callers test to read the other's file instead.
Status createFileExclusive(const std::string& path, std::string_view bytes, mode_t mode);

// fsync of a folder, so that a rename or a new file in it is durable.
Status syncDir(const std::string& dir);

// The whole file; a missing file gives an error of kind NotFound whose text
// is "open <path>: no such file or directory".
Result<std::string> readFile(const std::string& path);

// Makes a folder and its missing parents with mode.
Status makeDirs(const std::string& path, mode_t mode);

// The folder part of a path ("." when there is none), and a join.
std::string dirName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace tp
