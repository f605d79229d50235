// The media-type table by file extension: /etc/mime.types (Debian's
// media-types package), read once, with a small built-in table for the
// common types when that file is missing. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tp {

// The media type of a file-name extension given with its dot (".pdf" ->
// "application/pdf"; letter case ignored); "" when the table has none.
std::string mediaTypeByExtension(std::string_view ext);

// The extensions (with their dots) the table gives for a media type
// (parameters and letter case ignored), in byte order: "image/jpeg" ->
// [".jfif", ".jpe", ".jpeg", ".jpg"]. Empty when none.
std::vector<std::string> extensionsByMediaType(std::string_view type);

// The extension of a file name: the text from its last "." to the end,
// looked for back to the last "/" or backslash; "" when there is none.
std::string_view fileExtension(std::string_view name);

}  // namespace tp
