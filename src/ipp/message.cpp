/*
 * Turns the bytes of a request body into a libcups message and an answer back into bytes, and
 * reads single attributes out of a message. readIpp lets libcups pull the message through a
 * callback that draws on the BufferedReader and enforces a size limit. That reader may fetch bytes
 * beyond the message's end, so whatever follows the message must be read through the same
 * BufferedReader. The attribute getters share one walk, which moves the message's own cursor.
 */
#include "ipp/message.h"

#include <algorithm>
#include <cstring>

namespace tp {

Result<size_t> BufferedReader::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Buffered bytes go out first, even when fewer than n, so the order of the stream holds and a
  // short count does not mean the end.
  if (pos_ < end_) {
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Large reads (the document) go straight through.
  if (n >= buf_.size()) return inner_.read(buf, n);
  auto got = inner_.read(buf_.data(), buf_.size());
  // An error leaves pos_ and end_ as they were, so the buffer still counts as empty.
  if (!got) return got.error();
  pos_ = 0;
  end_ = *got;
  // If 10 bytes are wanted and 300 arrive, 10 are copied and pos_ = 10, end_ = 300 keep the other
  // 290 for the next call. At the end of the body k is 0.
  size_t k = std::min(n, end_);
  std::memcpy(buf, buf_.data(), k);
  pos_ = k;
  return k;
}

// A count below n means that the body ended. An error drops the count of the bytes already taken.
Result<size_t> BufferedReader::readFull(char* buf, size_t n) {
  size_t total = 0;
  while (total < n) {
    auto got = read(buf + total, n - total);
    if (!got) return got.error();
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

namespace {

struct ReadState {
  BufferedReader* body;
  size_t left;  // bytes the message may still take
  // Kept here because the callback can only return -1 to libcups; readIpp picks the error up
  // afterwards.
  std::optional<Error> err;
};

// libcups asks for exact counts and fails when it gets fewer, so this
// loops until it has them all or the body ends.
ssize_t readCallback(void* ctx, ipp_uchar_t* buf, size_t n) {
  auto* st = static_cast<ReadState*>(ctx);
  // Checked before reading: with 5 bytes left, a request for 8 fails and consumes nothing.
  if (n > st->left) {
    st->err = Error("IPP message too large", ErrorKind::Invalid);
    return -1;
  }
  auto got = st->body->readFull(reinterpret_cast<char*>(buf), n);
  if (!got) {
    st->err = got.error();
    return -1;
  }
  st->left -= *got;
  return static_cast<ssize_t>(*got);
}

ssize_t writeCallback(void* ctx, ipp_uchar_t* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

// Tags below integer, such as no-value and unknown, carry no usable value.
bool isOutOfBand(ipp_tag_t tag) { return tag < IPP_TAG_INTEGER; }

bool isText(ipp_tag_t tag) {
  return tag == IPP_TAG_TEXT || tag == IPP_TAG_NAME || tag == IPP_TAG_TEXTLANG || tag == IPP_TAG_NAMELANG ||
         tag == IPP_TAG_KEYWORD || tag == IPP_TAG_URI || tag == IPP_TAG_URISCHEME || tag == IPP_TAG_CHARSET ||
         tag == IPP_TAG_LANGUAGE || tag == IPP_TAG_MIMETYPE || tag == IPP_TAG_STRING;
}

// The text of one value.
std::string valueText(ipp_attribute_t* a, int i) {
  ipp_tag_t tag = ippGetValueTag(a);
  if (isText(tag)) {
    const char* s = ippGetString(a, i, nullptr);
    return s ? s : "";
  }
  if (tag == IPP_TAG_INTEGER) return std::to_string(ippGetInteger(a, i));
  if (tag == IPP_TAG_ENUM) {
    const char* s = ippEnumString(ippGetName(a), ippGetInteger(a, i));
    return s ? s : std::to_string(ippGetInteger(a, i));
  }
  if (tag == IPP_TAG_BOOLEAN) return ippGetBoolean(a, i) ? "true" : "false";
  // Other types, such as ranges and collections, give an empty string.
  return "";
}

// `fn` returns true to go on and false to stop. It must not walk `msg` itself, since the cursor is
// shared.
template <class Fn>
void forEachNamed(ipp_t* msg, ipp_tag_t group, std::string_view name, Fn fn) {
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    if (ippGetGroupTag(a) != group) continue;
    const char* n = ippGetName(a);
    if (!n || name != n) continue;
    if (!fn(a)) return;
  }
}

}  // namespace

Result<IppPtr> readIpp(BufferedReader& body, size_t maxBytes) {
  IppPtr msg(ippNew());
  if (!msg) return Error("out of memory", ErrorKind::Generic);
  ReadState st{&body, maxBytes, std::nullopt};
  // Blocking mode: one call reads the whole message or fails.
  if (ippReadIO(&st, readCallback, 1, nullptr, msg.get()) != IPP_STATE_DATA) {
    if (st.err) return st.err->wrapAs("bad IPP request: " + st.err->message());
    return Error("bad IPP request", ErrorKind::Invalid);
  }
  return msg;
}

Result<std::string> encodeIPP(ipp_t* msg) {
  std::string out;
  out.reserve(ippLength(msg) + 16);
  // libcups resumes writing from the message's state, so it must be idle for the whole message to
  // be written.
  ippSetState(msg, IPP_STATE_IDLE);
  if (ippWriteIO(&out, writeCallback, 1, nullptr, msg) != IPP_STATE_DATA) {
    return Error("cannot encode the IPP message");
  }
  return out;
}

Result<std::string> encodeAnswer(ipp_t* answer, ipp_t* request) {
  auto out = encodeIPP(answer);
  if (!out) return out;
  std::string& b = *out;
  if (b.size() < 8) return Error("cannot encode the IPP message");
  int minor = 0;
  int major = ippGetVersion(request, &minor);
  auto id = static_cast<uint32_t>(ippGetRequestId(request));
  // Only the encoded copy changes: bytes 0 and 1 take the request's version, 2 and 3 keep the
  // status, 4 to 7 take the request id, high byte first (258 gives 0, 0, 1, 2).
  b[0] = static_cast<char>(major);
  b[1] = static_cast<char>(minor);
  b[4] = static_cast<char>(id >> 24);
  b[5] = static_cast<char>(id >> 16);
  b[6] = static_cast<char>(id >> 8);
  b[7] = static_cast<char>(id);
  return out;
}

std::string strAttr(ipp_t* msg, ipp_tag_t group, std::string_view name) {
  std::string out;
  forEachNamed(msg, group, name, [&](ipp_attribute_t* a) {
    // An attribute without a usable value is passed over, so a later one of the same name can
    // still answer.
    if (ippGetCount(a) < 1 || isOutOfBand(ippGetValueTag(a))) return true;
    out = valueText(a, 0);
    return false;
  });
  return out;
}

// Empty when no integer is found, which keeps a missing value apart from a sent 0; an enum does
// not count.
std::optional<int> intAttr(ipp_t* msg, ipp_tag_t group, std::string_view name) {
  std::optional<int> out;
  forEachNamed(msg, group, name, [&](ipp_attribute_t* a) {
    if (ippGetCount(a) < 1 || ippGetValueTag(a) != IPP_TAG_INTEGER) return true;
    out = ippGetInteger(a, 0);
    return false;
  });
  return out;
}

// Joins the values of repeated attributes in message order, duplicates included.
std::vector<std::string> allStrings(ipp_t* msg, ipp_tag_t group, std::string_view name) {
  std::vector<std::string> out;
  forEachNamed(msg, group, name, [&](ipp_attribute_t* a) {
    if (isOutOfBand(ippGetValueTag(a))) return true;
    for (int i = 0; i < ippGetCount(a); i++) out.push_back(valueText(a, i));
    return true;
  });
  return out;
}

}  // namespace tp
