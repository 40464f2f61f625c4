// Record conversion: Python dicts straight into a ColumnBatch, and the
// bodies of observe_dict and observe_dicts.
//
// A record is walked through the dict's own storage (PyDict_Next, so a
// subclass's items/keys/__iter__ are never used). Keys must be str (or a str
// subclass) and name columns; values are classified by the first rule that
// succeeds:
//   1. the None object                      -> null
//   2. index protocol, fits signed 64 bits  -> integer (int, bool, __index__)
//   3. float conversion                     -> float (NaN -> null)
//   4. str that encodes as strict UTF-8     -> text, by its keyed fingerprint
//   5. anything else                        -> null
// A failed rule's error is cleared, with three exceptions that end the call:
// FaultException raised by Python code (re-raised as a new FaultException),
// errors outside the Exception hierarchy (KeyboardInterrupt, SystemExit, ...)
// and MemoryError, which keep their meaning for the caller unchanged.
//
// The life of a value, and what each stage costs (rough figures from perf
// on one core of the development machine; the walk alone, PyDict_Next and
// a type check, is about 15 ns an entry):
//   1. the key's column: the batch column the same key object had at this
//      position of the previous record (one compare, ~1 ns; in a one-record
//      call, the id, of the previous call's record, confirmed by the name's
//      bytes since the address alone is kept, ~3 ns); else, in a batch, the
//      column whose name the previous record had at this position,
//      confirmed by the key's bytes (~4 ns, the json.loads case, where
//      every record brings new key objects); else the profiler's
//      KeyDirectory (the interpreter's cached hash, one probe, one text
//      compare: ~10 ns); else, for a name never met, the ColumnIndex
//      (keyed hash, a copy of the name: a few hundred ns, once);
//   2. the value's rule, on the exact built-in types without running any
//      protocol: an int or float read (~3 ns), or a str's UTF-8 and its
//      keyed fingerprint (SipHash-1-3, ~5 ns for a short text). The UTF-8
//      is read as the string stores it (str_utf8.h), leaving nothing in
//      the caller's string: an ASCII string's own bytes (~1 ns), other text
//      encoded into the call's buffer (~5 ns for a short text), a str
//      subclass instance as an encoded copy made and dropped (~25 ns). A
//      value of any other type runs the protocols (Python code, far more);
//   3. a 16-byte entry in the record's small buffer, then the call's
//      ColumnBatch: the column's counters and extremes, and the fingerprint
//      kept in the column's run (8 bytes) unless the batch remembers it for
//      the column (~5 ns; most repeats of a column of few values stop here);
//      in a call whose first record has more than a few hundred entries,
//      the value as it is instead (kind and payload, 9 bytes while records
//      are built alike, ~2 ns), its column's counters left to the pass;
//   4. after the last record, ProfileStore::observe_batch, column after
//      column: one atomic add per counter and one test per extreme (~20 ns
//      a column, once per call), then the column's run into its sketch as
//      one run (SharedSketch::add_items). A wide call's columns are worked
//      out from their runs of raw values first (~3 ns a value);
//   A one-record call (observe_dict) skips the batch: each value goes
//   straight to its column in the store (ProfileStore::observe_record), its
//   fingerprint only if the profiler's ColumnIndex does not remember giving
//   it to that sketch already, which saves the sketch the work; the
//   record's fingerprints go to their sketches together
//   (SharedSketch::add_each);
//   5. the sketch hashes a run's items a block at a time, four at once with
//      AVX-512 or AVX2 (~3 ns each, against ~8 ns one at a time), without
//      its lock. A dense sketch tests each hash against its registers still
//      without the lock, and only a hash that may raise its register takes
//      the lock (a few in a hundred once a column has many more distinct
//      values than registers; ~3 ns to raise it). A sparse sketch takes the
//      block under its lock: the block's codes the sorted list holds are
//      dropped (~4 ns), the rest sorted and merged into the list together
//      (~15 ns a new code at a few thousand codes).
//
// Every record of a call is converted before anything reaches the store: a
// failure anywhere discards the whole batch, so a call is observed entirely
// or not at all (apart from what nested calls made by conversion code did).
// Pending signals are checked every few thousand entries, so a Ctrl-C ends a
// long call within milliseconds, with its KeyboardInterrupt and nothing
// observed. The check waits for the end of the record being read, unless
// the record goes on for some sixty thousand entries more.
//
// Thread safety: interpreter lock held, like all of src/module/. Python code
// run by rules 2 and 3, a signal handler, or a finalizer the collector runs
// while an exception object is made may mutate the record (a fault), the
// list being walked, or call the same profiler again; all of that is
// allowed. No key, value or record borrowed from a dict or list is used
// after such code may have run unless the call holds a reference to it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/binding.h"
#include "module/call_protocol.h"
#include "module/key_directory.h"
#include "profile/column_batch.h"
#include "profile/column_index.h"
#include "profile/profile_store.h"

namespace vorel {

// What a Profiler keeps between calls to read records fast: its column ids.
// Grows with the distinct names met, and is forgotten (at the start of a
// call that is not nested in another) once it holds more than a bounded
// number of names, so a stream of ever new names cannot grow it for good.
struct RecordIndex {
  // The key object seen at one entry position of the last one-record call,
  // by address only (no reference is held: the object may be gone), and the
  // id of its name.
  struct KeyGuess {
    const PyObject* key = nullptr;
    std::uint32_t id = 0;
  };

  ColumnIndex columns;
  KeyDirectory keys;
  std::vector<KeyGuess> key_guesses;  // by entry position; ids of `columns`
  std::vector<RecordValue> entries;   // a one-record call's values, between calls empty
  // By column id: the last walk over a record's entries that met the name,
  // so that a name met twice in one record is told at once.
  std::vector<std::uint32_t> name_stamps;
  std::uint32_t last_name_stamp = 0;
  bool entries_taken = false;  // by the one-record call running
  int active_calls = 0;

  // Forgets everything if it has grown past its bound; only between calls.
  void trim();
};

// The body of Profiler.observe_dict(py_dict): binds, checks, converts one
// record and observes it.
void observe_dict(ProfileStore& store, RecordIndex& index, const CallArguments& arguments,
                  CallScope& scope);

// The body of Profiler.observe_dicts(py_list): binds, checks, converts every
// dict item (other items are skipped) and observes them as one batch.
void observe_dicts(ProfileStore& store, RecordIndex& index, const CallArguments& arguments,
                   CallScope& scope);

}  // namespace vorel
