/*
 * Counts PDF pages in separate, resource-limited processes that are reused from one document to
 * the next. A count takes a slot, starts a process there if none lives, sends it the document's
 * descriptor over a socket, reads one answer and frees the slot. start() and Pending::result()
 * split this so the caller can do other work between sending and reading; countOpen() does it in
 * one go. The mutex guards the slots and flags, but is not held while a process is started,
 * awaited or reaped. No count at all means the caller must count some other way.
 */
#include "ipp/pdf_counter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "pagecount/protocol.h"
#include "platform/host.h"
#include "spool/document.h"

namespace tp {

namespace {

using Clock = std::chrono::steady_clock;

// Hands the document's descriptor to the process; false when the process
// is gone (its end of the socket closed).
bool sendDocument(int socket, int document) {
  // The descriptor travels as ancillary data beside this one byte. The receiver gets its own
  // duplicate, so the sender may close its copy after the call.
  char byte = 'c';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &document, sizeof document);
  for (;;) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE here instead of failing with EPIPE.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

// How waiting for a message from a process ended.
enum class Heard { Message, Ended, Late, Stopped };

// Waits for the process's next message until the deadline; the stop signal
// shuts the socket down, which wakes the wait at once.
Heard awaitMessage(int socket, Clock::time_point deadline, std::stop_token stop, std::string& text) {
  // If stop was already requested, the callback runs right here. Its destructor waits for a
  // callback running on another thread, so the socket number is not used after this function
  // returns.
  std::stop_callback wake(stop, [socket] { ::shutdown(socket, SHUT_RDWR); });
  for (;;) {
    if (stop.stop_requested()) return Heard::Stopped;
    // Rounded up: with 0.3 ms left the poll waits 1 ms, where rounding down would give 0 and
    // report Late too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Heard::Late;
    pollfd p{socket, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Heard::Ended;
    if (r == 0) continue;
    char buf[pagecount::kMaxMessage];
    ssize_t n = ::recv(socket, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A shutdown by the stop token reads as end of stream, just like an exit, so the token tells
    // them apart. A shutdown by the pool's stop() comes back as Ended.
    if (n <= 0) return stop.stop_requested() ? Heard::Stopped : Heard::Ended;
    text.assign(buf, static_cast<size_t>(n));
    return Heard::Message;
  }
}

// Kills a counting process and reaps it; its wait status.
int endPid(pid_t pid) {
  ::kill(pid, SIGKILL);
  // A process that had already died keeps its own exit status, because the kill does not alter it.
  // That is how callers can tell an exit code or SIGXCPU from this SIGKILL.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool setLimit(pid_t pid, __rlimit_resource resource, rlim_t value) {
  // Soft and hard limits are equal, so the process cannot raise its soft limit again.
  rlimit l{value, value};
  return ::prlimit(pid, resource, &l, nullptr) == 0;
}

// The counting program beside this process's own; empty when there is none.
std::string programBesideOurs() {
  auto self = runningProgram();
  if (!self) return {};
  std::string path = joinPath(dirName(*self), std::string(pagecount::kProgram));
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

}  // namespace

// There is at least one slot even when processes is 0. No process starts here; the first document
// sent in a slot starts it.
PdfCounterPool::PdfCounterPool(Options options)
    : opt_(std::move(options)), slots_(std::max<size_t>(opt_.processes, 1)), program_(opt_.program) {}

PdfCounterPool::~PdfCounterPool() { stop(); }

PdfCounterPool& PdfCounterPool::shared() {
  // Allocated and never deleted, so the destructor does not run at exit; only a call to stop()
  // ends its idle processes.
  static PdfCounterPool* pool = new PdfCounterPool(Options{.program = programBesideOurs()});
  return *pool;
}

// Also lifts the unusable mark, so counting is tried again. Processes already running keep the old
// program until they are replaced.
void PdfCounterPool::setProgram(std::string program) {
  std::lock_guard lk(mu_);
  program_ = std::move(program);
  unusable_ = false;
}

std::vector<pid_t> PdfCounterPool::pids() const {
  std::lock_guard lk(mu_);
  std::vector<pid_t> out;
  for (const Slot& s : slots_)
    if (s.process.pid > 0) out.push_back(s.process.pid);
  return out;
}

int PdfCounterPool::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

void PdfCounterPool::warnUnusable(const std::string& why) {
  {
    std::lock_guard lk(mu_);
    // Logs once until setProgram() clears the flag; meanwhile takeSlot() refuses at once.
    if (std::exchange(unusable_, true)) return;
  }
  log::warn("pdf page count", {{"err", why + ": pages are counted by a byte scan"}});
}

// The source is left without a pool, so its result() returns nothing and the slot is released only
// once, by the new owner.
PdfCounterPool::Pending::Pending(Pending&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      slot_(std::exchange(o.slot_, std::nullopt)),
      document_(std::move(o.document_)),
      path_(std::move(o.path_)),
      stop_(std::move(o.stop_)) {}

PdfCounterPool::Pending& PdfCounterPool::Pending::operator=(Pending&& o) noexcept {
  // The count being overwritten is collected first, or its slot would stay busy for good. This can
  // block as long as result() does.
  if (this != &o) {
    (void)result();
    pool_ = std::exchange(o.pool_, nullptr);
    slot_ = std::exchange(o.slot_, std::nullopt);
    document_ = std::move(o.document_);
    path_ = std::move(o.path_);
    stop_ = std::move(o.stop_);
  }
  return *this;
}

// Waits for the answer even when nobody wants it: the slot must be freed, and an unread answer
// would be taken for the next document's.
PdfCounterPool::Pending::~Pending() { (void)result(); }

std::optional<PdfCount> PdfCounterPool::Pending::result() {
  // Clearing pool_ makes a second call return nothing.
  PdfCounterPool* pool = std::exchange(pool_, nullptr);
  if (!pool) return std::nullopt;
  if (auto slot = std::exchange(slot_, std::nullopt)) {
    std::optional<PdfCount> counted = pool->answerInSlot(*slot, path_, stop_);
    pool->releaseSlot(*slot);
    return counted;
  }
  // No slot was free at start(), so the whole count happens now, including the wait for a slot.
  UniqueFd document = std::move(document_);
  return pool->countOpen(document.get(), path_, stop_);
}

std::optional<PdfCount> PdfCounterPool::count(const std::string& path, std::stop_token stop) {
  auto doc = openDocument(path);
  if (!doc) return std::nullopt;
  auto document = clearDescriptor(**doc);
  if (!document) return std::nullopt;
  return countOpen(document->get(), path, std::move(stop));
}

std::optional<PdfCount> PdfCounterPool::countOpen(int document, const std::string& path, std::stop_token stop) {
  std::optional<size_t> slot = takeSlot(path, stop, true);
  if (!slot) return std::nullopt;
  std::optional<PdfCount> counted;
  if (sendInSlot(*slot, document, stop)) counted = answerInSlot(*slot, path, stop);
  releaseSlot(*slot);
  return counted;
}

// Does not wait for a free slot, though it may wait for a new process to become ready. The Pending
// then holds either a slot with the document sent, or a copy of the descriptor to count later, or
// nothing.
PdfCounterPool::Pending PdfCounterPool::start(int document, std::string path, std::stop_token stop) {
  Pending p;
  bool busy = false;
  std::optional<size_t> slot = takeSlot(path, stop, false, &busy);
  if (slot) {
    if (!sendInSlot(*slot, document, stop)) {
      releaseSlot(*slot);
      return p;
    }
    p.slot_ = slot;
  } else if (busy) {
    // Duplicated because the caller may close its descriptor before result() is called, as
    // PageCount::start() does on return.
    p.document_ = UniqueFd(::fcntl(document, F_DUPFD_CLOEXEC, 0));
    if (!p.document_.valid()) return p;
  } else {
    return p;
  }
  // Set only on success: the early returns above leave no pool, so result() cannot release a slot
  // that was already released or never taken.
  p.pool_ = this;
  p.path_ = std::move(path);
  p.stop_ = std::move(stop);
  return p;
}

// Whoever marks a slot busy is the only one to change its process until releaseSlot(), and may
// therefore read it without the lock. Changes still take the lock, since pids() and stop() look at
// the slots from other threads.
std::optional<size_t> PdfCounterPool::takeSlot(const std::string& path, std::stop_token stop, bool wait,
                                               bool* busy) {
  std::unique_lock lk(mu_);
  if (unusable_) return std::nullopt;
  if (program_.empty()) {
    // warnUnusable() takes the same mutex, so it must be released first.
    lk.unlock();
    warnUnusable(std::string(pagecount::kProgram) + " is not installed beside the server");
    return std::nullopt;
  }
  auto freeSlot = [this] {
    return std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.busy; });
  };
  // While stop() runs nobody is ready, even with free slots; waiters go on once it has finished or
  // give up at their deadline.
  auto ready = [&] { return !stopping_ && freeSlot() != slots_.end(); };
  if (!wait) {
    if (!ready()) {
      if (busy) *busy = !stopping_ && !stop.stop_requested();
      return std::nullopt;
    }
  } else if (!freed_.wait_until(lk, stop, Clock::now() + opt_.documentWall, ready)) {
    if (!stop.stop_requested() && !stopping_)
      log::warn("pdf page count", {{"path", path}, {"err", "too many counts at once"}});
    return std::nullopt;
  }
  const auto slot = static_cast<size_t>(freeSlot() - slots_.begin());
  slots_[slot].busy = true;
  return slot;
}

void PdfCounterPool::releaseSlot(size_t slot) {
  {
    std::lock_guard lk(mu_);
    slots_[slot].busy = false;
  }
  // Both takers and stop() wait on this condition, so waking just one could wake the wrong one.
  freed_.notify_all();
}

bool PdfCounterPool::sendInSlot(size_t slot, int document, std::stop_token stop) {
  // The slot's process may have died while it waited (the send finds its
  // socket closed): a fresh one gets the document, once.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (slots_[slot].process.pid < 0 && startProcess(slot, stop) != Start::Started) return false;
    if (sendDocument(slots_[slot].process.socket.get(), document)) return true;
    // Reaps the process and empties the slot, which is what makes the next attempt start a new
    // one.
    endProcess(slot);
  }
  return false;
}

std::optional<PdfCount> PdfCounterPool::answerInSlot(size_t slot, const std::string& path, std::stop_token stop) {
  std::string text;
  const Heard heard =
      awaitMessage(slots_[slot].process.socket.get(), Clock::now() + opt_.documentWall, stop, text);
  std::optional<pagecount::Answer> answer;
  if (heard == Heard::Message) answer = pagecount::parseAnswer(text);
  if (!answer) {
    // Without a usable answer the process is always ended: if kept, a late answer could be read as
    // the count of the next document.
    const int status = endProcess(slot);
    const char* why = heard == Heard::Late      ? "over its time: ended"
                      : heard == Heard::Message ? "an answer that makes no sense: ended"
                      : WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU
                          ? "over its processor budget"
                          : "ended before it answered (over its memory budget?)";
    bool quiet;
    {
      std::lock_guard lk(mu_);
      quiet = heard == Heard::Stopped || stopping_;
    }
    if (!quiet) log::warn("pdf page count", {{"path", path}, {"err", std::string(pagecount::kProgram) + ": " + why}});
    return std::nullopt;
  }
  bool worn;
  {
    std::lock_guard lk(mu_);
    Process& p = slots_[slot].process;
    p.documents++;
    // A worn process is ended after its answer was taken, so this count still stands; the next
    // document in the slot starts a new one.
    worn = p.documents >= opt_.documentsPerProcess ||
           answer->cpuMs >= std::chrono::duration_cast<std::chrono::milliseconds>(opt_.processCpu).count();
  }
  if (worn) endProcess(slot);
  if (answer->outcome == pagecount::Outcome::Failed) return std::nullopt;
  return PdfCount{answer->pages, answer->outcome == pagecount::Outcome::Clean};
}

// Call only with the slot held and empty. Failed lets a later document try again; Unusable stops
// all tries until setProgram().
PdfCounterPool::Start PdfCounterPool::startProcess(size_t slot, std::stop_token stop) {
  std::string program;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Start::Failed;
    program = program_;
  }
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv is one whole message. Close-on-exec keeps
  // both ends out of other programs the server starts; the dup2 onto descriptor 0 clears it for
  // the intended copy.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    log::warn("pdf page count", {log::Attr(Error::fromErrno(errno, "socketpair"))});
    return Start::Failed;
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);

