// Small-file rules: whole-file reads and the crash-safe replacement of a
// state file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

// Replaces path whole: writes bytes to path + ".tmp" (created or truncated
// with mode), sets the mode again explicitly, fsyncs the file, renames it
// over path and fsyncs the folder, so that a crash leaves the old or the new
// content, never a mixture or an empty file. The first failure is returned;
// a left-over ".tmp" file is not removed.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// Writes bytes to path, opened with O_WRONLY | O_CREAT | flags (O_TRUNC to
// replace, O_EXCL to refuse an existing file) and mode, sets the mode again
// explicitly (the umask may have narrowed it), fsyncs and closes it. The
// first failure is returned ("open|write|chmod|sync|close <path>: ...");
// the folder is not synced.
Status writeFileSynced(const std::string& path, std::string_view bytes, mode_t mode, int flags);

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
