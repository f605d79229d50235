/*
 * Carries one request body from an I/O side to a blocking handler, and the handler's response
 * back, under one mutex. The I/O side asks poll() for room, fills a chunk from takeBuffer(), hands
 * it over with push() and closes the body with finish() or fail(). The handler drains the queue
 * with read() or readView() and answers with respond(). Reading also drives the flow: once the
 * queue is down to half its capacity, a waiting I/O side is woken to fetch more.
 */
#include "http/exchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tp::http::detail {

Exchange::Exchange(RequestInfo info, size_t chunkSize, size_t capacity, Duration readWait,
                   std::function<void(bool)> wakeIo)
    : request_(std::move(info), static_cast<Reader&>(*this)),
      chunkSize_(chunkSize),
      capacity_(capacity),
      readWait_(readWait),
      wakeIo_(std::move(wakeIo)) {}

Exchange::Next Exchange::poll(bool willWait) {
  std::lock_guard lock(mu_);
  Next n;
  n.responded = response_.has_value();
  n.space = queued_ < capacity_ && chunks_.size() < maxChunksLocked();
  // Set under the same lock that saw the queue full, so a read that frees room afterwards cannot
  // miss the waiter.
  ioWaiting_ = willWait && !n.responded && !n.space;
  return n;
}

Chunk Exchange::takeBuffer() {
  Chunk c;
  {
    std::lock_guard lock(mu_);
    c.capacity = chunkSize_;
    if (!spare_.empty()) {
      c.data = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!c.data) c.data.reset(new char[c.capacity]);  // not zeroed: only filled bytes are read
  return c;
}

size_t Exchange::chunkSize() const {
  std::lock_guard lock(mu_);
  return chunkSize_;
}

void Exchange::lengthen(size_t chunkSize, size_t capacity) {
  std::lock_guard lock(mu_);
  if (chunkSize <= chunkSize_) return;
  chunkSize_ = chunkSize;
  capacity_ = std::max(capacity_, capacity);
  // Spare buffers of the old size must go, because takeBuffer() labels a spare with the current
  // chunkSize_ and would overstate its room.
  spare_.clear();
}

void Exchange::push(Chunk chunk) {
  std::lock_guard lock(mu_);
  if (chunk.size == 0 || ended_ || error_) {
    recycleLocked(std::move(chunk));
    return;
  }
  bool wasEmpty = queued_ == 0;
  queued_ += chunk.size;
  chunks_.push_back(std::move(chunk));
  if (wasEmpty) data_.notify_one();  // the reader waits only on an empty queue
}

size_t Exchange::maxChunksLocked() const {
  // Limits the number of chunks as well as the bytes, since a nearly empty chunk still holds a
  // full buffer. Rounded up: capacity 100 with chunks of 40 allows 3.
  return std::max<size_t>(1, (capacity_ + chunkSize_ - 1) / std::max<size_t>(1, chunkSize_));
}

void Exchange::recycleLocked(Chunk chunk) {
  if (chunk.data && chunk.capacity == chunkSize_ && spare_.size() < capacity_ / chunkSize_ + 2)
    spare_.push_back(std::move(chunk.data));
}

void Exchange::finish() {
  std::lock_guard lock(mu_);
  if (error_) return;
  ended_ = true;
  data_.notify_all();
}

void Exchange::fail(Error e) {
  std::lock_guard lock(mu_);
  // Whichever of finish() and fail() comes first settles how the body ended.
  if (ended_ || error_) return;
  error_ = std::move(e);
  data_.notify_all();
}

std::optional<Response> Exchange::takeResponse() {
  std::lock_guard lock(mu_);
  auto r = std::move(response_);
  response_.reset();
  return r;
}

void Exchange::respond(Response r) {
  std::unique_lock lock(mu_);
  response_ = std::move(r);
  ioWaiting_ = true;  // the answer always wakes the I/O side, even mid-read
  wakeIfWaitingLocked(lock, true);
}

void Exchange::wakeIfWaitingLocked(std::unique_lock<std::mutex>& lock, bool answered) {
  if (!ioWaiting_) return;
  ioWaiting_ = false;
  // Unlocked before the callback, so wakeIo_ may call back into this object without a deadlock.
  // Callers must not touch shared state once this method returns.
  lock.unlock();
  if (wakeIo_) wakeIo_(answered);
}

// True means bytes are queued, false a finished body. readWait_ is counted afresh in each call, so
// it bounds one pause, not the whole body.
Result<bool> Exchange::waitLocked(std::unique_lock<std::mutex>& lock) {
  if (lent_.data) recycleLocked(std::exchange(lent_, Chunk{}));
  // Bytes already queued are handed out even after a later failure: the
  // handler sees everything that arrived, then the error.
  if (!data_.wait_for(lock, readWait_, [&] { return queued_ > 0 || ended_ || error_; })) {
    return Error("request body read timed out", ErrorKind::Timeout);
  }
  if (queued_ > 0) return true;
  if (ended_) return false;
  return *error_;
}

Result<std::string_view> Exchange::readView(char* scratch, size_t n) {
  (void)scratch;
  if (n == 0) return std::string_view();
  std::unique_lock lock(mu_);
  auto some = waitLocked(lock);
  if (!some || !*some) return some ? Result<std::string_view>(std::string_view()) : some.error();
  Chunk& front = chunks_.front();
  const size_t k = std::min(n, front.size - offset_);
  std::string_view out(front.data.get() + offset_, k);
  offset_ += k;
  if (offset_ == front.size) {
    // The returned view still points into this buffer, so it is parked in lent_ instead of being
    // recycled. The next read() or readView() with n above 0 takes it back, which ends the view's
    // life.
    lent_ = std::move(front);
    chunks_.pop_front();
    offset_ = 0;
  }
  queued_ -= k;
  if (queued_ <= capacity_ / 2) wakeIfWaitingLocked(lock, false);
  return out;
}

Result<size_t> Exchange::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lock(mu_);
  auto some = waitLocked(lock);
  if (!some) return some.error();
  if (!*some) return size_t{0};
  size_t got = 0;
  // Takes what is queued without waiting for n bytes, so a short count is normal; 0 for an n above
  // 0 means the end of the body.
  while (got < n && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    size_t k = std::min(n - got, front.size - offset_);
    std::memcpy(buf + got, front.data.get() + offset_, k);
    got += k;
    offset_ += k;
    if (offset_ == front.size) {
      recycleLocked(std::move(front));
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  queued_ -= got;
  if (queued_ <= capacity_ / 2) wakeIfWaitingLocked(lock, false);
  return got;
}

}  // namespace tp::http::detail