  // The program gets the socket as standard input, /dev/null as output and
  // error, no other descriptor, default signal handling and an empty
  // environment.
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&files, theirs.get(), 0);
  ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&files, 3);
  // Blocked and ignored signals survive exec, so without these sets the program would inherit the
  // server's.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string cpuArg = "--document-cpu=" + std::to_string(opt_.documentCpu.count());
  char* argv[] = {program.data(), const_cast<char*>(cpuArg.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, envp);
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  // With our copy closed, the process holds the only other end, and its exit shows at once as end
  // of stream rather than at the deadline.
  theirs.close();
  if (rc != 0) {
    Error e = Error::fromErrno(rc, "start " + program);
    // These errors would come back for each document; others, such as EAGAIN, may pass and are
    // only logged.
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC) {
      warnUnusable(e.message());
      return Start::Unusable;
    }
    log::warn("pdf page count", {log::Attr(e)});
    return Start::Failed;
  }

  // The limits hold before the process sees any document: it reads none
  // until it is sent one, after this.
  const auto hardCpu = static_cast<rlim_t>(opt_.processCpu.count() + opt_.documentCpu.count() + 1);
  // The extra room lets a process kept just below its total spend a full budget on one more
  // document: with processCpu 60 and documentCpu 10 the limit is 71 seconds.
  if (!setLimit(pid, RLIMIT_AS, static_cast<rlim_t>(opt_.memoryBytes)) || !setLimit(pid, RLIMIT_CPU, hardCpu) ||
      !setLimit(pid, RLIMIT_CORE, 0)) {
    log::warn("pdf page count", {log::Attr(Error::fromErrno(errno, "limit " + program))});
    endPid(pid);
    return Start::Failed;
  }
  const int socket = ours.get();
  {
    std::unique_lock lk(mu_);
    started_++;
    if (stopping_) {
      lk.unlock();
      endPid(pid);
      return Start::Failed;
    }
    // Stored before the wait below, so that stop() can find the socket and shut it down to wake
    // that wait.
    slots_[slot].process = Process{pid, std::move(ours), 0};
  }
  std::string text;
  const Heard heard = awaitMessage(socket, Clock::now() + opt_.documentWall, stop, text);
  // The ready message must be read before a document is sent, or it would be taken for the answer.
  if (heard == Heard::Message && text == pagecount::kReady) return Start::Started;
  const int status = endProcess(slot);
  // A program that ends by itself before it is ready cannot start here (its
  // library is missing, say): no use starting it for every document.
  if (heard == Heard::Ended && WIFEXITED(status)) {
    warnUnusable(program + " ended at start with status " + std::to_string(WEXITSTATUS(status)));
    return Start::Unusable;
  }
  return Start::Failed;
}

int PdfCounterPool::endProcess(size_t slot) {
  Process p;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock, so pids() no longer lists it, then killed and reaped outside,
    // since waitpid may block. The socket closes on return.
    p = std::move(slots_[slot].process);
    slots_[slot].process = Process{};
  }
  return p.pid > 0 ? endPid(p.pid) : 0;
}

void PdfCounterPool::stop() {
  std::vector<Process> ending;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (Slot& s : slots_)
      if (s.busy && s.process.socket.valid()) ::shutdown(s.process.socket.get(), SHUT_RDWR);
    // A slot held by a Pending stays busy until its result() or destructor runs, so this blocks
    // until then. Do not call it from a thread that still holds such a Pending.
    freed_.wait(lk, [this] { return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }); });
    for (Slot& s : slots_) {
      if (s.process.pid > 0) ending.push_back(std::move(s.process));
      s.process = Process{};
    }
    // The pool can be used again afterwards: waiting takers go on, and new processes start as
    // documents come.
    stopping_ = false;
  }
  freed_.notify_all();
  for (Process& p : ending) endPid(p.pid);
}

}  // namespace tp
