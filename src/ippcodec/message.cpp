#include "ippcodec/message.h"

#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tp {

Result<size_t> BufferedReader::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ < end_) {
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Large reads (the document) go straight through.
  if (n >= buf_.size()) return inner_.read(buf, n);
  auto got = inner_.read(buf_.data(), buf_.size());
  if (!got) return got.error();
  pos_ = 0;
  end_ = *got;
  size_t k = std::min(n, end_);
  std::memcpy(buf, buf_.data(), k);
  pos_ = k;
  return k;
}

Result<std::string_view> BufferedReader::readView(char* scratch, size_t n) {
  if (pos_ < end_) {
    const size_t k = std::min(n, end_ - pos_);
    std::string_view out(buf_.data() + pos_, k);
    pos_ += k;
    return out;
  }
  return inner_.readView(scratch, n);
}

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
  Reader* body;
  size_t left;          // bytes the message may still take
  bool ranOut = false;  // the body ended inside the message
  std::optional<Error> err;
};

// libcups asks for exact counts and fails when it gets fewer, so this
// loops until it has them all or the body ends.
ssize_t readCallback(void* ctx, ipp_uchar_t* buf, size_t n) {
  auto* st = static_cast<ReadState*>(ctx);
  if (n > st->left) {
    st->err = Error("IPP message too large", ErrorKind::Invalid);
    return -1;
  }
  size_t total = 0;
  while (total < n) {
    auto got = st->body->read(reinterpret_cast<char*>(buf) + total, n - total);
    if (!got) {
      st->err = got.error();
      return -1;
    }
    if (*got == 0) {
      st->ranOut = true;
      break;
    }
    total += *got;
  }
  st->left -= total;
  return static_cast<ssize_t>(total);
}

// libcups keeps the last error of each thread, with no public way to clear
// it, and its message codec records every failure it names with the status
// IPP_STATUS_ERROR_INTERNAL. Before a codec call, a last error of that
// status (an earlier failure's) is replaced by one of another status, so
// that an internal error after the call is certainly the call's own.
void forgetCodecError() {
  if (cupsLastError() != IPP_STATUS_ERROR_INTERNAL) return;
  // A bad attribute name is recorded as a bad request.
  IppPtr scratch(ippNew());
  ippValidateAttribute(ippAddInteger(scratch.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, " ", 0));
}

// The text libcups recorded for the codec call just made; empty when none.
std::string codecError() {
  if (cupsLastError() != IPP_STATUS_ERROR_INTERNAL) return {};
  const char* t = cupsLastErrorString();
  return t ? t : "";
}

// One message from the front of body, at most maxBytes of it.
Result<IppPtr> decodeFrom(Reader& body, size_t maxBytes) {
  IppPtr msg(ippNew());
  if (!msg) return Error("out of memory", ErrorKind::Generic);
  ReadState st{&body, maxBytes, false, std::nullopt};
  forgetCodecError();
  // Blocking mode: one call reads the whole message or fails.
  if (ippReadIO(&st, readCallback, 1, nullptr, msg.get()) == IPP_STATE_DATA) return msg;
  if (st.err) return *st.err;
  if (st.ranOut) return Error("unexpected end of message", ErrorKind::Invalid);
  if (std::string why = codecError(); !why.empty()) return Error(why, ErrorKind::Invalid);
  return Error("malformed IPP message", ErrorKind::Invalid);
}

ssize_t writeCallback(void* ctx, ipp_uchar_t* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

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
  return "";
}

template <class Fn>
void forEachNamed(ipp_t* msg, ipp_tag_t group, std::string_view name, Fn fn) {
  for (ipp_attribute_t* a = ippFirstAttribute(msg); a; a = ippNextAttribute(msg)) {
    if (ippGetGroupTag(a) != group) continue;
    const char* n = ippGetName(a);
    if (!n || name != n) continue;
    if (!fn(a)) return;
  }
}

// The first value of the first attribute called name in the group whose
// first value is an integer, or an enum when enumsToo.
std::optional<int> firstNumber(ipp_t* msg, ipp_tag_t group, std::string_view name, bool enumsToo) {
  std::optional<int> out;
  forEachNamed(msg, group, name, [&](ipp_attribute_t* a) {
    ipp_tag_t t = ippGetValueTag(a);
    if (ippGetCount(a) < 1 || !(t == IPP_TAG_INTEGER || (enumsToo && t == IPP_TAG_ENUM))) return true;
    out = ippGetInteger(a, 0);
    return false;
  });
  return out;
}

}  // namespace

Result<IppPtr> readIpp(BufferedReader& body, size_t maxBytes) {
  auto msg = decodeFrom(body, maxBytes);
  if (!msg) return msg.error().wrap("bad IPP request: ");
  return msg;
}

Result<IppPtr> decodeIpp(std::string_view bytes) {
  StringReader body(bytes);
  return decodeFrom(body, std::numeric_limits<size_t>::max());
}

Result<std::string> encodeIpp(ipp_t* msg) {
  std::string out;
  out.reserve(ippLength(msg) + 16);
  ippSetState(msg, IPP_STATE_IDLE);
  forgetCodecError();
  if (ippWriteIO(&out, writeCallback, 1, nullptr, msg) != IPP_STATE_DATA) {
    std::string why = codecError();
    return Error("encode IPP message: " + (why.empty() ? std::string("failed") : why));
  }
  return out;
}

Result<std::string> encodeAnswer(ipp_t* answer, ipp_t* request) {
  auto out = encodeIpp(answer);
  if (!out) return out;
  std::string& b = *out;
  if (b.size() < 8) return Error("encode IPP message: too short");
  int minor = 0;
  int major = ippGetVersion(request, &minor);
  auto id = static_cast<uint32_t>(ippGetRequestId(request));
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
    if (ippGetCount(a) < 1 || isOutOfBand(ippGetValueTag(a))) return true;
    out = valueText(a, 0);
    return false;
  });
  return out;
}

std::optional<int> intAttr(ipp_t* msg, ipp_tag_t group, std::string_view name) {
  return firstNumber(msg, group, name, false);
}

std::optional<int> numberAttr(ipp_t* msg, ipp_tag_t group, std::string_view name) {
  return firstNumber(msg, group, name, true);
}

std::vector<std::string> allStrings(ipp_t* msg, ipp_tag_t group, std::string_view name) {
  std::vector<std::string> out;
  forEachNamed(msg, group, name, [&](ipp_attribute_t* a) {
    if (isOutOfBand(ippGetValueTag(a))) return true;
    for (int i = 0; i < ippGetCount(a); i++) out.push_back(valueText(a, i));
    return true;
  });
  return out;
}

std::string ippStatusName(int status) { return ippErrorString(static_cast<ipp_status_t>(status)); }

}  // namespace tp
