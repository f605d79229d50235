// JSON answers of the panel API (private to the api unit): compact JSON
// with <, > and & escaped inside strings, followed by a line feed, with
// Content-Type "application/json; charset=utf-8".
#pragma once

#include <functional>
#include <string_view>

#include "base/json_writer.h"
#include "http/http.h"

namespace tp::api {

// An answer whose body the function writes (one JSON value).
http::Response jsonAnswer(int status, const std::function<void(JsonWriter&)>& write);

// {"error": message} or, with a code, {"error": message, "code": code}.
http::Response errorAnswer(int status, std::string_view message, std::string_view code = {});

// {"code": code, "error": message}: the order of the answers that put
// the code first.
http::Response codeAnswer(int status, std::string_view code, std::string_view message);

// {"ok": true}, with {"message": text} when one is given.
http::Response okAnswer(std::string_view message = {});

}  // namespace tp::api
