/*
 * Builds the JSON responses of the API. The object-shaped helpers each hand a lambda to
 * jsonAnswer, which runs it on a fresh writer before it returns, so the lambdas can capture the
 * text parameters by reference.
 */
#include "api/answer.h"

namespace tp::api {

http::Response jsonAnswer(int status, const std::function<void(JsonWriter&)>& write) {
  JsonWriter w;
  write(w);
  std::string body = w.take();
  body += '\n';
  return http::Response::json(status, std::move(body));
}

http::Response errorAnswer(int status, std::string_view message, std::string_view code) {
  return jsonAnswer(status, [&](JsonWriter& w) {
    w.beginObject();
    w.field("error", message);
    // An empty code leaves the member out altogether instead of sending "code": "".
    if (!code.empty()) w.field("code", code);
    w.endObject();
  });
}

http::Response codeAnswer(int status, std::string_view code, std::string_view message) {
  return jsonAnswer(status, [&](JsonWriter& w) {
    w.beginObject();
    w.field("code", code);
    w.field("error", message);
    w.endObject();
  });
}

http::Response okAnswer(std::string_view message) {
  return jsonAnswer(200, [&](JsonWriter& w) {
    w.beginObject();
    w.field("ok", true);
    if (!message.empty()) w.field("message", message);
    w.endObject();
  });
}

}  // namespace tp::api
