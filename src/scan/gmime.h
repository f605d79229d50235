// Private to the scan unit: GMime set-up and owners for its objects.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tp {

// Initialises GMime once for the process (any thread, any number of times).
void gmimeInit();

// Owns one reference to a GObject (GMime's objects are GObjects).
template <class T>
class GobjectPtr {
 public:
  GobjectPtr() = default;
  explicit GobjectPtr(T* p) : p_(p) {}
  GobjectPtr(GobjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GobjectPtr& operator=(GobjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GobjectPtr(const GobjectPtr&) = delete;
  GobjectPtr& operator=(const GobjectPtr&) = delete;
  ~GobjectPtr() { reset(); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset();

 private:
  T* p_ = nullptr;
};

void gobjectUnref(void* p);

template <class T>
void GobjectPtr<T>::reset() {
  if (p_) gobjectUnref(p_);
  p_ = nullptr;
}

// The address of a text that is exactly one RFC 5322 mailbox ("Jane
// <jane@example.com>", "jane@example.com"); nullopt otherwise.
std::optional<std::string> parseMailbox(const std::string& text);

}  // namespace tp
