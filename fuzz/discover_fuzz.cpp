// Arbitrary bytes as the answer of a printer to the search's
// Get-Printer-Attributes request: decoded as an IPP message and read for
// make and model, location, colour, two-sided printing and formats, then
// given to the maker table. Printers on the network are not trusted:
// nothing may crash or leak, and the limits on what is kept hold whatever
// the answer holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discover/makers.h"
#include "discover/search.h"
#include "ippcodec/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = tp::decodeIpp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  tp::IppInfo info = tp::parseIPPAttrs(msg->get());
  if (info.formats.size() > tp::kMaxFormats) std::abort();
  if (info.makeModel.size() > 200 * 4 || info.location.size() > 200 * 4) std::abort();
  (void)tp::makeOf({info.makeModel, info.location});
  if (tp::modelOf(info.makeModel).size() > 120 * 4) std::abort();
  return 0;
}
