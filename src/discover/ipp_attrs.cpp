/*
 * Turns a printer's answer to an attributes request into an IppInfo. parseIPPAttrs walks the
 * attributes once and picks the ones it knows by name; the helpers check the type of a value
 * first, so one of an unexpected type reads as empty text and does not fail the whole answer. A
 * null answer gives a default IppInfo.
 */
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "discover/search.h"

namespace tp {

namespace {

bool isTextTag(ipp_tag_t t) {
  switch (t) {
    case IPP_TAG_TEXT:
    case IPP_TAG_NAME:
    case IPP_TAG_KEYWORD:
    case IPP_TAG_URI:
    case IPP_TAG_URISCHEME:
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
    case IPP_TAG_MIMETYPE:
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG:
    case IPP_TAG_STRING:
      return true;
    default:
      return false;
  }
}

// The text of value i; "" for values without one (integers, ranges, ...).
std::string_view textOf(ipp_attribute_t* a, int i) {
  ipp_tag_t t = ippGetValueTag(a);
  if (t == IPP_TAG_STRING) {
    // An octet string comes with a length and may hold NUL bytes, so the view is built from the
    // length.
    int len = 0;
    auto* p = static_cast<const char*>(ippGetOctetString(a, i, &len));
    return p && len > 0 ? std::string_view(p, size_t(len)) : std::string_view();
  }
  if (!isTextTag(t)) return {};
  const char* s = ippGetString(a, i, nullptr);
  return s ? std::string_view(s) : std::string_view();
}

// Out-of-band values (no-value, unknown, ...) are no value.
bool hasValue(ipp_attribute_t* a) {
  ipp_tag_t t = ippGetValueTag(a);
  return ippGetCount(a) > 0 && !(t >= IPP_TAG_UNSUPPORTED_VALUE && t <= IPP_TAG_NOTSETTABLE) &&
         t != IPP_TAG_DELETEATTR && t != IPP_TAG_ADMINDEFINE;
}

}  // namespace

IppInfo parseIPPAttrs(ipp_t* answer) {
  IppInfo info;
  if (!answer) return info;
  for (ipp_attribute_t* a = ippFirstAttribute(answer); a; a = ippNextAttribute(answer)) {
    const char* n = ippGetName(a);
    // Separators between groups have no name; attributes outside the printer group, such as the
    // answer's charset, do not describe the printer.
    if (!n || ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
    std::string_view name(n);
    const int count = ippGetCount(a);
    if (name == "color-supported") {
      if (count > 0 && ippGetValueTag(a) == IPP_TAG_BOOLEAN) info.colour = ippGetBoolean(a, 0) != 0;
    } else if (name == "sides-supported") {
      // Once the attribute is present it settles the answer: one-sided alone gives false,
      // one-sided with two-sided-long-edge gives true.
      info.duplex = false;
      for (int i = 0; i < count; i++) {
        if (textOf(a, i).starts_with("two-sided")) info.duplex = true;
      }
    } else if (name == "printer-location") {
      if (hasValue(a)) info.location = cleanText(textOf(a, 0), 200);
    } else if (name == "printer-make-and-model") {
      if (hasValue(a)) info.makeModel = cleanText(textOf(a, 0), 200);
    } else if (name == "document-format-supported") {
      // The limit counts formats kept, so skipped entries do not use it up.
      for (int i = 0; i < count && info.formats.size() < kMaxFormats; i++) {
        std::string_view f = textOf(a, i);
        if (!f.empty() && f != "application/octet-stream") info.formats.emplace_back(f);
      }
    }
  }
  return info;
}

}  // namespace tp
