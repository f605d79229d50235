/*
 * Turns errno codes into errors and chains errors by cause: wrapping puts a Generic error around a
 * shared copy of the old one, and a kind test walks that chain, so the original kind stays
 * findable.
 */
#include "base/result.h"

#include <cstring>

namespace tp {

Error Error::fromErrno(int e, const std::string& context) {
  ErrorKind k = ErrorKind::Generic;
  if (e == ENOENT || e == ENOTDIR) k = ErrorKind::NotFound;
  if (e == EACCES || e == EPERM) k = ErrorKind::Permission;
  if (e == ETIMEDOUT) k = ErrorKind::Timeout;
  std::string text = std::strerror(e);
  // Lower-cased so the text reads on after the context, as in "open x: no such file or directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error err(context.empty() ? text : context + ": " + text, k);
  err.errno_ = e;
  return err;
}

bool Error::is(ErrorKind k) const { return find(k) != nullptr; }

const Error* Error::find(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == k) return e;
  return nullptr;
}

Error Error::wrap(const std::string& prefix) const { return wrapAs(prefix + msg_); }

Error Error::wrapAs(std::string fullMessage) const {
  Error out(std::move(fullMessage), ErrorKind::Generic);
  out.cause_ = std::make_shared<const Error>(*this);
  out.errno_ = errno_;
  return out;
}

}  // namespace tp
