// Private to the scan unit: GMime set-up and owners for its objects.
#pragma once

#include <optional>
#include <string>
#include <utility>

typedef struct _GObject GObject;

namespace tp {

// Initialises GMime once for the process (any thread, any number of times).
void gmimeInit();

// Owns one reference to a GObject (GMime's objects are GObjects).
template <class T>
class GPtr {
 public:
  GPtr() = default;
  explicit GPtr(T* p) : p_(p) {}
  GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GPtr& operator=(GPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
  ~GPtr() { reset(); }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset();

 private:
  T* p_ = nullptr;
};

void gobjectUnref(void* p);

template <class T>
void GPtr<T>::reset() {
  if (p_) gobjectUnref(p_);
  p_ = nullptr;
}

// The address of a text that is exactly one RFC 5322 mailbox ("Jane
// <jane@example.com>", "jane@example.com"); nullopt otherwise.
std::optional<std::string> parseMailbox(const std::string& text);

}  // namespace tp
