// PNG writing through libpng (private to the preview unit).
#pragma once

#include <string>

#include "base/result.h"
#include "ipp/raster.h"

namespace tp {

// The picture as a PNG file (8-bit RGB, not interlaced). Fails with
// libpng's message on a picture whose size does not match its pixels or
// on libpng's own errors.
Result<std::string> encodePng(const RgbImage& img);

}  // namespace tp
