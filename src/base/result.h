// Result<T> and Error: how every operation reports failure.
//
// An Error carries the exact message text shown to people or written to the
// log, a kind that callers test, an optional payload of that kind, and the
// wrapped cause. wrap() adds context ("config %s: %w") and keeps the kind of
// the innermost error recognisable through is().
#pragma once

#include <any>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tp {

enum class ErrorKind {
  Generic,
  NotFound,        // a file or record that does not exist (ENOENT and the like)
  Permission,      // EACCES, EPERM
  Offline,         // the portal could not be reached
  TooMany,         // too many sign-in attempts
  Quota,           // page allowance
  PrinterFault,    // the chosen machine has a fault
  Timeout,
  Cancelled,       // the stop signal was raised
  Invalid,         // input that does not parse
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : msg_(std::move(message)), kind_(kind) {}

  // An error from errno: the message is strerror(e); the kind follows the code.
  static Error fromErrno(int e, const std::string& context = {});

  const std::string& message() const { return msg_; }
  ErrorKind kind() const { return kind_; }

  // The kind of this error or of any error it wraps.
  bool is(ErrorKind k) const;
  // The innermost error of the chain with the given kind, or nullptr.
  const Error* find(ErrorKind k) const;

  // A new error whose text is `prefix` followed by this error's text and
  // which wraps this error: Error("x").wrap("config a.json: ").
  Error wrap(const std::string& prefix) const;
  // Like wrap, with the message given whole (it already holds our text).
  Error wrapAs(std::string fullMessage) const;

  const Error* cause() const { return cause_.get(); }

  // A payload for kinds that carry data (the remaining pages of a quota
  // error, the status of a printer fault, a retry delay).
  template <class T>
  Error& with(T payload) {
    payload_ = std::make_shared<std::any>(std::move(payload));
    return *this;
  }
  template <class T>
  const T* payload() const {
    return payload_ ? std::any_cast<T>(payload_.get()) : nullptr;
  }

  int errnoValue() const { return errno_; }

 private:
  std::string msg_;
  ErrorKind kind_ = ErrorKind::Generic;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> payload_;
};

// A value or an Error, in the manner of std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

}  // namespace tp
