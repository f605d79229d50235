// The store's file as a snapshot plus a journal, so that a change costs
// the size of the changed record, however many jobs the store holds.
//
// Design note
//
//   Files (in the spool folder). jobs.json is the snapshot, in the jobs.json
//   format; jobs.journal holds every change saved since that snapshot was
//   written. A journal is a sequence of records, each a 4-byte payload
//   length and the payload's 4-byte CRC-32C (both little-endian), then the
//   payload: one kind byte and a JSON text.
//     'S' {"bytes":N,"crc32c":C}  first record: the size and CRC-32C of the
//                                 jobs.json this journal follows
//     'J' <job record>            a job added or changed: its whole record
//                                 in the form of an entry of "jobs"
//     'R' {"id":N}                a job removed
//   A save appends the records of every job changed since the last save
//   with one write and one fdatasync; the store runs one save at a time, and
//   all changes made while one save waits for the disk go out with the next
//   one (group commit).
//
//   Snapshot. When the journal grows past the snapshot's size (at least
//   4 MiB), a background thread writes a new snapshot from a copy of the
//   records taken under the store's lock. Records saved meanwhile still go
//   to the old journal and are kept aside too. Then, holding the journal
//   (saves wait): jobs.journal.tmp is written with the new snapshot's 'S'
//   record and the records kept aside, and synced; jobs.json.tmp is renamed
//   over jobs.json and the folder synced; jobs.journal.tmp is renamed over
//   jobs.journal and the folder synced. Opening replays a journal only when
//   its 'S' record matches the jobs.json in place, jobs.journal then
//   jobs.journal.tmp, so a crash at any instant recovers every saved change:
//   before the first rename the old snapshot and journal match; after it
//   the new snapshot and jobs.journal.tmp do.
//
//   The same switch, without a background thread, writes the snapshot at
//   open (after a replay), at a clean stop, and at the save after a failed
//   append (which may have left part of a record on the disk).
//
//   Replay. A record cut short at the end of a journal (a crash in the
//   middle of an append) is dropped. A record that fails its check before
//   the end stops the open with "<file>: damaged record at offset N", never
//   a silent loss of the records after it.
//
// Internal to the store unit. Not thread-safe except as the store uses it
// (load, then saves one at a time; write under the store's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/job_file.h"

namespace tp {

struct JournalOptions {
  // The least journal size that starts a snapshot (it also waits for the
  // journal to pass the snapshot's own size).
  int64_t snapshotGap = 4 << 20;
  // A seam for crash tests: called at each step of a save and of a
  // snapshot switch, named ("append written", "append synced", ...).
  std::function<void(std::string_view step)> step = nullptr;
};

// The snapshot and journal files of the spool folder dir.
std::unique_ptr<JobFile> journalJobFile(std::string dir, JournalOptions opts = {});

}  // namespace tp
