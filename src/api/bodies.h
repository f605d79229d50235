// The request bodies of the panel API (private to the api unit). Member
// names match without regard to letter case, unknown members are ignored,
// null leaves a member at its default, and a member of the wrong type makes
// the whole body fail to decode. A body that is not one JSON object (or
// null), or that went past the route's limit while it was read, fails too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tp {
class Reader;
}

namespace tp::api {

struct LoginBody {
  std::string method;    // "card", "pin" or "password"
  std::string username;
  std::string secret;    // card number, PIN or password
  std::string printer;   // the screen's machine id
};

struct ReleaseBody {
  std::vector<int64_t> ids;
  std::string printer;
  bool all = false;
  bool mono = false;
  bool duplex = false;
};

struct RedirectBody {
  std::vector<int64_t> ids;
  std::string printer;
  bool reprint = false;
  bool mono = false;
  bool duplex = false;
};

struct CancelBody {
  std::vector<int64_t> ids;
};

struct LinkCardBody {
  std::string card;
  bool replace = false;
};

// The code a phone got from a release screen's QR code: the body of
// POST /api/phone/start, and a member of POST /api/phone/login beside
// those of a sign-in.
struct PhoneCodeBody {
  std::string code;
};

// Reads the whole body, at most limit bytes; more, or a broken read, fails.
Result<std::string> readBody(Reader& body, int64_t limit);

Result<LoginBody> decodeLogin(std::string_view json);
Result<ReleaseBody> decodeRelease(std::string_view json);
Result<RedirectBody> decodeRedirect(std::string_view json);
Result<CancelBody> decodeCancel(std::string_view json);
Result<LinkCardBody> decodeLinkCard(std::string_view json);
Result<PhoneCodeBody> decodePhoneCode(std::string_view json);

}  // namespace tp::api
