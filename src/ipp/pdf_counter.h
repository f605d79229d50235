// Counting the pages of PDFs in helper processes that live across
// documents: the page counting program (tarnwey-pagecount, beside the
// server's own program) reads each PDF with qpdf's library in a process of
// its own, so that a hostile document can cost the server neither memory
// nor more than a bounded wait, and no process is started per document.
//
// Design: a fixed number of slots (two by default), each empty or holding
// one counting process. A count takes a free slot (waiting for one up to
// its wall time), starts the slot's process when there is none (lazily,
// with posix_spawn, so the server is never forked), hands it the open
// document and waits for its answer; a count in two steps (start, then
// Pending::result) takes a slot at its start only when one is free and
// keeps it in between, so that the caller's own work overlaps the
// process's without waiting behind other counts. Each process runs within limits set
// on it from outside: address space (RLIMIT_AS), processor time per
// document and in all. A process that dies, answers nonsense, goes over
// its wall time per document, or is still counting when the caller's stop
// signal or stop() comes is killed and reaped, its slot emptied, and that
// count fails (the caller scans the bytes instead); the next count starts a
// fresh process. A process is also replaced after documentsPerProcess
// documents or processCpu of processor time, so that a slow leak in the
// library cannot grow without bound.
//
// Lock: mu_ guards the slots (busy flag, process id and socket). The slot's
// owner (the thread whose count took it) is the only one that talks to its
// process and the only one that ends it, outside the lock; stop() only
// shuts the socket of a busy slot down, which wakes its owner. Processes
// are reaped by their own pid, never by waiting on any child.
//
// Threads: any thread; count() blocks (call it from a worker thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/fd.h"

namespace tp {

// What the library made of a PDF.
struct PdfCount {
  int pages = 0;
  bool clean = false;  // read without warnings; else the count may be short
};

class PdfCounterPool {
 public:
  struct Options {
    std::string program;  // the counting program, a full path; empty: none
    size_t processes = 2;
    int64_t memoryBytes = int64_t{512} << 20;     // address space of a process
    std::chrono::seconds documentCpu{10};         // processor time per document
    std::chrono::milliseconds documentWall{30000};  // waiting per document, a free slot included
    int documentsPerProcess = 1000;
    std::chrono::seconds processCpu{120};  // processor time, after which a process is replaced
  };

  explicit PdfCounterPool(Options options);
  // stop().
  ~PdfCounterPool();
  PdfCounterPool(const PdfCounterPool&) = delete;
  PdfCounterPool& operator=(const PdfCounterPool&) = delete;

  // The pool the server's page counts use: the counting program beside
  // this process's executable, the default budgets. Never destroyed (a
  // process's exit closes the sockets, and its counting processes end).
  static PdfCounterPool& shared();

  // A count handed to a process, its answer not yet read: the caller can
  // do other work (sync the document, say) while the process counts. It
  // holds its slot until result() or its end (which waits for the answer
  // and drops it). When no slot was free at its start, it holds the
  // document instead and result() counts as count() does. Movable, not
  // copyable.
  class Pending {
   public:
    Pending() = default;
    Pending(Pending&& o) noexcept;
    Pending& operator=(Pending&& o) noexcept;
    ~Pending();
    // The count (as count() describes); once only, later calls give none.
    std::optional<PdfCount> result();

   private:
    friend class PdfCounterPool;
    PdfCounterPool* pool_ = nullptr;  // none: nothing to count, result() is none
    std::optional<size_t> slot_;      // the slot whose process counts the document
    UniqueFd document_;               // without a slot: the document, counted by result()
    std::string path_;                // for the log
    std::stop_token stop_;
  };

  // Counts the pages of the PDF at path (a document the server holds,
  // read through spool/document.h; the process gets its clear bytes). None
  // when it could not be counted here: the library could not read it, the
  // program is missing or would not start, the document went over its
  // budget, no slot came free within the wall time, or `stop` was raised.
  // The first time the program is found missing or unusable, one warning
  // is logged; from then on counts return none at once until setProgram.
  std::optional<PdfCount> count(const std::string& path, std::stop_token stop = {});
  // The same count in two steps: the document (open for reading; path
  // only names it in the log) goes to a process now when a slot is free
  // (blocking only while the slot's process starts), and the answer is
  // read by the Pending's result(). Never waits for a slot: many callers
  // at once must not queue their other work behind the counts.
  Pending start(int document, std::string path, std::stop_token stop = {});

  // Ends every counting process: idle ones at once, busy ones by waking
  // their counts (which fail) and waiting for them to end theirs. A count
  // after stop() starts new processes.
  void stop();

  // Another counting program, for processes started from now on (the
  // server's tests and benchmarks run from their own folders).
  void setProgram(std::string program);

  // For tests and diagnostics: the ids of the counting processes alive
  // now, and how many have been started in all.
  std::vector<pid_t> pids() const;
  int started() const;

 private:
  struct Process {
    pid_t pid = -1;
    UniqueFd socket;  // our end of the conversation
    int documents = 0;
  };
  struct Slot {
    Process process;
    bool busy = false;
  };
  enum class Start { Started, Failed, Unusable };

  // Takes a free slot, waiting for one up to the wall time when `wait`;
  // none when there is none, the program is unusable or the pool stops
  // (*busy tells the first: every slot was taken).
  std::optional<size_t> takeSlot(const std::string& path, std::stop_token stop, bool wait, bool* busy = nullptr);
  // The count of an open document: a slot, its process's answer.
  std::optional<PdfCount> countOpen(int document, const std::string& path, std::stop_token stop);
  void releaseSlot(size_t slot);
  // Hands the document to the slot's process (started when there is none);
  // the caller owns the slot. False when it could not.
  bool sendInSlot(size_t slot, int document, std::stop_token stop);
  // The answer of the slot's process to the document sent; the caller owns
  // the slot.
  std::optional<PdfCount> answerInSlot(size_t slot, const std::string& path, std::stop_token stop);
  // Starts the slot's process and waits until it is ready.
  Start startProcess(size_t slot, std::stop_token stop);
  // Kills and reaps the slot's process (the caller owns the slot); its
  // wait status.
  int endProcess(size_t slot);
  // Logs why the program cannot be used, the first time only.
  void warnUnusable(const std::string& why);

  const Options opt_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;  // a slot came free
  std::vector<Slot> slots_;
  std::string program_;
  bool unusable_ = false;  // the program is missing or does not start
  bool stopping_ = false;  // stop() is ending the processes: no slot is taken, none started
  int started_ = 0;
};

}  // namespace tp
