/*
 * Moves IPP messages between libcups' ipp_t and plain bytes held in memory. Both directions give
 * libcups a callback in place of a socket: encoding appends to a string, decoding reads through a
 * cursor over the caller's view. The look-ups at the end work on a decoded message and its status.
 */
#include "forward/ipp_message.h"

#include <cups/cups.h>

#include <cstring>

namespace tp {

namespace {

struct ReadSource {
  std::string_view bytes;
  size_t pos = 0;
  // Set once libcups has asked for more than was left; decodeIpp uses it to tell a truncated
  // message from a malformed one.
  bool ranOut = false;
};

// libcups asks for exact byte counts and fails when it gets fewer than it
// asked for, so hand over everything that is there.
ssize_t readFromBuffer(void* ctx, ipp_uchar_t* buf, size_t n) {
  auto* src = static_cast<ReadSource*>(ctx);
  size_t k = std::min(n, src->bytes.size() - src->pos);
  if (k < n) src->ranOut = true;
  std::memcpy(buf, src->bytes.data() + src->pos, k);
  src->pos += k;
  return static_cast<ssize_t>(k);
}

ssize_t writeToString(void* ctx, ipp_uchar_t* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

}  // namespace

Result<std::string> encodeIpp(ipp_t* msg) {
  std::string out;
  // Writing resumes from the message's state, so it is put back to idle to have the header and
  // every attribute written.
  ippSetState(msg, IPP_STATE_IDLE);
  ipp_state_t st = ippWriteIO(&out, writeToString, 1, nullptr, msg);
  if (st != IPP_STATE_DATA) {
    const char* why = cupsLastErrorString();
    return Error(std::string("encode IPP message: ") + (why && *why ? why : "failed"));
  }
  return out;
}

Result<IppMessage> decodeIpp(std::string_view bytes) {
  ReadSource src{bytes};
  IppMessage msg(ippNew());
  if (!msg) return Error("out of memory");
  // The per-thread error may be left over from an earlier call; its text is used below only when
  // the code changed during this read.
  ipp_status_t before = cupsLastError();
  ipp_state_t st = ippReadIO(&src, readFromBuffer, 1, nullptr, msg.get());
  if (st == IPP_STATE_DATA) return msg;
  if (src.ranOut) return Error("unexpected end of message", ErrorKind::Invalid);
  // libcups names some failures in its per-thread error; others it does not.
  const char* why = cupsLastErrorString();
  if (cupsLastError() != before && why && *why) return Error(why, ErrorKind::Invalid);
  return Error("malformed IPP message", ErrorKind::Invalid);
}

int firstInteger(ipp_t* msg, ipp_tag_t group, const char* name) {
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    if (ippGetGroupTag(a) != group) continue;
    const char* n = ippGetName(a);
    if (!n || std::strcmp(n, name) != 0) continue;
    ipp_tag_t t = ippGetValueTag(a);
    // An attribute with the right name but another type is passed over and the search goes on.
    if ((t == IPP_TAG_INTEGER || t == IPP_TAG_ENUM) && ippGetCount(a) > 0) return ippGetInteger(a, 0);
  }
  return 0;
}

std::string ippStatusName(int status) { return ippErrorString(static_cast<ipp_status_t>(status)); }

}  // namespace tp
