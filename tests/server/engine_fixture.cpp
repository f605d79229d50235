/*
 * Runs a real Server on a temporary spool folder, with the status answers, the time and the log
 * under the test's control. A test calls start() first, because the job helpers reach the store
 * through the server it creates. Jobs go straight into that store instead of arriving over a print
 * protocol. The store, the configuration and the server read one shared clock, so moving it moves
 * time for all three.
 */
#include "server/engine_fixture.h"

#include <sys/stat.h>

#include "base/log.h"

namespace tp {

void PrintTo(const ReleaseResult& r, std::ostream* os) {
  *os << "{" << r.id << ", \"" << r.state << "\", \"" << r.error << "\"}";
}
void PrintTo(const RedirectResult& r, std::ostream* os) {
  *os << "{" << r.id << ", \"" << r.state << "\", \"" << r.error << "\", " << r.pagesDone << "}";
}
void PrintTo(const QuotaError& q, std::ostream* os) { *os << "{" << q.remaining << ", " << q.needed << "}"; }

}  // namespace tp

namespace tp::test {

// Counts the check even when the id is unknown. The lock is left to Status(), because taking the
// non-recursive mutex here as well would deadlock.
PrinterStatus ScriptedStatus::refresh(const std::string& id, std::stop_token) {
  refreshes++;
  return Status(id);
}

PrinterStatus ScriptedStatus::Status(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return PrinterStatus{"unknown", {}, zeroTime()};
  return it->second;
}

void ScriptedStatus::set(const std::string& id, const std::string& state, std::vector<std::string> reasons) {
  std::lock_guard lk(mu_);
  // The time stamp comes from the free now(), not from the fixture's TestClock.
  states_[id] = PrinterStatus{state, std::move(reasons), now()};
}

PrinterCfg printerCfg(const std::string& id, const std::string& uri, bool colour, std::vector<std::string> formats) {
  PrinterCfg p;
  p.id = id;
  p.name = "Printer " + id;
  p.location = "Floor " + id;
  p.uri = uri;
  p.colour = colour;
  p.formats = std::move(formats);
  return p;
}

UserCfg userCfg(const std::string& username) {
  UserCfg u;
  u.username = username;
  u.name = username;
  return u;
}

EngineTest::EngineTest() : clock_(std::make_shared<TestClock>(now())) {}

EngineTest::~EngineTest() {
  // The stop goes out first so that work watching the token can end before the server is
  // destroyed.
  stop_.request_stop();
  srv_.reset();
}

// A failed ASSERT leaves start() but not the calling test, and srv_ then stays null.
void EngineTest::start(Config site, EngineSettings settings, PrinterFactory printers) {
  site.path = dir_.file("tarnwey-print.json");
  site.spoolDir = dir_.file("spool");
  Status ok = site.normalise();
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The lambda holds its own reference to the clock, so its copies stay valid however long the
  // server keeps them.
  auto clock = [c = clock_] { return c->now(); };
  auto store = openStore(site.spoolDir, {.now = clock});
  ASSERT_TRUE(store.ok()) << store.error().message();
  ServerParts parts;
  // Moves site away, so the store above has to be opened from site.spoolDir before this.
  parts.config = std::make_shared<ConfigInForce>(std::make_shared<const Config>(std::move(site)), clock);
  parts.store = std::move(store.value());
  parts.status = source_ ? source_ : status_;
  parts.printers = std::move(printers);
  parts.clock = clock;
  parts.engine = settings;
  srv_ = std::make_unique<Server>(std::move(parts), stop_.get_token());
}

Session EngineTest::as(const std::string& username, const std::string& printer) const {
  Session s;
  s.username = username;
  s.name = username;
  s.printer = printer;
  return s;
}

// Creates the job as held with one history entry, then sets the requested state in a second step
// that adds no history. A fresh job therefore has a history of size 1.
int64_t EngineTest::addJob(const JobSpec& spec) {
  Job j;
  j.queue = "office";
  j.owner = spec.owner;
  j.host = "10.0.0.9";
  j.name = spec.name;
  j.format = spec.format;
  j.family = spec.family;
  j.pages = spec.pages;
  j.copies = spec.copies;
  j.sides = spec.sides;
  j.colourMode = spec.colourMode;
  j.state = "held";
  j.history.push_back({clock_->now(), "received from 10.0.0.9 as " + spec.owner});
  JobResult made = srv_->store().create(j);
  // EXPECT, not ASSERT: a gtest ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(made.status.ok());
  const int64_t id = made.job.id;
  writeFile(made.job.file, spec.document.empty() ? "%PDF-1.4 placeholder\n" : spec.document);
  JobResult set = srv_->store().update(id, [&](Job& x) -> tp::Status {
    x.state = spec.state;
    x.printer = spec.printer;
    x.remoteId = spec.remoteId;
    x.released = spec.released;
    x.done = spec.done;
    return {};
  });
  EXPECT_TRUE(set.status.ok());
  return id;
}

Job EngineTest::job(int64_t id) const {
  auto j = srv_->store().get(id);
  EXPECT_TRUE(j.has_value()) << "job " << id;
  return j.value_or(Job{});
}

bool EngineTest::hasDocument(int64_t id) const {
  struct stat st {};
  return ::stat(srv_->store().docPath(id).c_str(), &st) == 0;
}

std::vector<std::string> EngineTest::history(int64_t id) const {
  std::vector<std::string> out;
  for (const JobEvent& e : job(id).history) out.push_back(e.what);
  return out;
}

// Owned jointly by the LogCapture and the sink's lambda, so the lines stay valid for as long as
// either exists.
struct LogCapture::Shared {
  std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  log::setSink([s = shared_](std::string_view line) {
    std::lock_guard lk(s->mu);
    s->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::setSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(shared_->mu);
  return shared_->lines;
}

bool LogCapture::has(const std::string& fragment) const {
  // Searches a copy taken under the lock, so logging isn't held up meanwhile.
  for (const std::string& l : lines())
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace tp::test
