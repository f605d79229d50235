// IPP messages (RFC 8010) through libcups' ipp_t, for the IPP service and
// the printer back-ends alike: the one owner of the handle, encoding,
// decoding from a buffer or from the start of a streamed body, and reading
// attribute values.
//
// libcups keeps its last error per thread; a call here that fails reads it
// right after the libcups call, and uses it only when that call set it.
// Everything works on messages the calling thread owns; any thread.
#pragma once

#include <cups/ipp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace tp {

struct IppDeleter {
  void operator()(ipp_t* p) const { ippDelete(p); }
};
// The one owner of an ipp_t.
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// The largest IPP message (attributes, without the document) a request may
// carry. Real requests are a few kilobytes; this bounds the memory one
// request can make the decoder take.
inline constexpr size_t kMaxIppMessage = 1 << 20;

// A reader over a request body that reads it in large pieces, so that the
// decoder's many small reads do not each reach the socket. What it has read
// ahead past the IPP message is handed out first when the document is read
// from it afterwards.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& inner, size_t chunk = 64 << 10) : inner_(inner), buf_(chunk) {}
  Result<size_t> read(char* buf, size_t n) override;
  Result<std::string_view> readView(char* scratch, size_t n) override;
  // Reads exactly n bytes unless the body ends first; returns the count.
  Result<size_t> readFull(char* buf, size_t n);

 private:
  Reader& inner_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Decodes one IPP message from the start of the body, consuming exactly the
// message: the document that follows stays in the body. Fails (kind
// Invalid, the text starting "bad IPP request") when the bytes are not an
// IPP message, the body ends before the message does, or the message is
// larger than maxBytes; a failing body gives its own error, wrapped.
Result<IppPtr> readIpp(BufferedReader& body, size_t maxBytes = kMaxIppMessage);

// Decodes one IPP message from the front of bytes; bytes after the message
// (a document) are ignored. Errors (kind Invalid): "unexpected end of
// message" when the bytes stop inside the message, otherwise libcups' text
// or "malformed IPP message".
Result<IppPtr> decodeIpp(std::string_view bytes);

// The wire form of a message as it stands.
Result<std::string> encodeIpp(ipp_t* msg);

// The wire form of an answer. The version number and request id are those
// of the request it answers, whatever their values (libcups refuses to set
// request ids below 1).
Result<std::string> encodeAnswer(ipp_t* answer, ipp_t* request);

// The text form of the first value of the first attribute called name in
// the group that has a value; empty when there is none. Out-of-band values
// (no-value, unknown, ...) count as none.
std::string strAttr(ipp_t* msg, ipp_tag_t group, std::string_view name);

// The first value of the first attribute called name in the group whose
// first value is an integer; nullopt when there is none.
std::optional<int> intAttr(ipp_t* msg, ipp_tag_t group, std::string_view name);

// The same for a first value that is an integer or an enum (job-state), as
// printers answer either.
std::optional<int> numberAttr(ipp_t* msg, ipp_tag_t group, std::string_view name);

// The text forms of every value of every attribute called name in the
// group, in order. Values that have no text form (integers, ranges, ...)
// give an empty text.
std::vector<std::string> allStrings(ipp_t* msg, ipp_tag_t group, std::string_view name);

// The RFC 8011 name of a status code ("client-error-not-possible"); codes
// it does not name come back as libcups writes them ("0x1234").
std::string ippStatusName(int status);

}  // namespace tp
