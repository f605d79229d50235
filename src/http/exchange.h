// One request in flight between a connection's I/O coroutine and the worker
// thread that runs its handler (private to the http unit).
//
// The I/O side pushes body chunks into a small bounded queue and stops
// reading the socket while the queue is full (back-pressure); the worker
// pops them through Request::body(), copied out (read) or lent in place
// (readView: the chunk handed out goes back to the spares only at the
// worker's next read, so the I/O side never refills a buffer the worker
// still writes from). The worker hands its Response back the
// same way. The two sides share one mutex; the worker wakes the I/O side
// through `wakeIo` (which posts to the connection's strand; its argument is
// true when the answer is ready) and never calls it while holding the
// mutex.
//
// Ownership: a shared_ptr held by the I/O coroutine and by the worker task;
// whichever lets go last destroys it. Nothing here refers to the socket.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "http/http.h"

namespace tp::http::detail {

// A piece of body: a buffer of the exchange's chunk size, `size` bytes
// of it filled. Buffers go back and forth between the two sides instead of
// being allocated (and zeroed) for every read.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0;      // bytes filled
  size_t capacity = 0;  // bytes the buffer holds
};

class Exchange : private Reader {
 public:
  // chunkSize: the size of one buffer (one socket read). capacity: bytes
  // the queue may hold before the I/O side waits, and in buffers as many as
  // it takes to hold that many bytes (at least one), so that a client
  // sending tiny pieces cannot make the queue hold a buffer for each; the
  // I/O side is woken again when the handler has read the queue down to
  // half of its bytes, so that the two sides take turns in batches rather
  // than a chunk at a time.
  // readWait: the longest a body read waits for bytes before it fails
  // (a backstop; the I/O side's own read limit normally fires first).
  Exchange(RequestInfo info, size_t chunkSize, size_t capacity, Duration readWait,
           std::function<void(bool answered)> wakeIo);

  Request& request() { return request_; }

  // --- I/O side ---
  // What the I/O side should do next.
  struct Next {
    bool responded = false;  // the handler's answer is ready
    bool space = false;      // the queue can take another chunk
  };
  // When nothing is to be done (no answer, no space) and `willWait`, the
  // answer or the read that brings the queue down to half wakes the I/O
  // side.
  Next poll(bool willWait);
  // An empty buffer of chunkSize bytes (recycled when possible).
  Chunk takeBuffer();
  size_t chunkSize() const;
  // Larger buffers and a larger queue from now on, for a body that turned
  // out long (a chunked one, whose length nobody declared); the smaller
  // buffers are not reused. Never shrinks.
  void lengthen(size_t chunkSize, size_t capacity);
  // Queues the filled part; an empty chunk just returns its buffer.
  void push(Chunk chunk);
  void finish();        // the whole body has been queued
  void fail(Error e);   // no more bytes will come; reads return e
  // The answer, once; nullopt before the handler answered.
  std::optional<Response> takeResponse();

  // --- worker side ---
  void respond(Response r);

 private:
  Result<size_t> read(char* buf, size_t n) override;
  Result<std::string_view> readView(char* scratch, size_t n) override;
  // Waits for bytes, the end or a failure (lock held); an error, or true
  // when bytes are queued (false at the end).
  Result<bool> waitLocked(std::unique_lock<std::mutex>& lock);
  void wakeIfWaitingLocked(std::unique_lock<std::mutex>& lock, bool answered);
  // Keeps an emptied chunk buffer of the current size for reuse, up to
  // what a full queue needs.
  void recycleLocked(Chunk chunk);
  // The buffers the queue may hold: as many as capacity_ bytes take, at
  // least one.
  size_t maxChunksLocked() const;

  Request request_;
  // The sizes (under mu_; only the I/O side changes them).
  size_t chunkSize_;
  size_t capacity_;
  const Duration readWait_;
  const std::function<void(bool)> wakeIo_;

  mutable std::mutex mu_;
  std::condition_variable data_;  // bytes, end or failure arrived
  std::deque<Chunk> chunks_;
  size_t offset_ = 0;  // read position in chunks_.front()
  size_t queued_ = 0;  // unread bytes in chunks_
  std::vector<std::unique_ptr<char[]>> spare_;  // emptied buffers of chunkSize_ bytes for reuse
  Chunk lent_;  // the chunk the last readView handed out
  bool ended_ = false;
  std::optional<Error> error_;
  bool ioWaiting_ = false;
  std::optional<Response> response_;
};

}  // namespace tp::http::detail
