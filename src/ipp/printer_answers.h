// The answers to Get-Printer-Attributes, built once per change instead of
// once per request: the print dialogs of every computer ask them again and
// again, and the answer of a queue only moves with the configuration, the
// queue's held jobs and the printer-up-time second.
//
// Design note
//
//   An answer is what the attribute builder (addPrinterAttrs) makes for
//   one queue of one configuration snapshot, for a request as it came
//   (its TLS and Host, and its operation attributes: what it asks for),
//   with the queue's held jobs and the up-time second of that moment.
//   The encoded answer is kept under all of that; a later request with
//   the same gets a copy with its own version number and request id
//   written in. A new configuration, a held job more or less, or the next
//   second makes the next request build it again.
//
//   The held jobs of a queue are counted by walking the store (under its
//   lock), and kept with the store's version of that moment: while the
//   version has not moved the count is still true, and reading the
//   version takes no lock.
//
//   Threads. The I/O thread only looks up (quick()): it never walks the
//   store and never builds, so it never waits on the store's lock or does
//   more than a map look-up and a copy under this cache's own mutex, which
//   is held only for look-ups and inserts (never while building or
//   counting). Workers count and build (answer()) and fill the cache.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.h"
#include "ipp/attrs.h"
#include "ippcodec/message.h"

namespace tp {

class Server;

class PrinterAnswers {
 public:
  // The encoded answer to a Get-Printer-Attributes request on `queue` of
  // `cfg`, counting the queue's held jobs and building the answer when the
  // cache has none for this moment. Any thread that may block on the
  // store's lock (a worker). Fails only when the answer cannot be encoded.
  Result<std::string> answer(Server& server, const ConfigPtr& cfg, const QueueCfg& queue, const IppOrigin& origin,
                             ipp_t* request);

  // The same from the cache alone, never waiting: none when the held count
  // or the answer of this moment is not there yet. For the I/O thread.
  std::optional<std::string> quick(Server& server, const ConfigPtr& cfg, const QueueCfg& queue,
                                   const IppOrigin& origin, ipp_t* request);

  // Most answers kept: the Host a client sends is part of the key, so a
  // client could make up any number of them; past this the cache starts
  // over.
  static constexpr size_t kMaxAnswers = 256;

 private:
  struct Held {
    uint64_t version = 0;
    int count = 0;
  };
  struct Answer {
    ConfigPtr cfg;  // kept, so that a snapshot's address is never taken by another while cached
    int held = 0;
    int64_t moment = 0;  // the up-time and wall-clock second it was built in
    std::string wire;
  };
  // The cached held count of the queue at the store's current version.
  std::optional<int> cachedHeld(Server& server, const std::string& queue);
  // The cached answer for key at this moment, with the request's version
  // and id written in.
  std::optional<std::string> cachedAnswer(const std::string& key, const ConfigPtr& cfg, int held, int64_t moment,
                                          ipp_t* request);

  std::mutex mu_;
  std::map<std::string, Held, std::less<>> held_;     // by queue name as configured
  std::map<std::string, Answer, std::less<>> answers_;  // by answerKey()
};

}  // namespace tp
