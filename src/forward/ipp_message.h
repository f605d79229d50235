// IPP messages (RFC 8010) through libcups' ipp_t: an owner for the handle,
// encoding to bytes, decoding from bytes, and the few look-ups the printer
// back-end needs. Any thread; libcups keeps its errors per thread.
#pragma once

#include <cups/ipp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

struct IppDelete {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
// Owns one IPP message.
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// The binary encoding of msg.
Result<std::string> encodeIpp(ipp_t* msg);

// Decodes one IPP message from the front of bytes; bytes after the message
// (a document) are ignored. Errors carry libcups' text, or "unexpected end
// of message" when the bytes stop inside the message.
Result<IppMessage> decodeIpp(std::string_view bytes);

// The first integer (or enum) value of the first attribute called name in
// the given group whose first value is an integer or an enum; 0 when there
// is none.
int firstInteger(ipp_t* msg, ipp_tag_t group, const char* name);

// The RFC 8011 name of a status code ("client-error-not-possible"); codes
// it does not name come back as libcups writes them ("0x1234").
std::string ippStatusName(int status);

// The status of an IPP answer that was not successful, carried as the
// payload of the "printer refused: %s" error.
struct IppRefusal {
  int status = 0;
};

}  // namespace tp
