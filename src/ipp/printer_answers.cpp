#include "ipp/printer_answers.h"

#include <chrono>

#include "ipp/casefold.h"
#include "ipp/ops.h"
#include "server/server.h"
#include "store/store.h"

namespace tp {

namespace {

// What a request's answer is kept under, apart from the moment: the queue,
// how the request came, and its operation attributes as encoded (what it
// asks for; the version and request id before them are left out).
std::optional<std::string> answerKey(const QueueCfg& queue, const IppOrigin& origin, ipp_t* request) {
  auto wire = encodeIpp(request);
  if (!wire || wire->size() < 8) return std::nullopt;
  std::string key = queue.name;
  key += '\0';
  key += origin.tls ? 's' : 'p';
  key += origin.host;
  key += '\0';
  key.append(*wire, 8);
  return key;
}

// The moment an answer belongs to: printer-up-time's second and the wall
// clock's, in one number (either moving makes a new answer).
int64_t momentOf(Time now, Time started) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const int64_t up = duration_cast<seconds>(now - started).count();
  const int64_t wall = duration_cast<seconds>(now.time_since_epoch()).count();
  return up * 2 + (wall & 1);
}

// Writes the request's version number and request id into an encoded
// answer, as encodeAnswer does.
void stamp(std::string& wire, ipp_t* request) {
  int minor = 0;
  const int major = ippGetVersion(request, &minor);
  const uint32_t id = static_cast<uint32_t>(ippGetRequestId(request));
  wire[0] = static_cast<char>(major);
  wire[1] = static_cast<char>(minor);
  for (int i = 0; i < 4; i++) wire[4 + static_cast<size_t>(i)] = static_cast<char>(id >> (24 - 8 * i));
}

int countHeld(Store& store, const std::string& queue) {
  int held = 0;
  store.forEach([&](const Job& j) {
    if (j.state == jobstate::kHeld && foldedEqual(j.queue, queue)) held++;
  });
  return held;
}

}  // namespace

std::optional<int> PrinterAnswers::cachedHeld(Server& server, const std::string& queue) {
  const uint64_t version = server.store().version();
  std::lock_guard lock(mu_);
  auto it = held_.find(queue);
  if (it == held_.end() || it->second.version != version) return std::nullopt;
  return it->second.count;
}

std::optional<std::string> PrinterAnswers::cachedAnswer(const std::string& key, const ConfigPtr& cfg, int held,
                                                        int64_t moment, ipp_t* request) {
  std::string wire;
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(key);
    if (it == answers_.end() || it->second.cfg != cfg || it->second.held != held || it->second.moment != moment)
      return std::nullopt;
    wire = it->second.wire;
  }
  stamp(wire, request);
  return wire;
}

std::optional<std::string> PrinterAnswers::quick(Server& server, const ConfigPtr& cfg, const QueueCfg& queue,
                                                 const IppOrigin& origin, ipp_t* request) {
  auto held = cachedHeld(server, queue.name);
  if (!held) return std::nullopt;
  auto key = answerKey(queue, origin, request);
  if (!key) return std::nullopt;
  return cachedAnswer(*key, cfg, *held, momentOf(server.clock(), server.started()), request);
}

Result<std::string> PrinterAnswers::answer(Server& server, const ConfigPtr& cfg, const QueueCfg& queue,
                                           const IppOrigin& origin, ipp_t* request) {
  std::optional<int> held = cachedHeld(server, queue.name);
  if (!held) {
    // Counted under the store's lock; kept only when no change came
    // between reading the version and the end of the walk.
    const uint64_t before = server.store().version();
    held = countHeld(server.store(), queue.name);
    if (server.store().version() == before) {
      std::lock_guard lock(mu_);
      held_[queue.name] = Held{before, *held};
    }
  }
  const Time now = server.clock();
  const int64_t moment = momentOf(now, server.started());
  auto key = answerKey(queue, origin, request);
  if (key) {
    if (auto wire = cachedAnswer(*key, cfg, *held, moment, request)) return std::move(*wire);
  }

  IppPtr a = ippAnswer(request, IPP_STATUS_OK);
  RequestedAttrs want(request);
  PrinterFacts facts{*cfg, queue, origin, *held, server.started(), now};
  const bool empty = addPrinterAttrs(a.get(), facts, want) == 0;
  auto wire = encodeAnswer(a.get(), request);
  if (!wire) return wire.error();
  if (empty) appendEmptyGroup(*wire, IPP_TAG_PRINTER);
  if (key) {
    std::lock_guard lock(mu_);
    // Answers of an older configuration go with it (they would keep it
    // alive), and past the cap all go.
    if (answers_.size() >= kMaxAnswers || (!answers_.empty() && answers_.begin()->second.cfg != cfg))
      answers_.clear();
    answers_[*key] = Answer{cfg, *held, moment, *wire};
  }
  return wire;
}

}  // namespace tp
