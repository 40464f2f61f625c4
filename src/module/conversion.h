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
// The life of a value, and what each stage costs (records of shared key
// objects, on one core of the development machine):
//   1. the entry: PyDict_Next, and the key's column id: the id the same key
//      object had at this position of the previous record (one compare),
//      else the profiler's KeyDirectory (the interpreter's cached hash, one
//      probe, one text compare for a new key object: json.loads), else, for
//      a name never met, one UTF-8 encoding and the ColumnIndex (keyed
//      hash, a copy of the name);
//   2. the value's rule, on the exact built-in types without running any
//      protocol: an int or float read, or a str's UTF-8 (read in place on
//      Python 3.10+, an encoded copy dropped at once before) and its keyed
//      fingerprint (SipHash-1-3, a few nanoseconds for a short text);
//   3. a 16-byte entry in the record's small buffer, which is settled (equal
//      names: the later entry wins, when Python code ran or a str subclass
//      key was met) and added to the call's ColumnBatch: counters and
//      extremes of the column in the batch, and the fingerprint kept unless
//      the batch remembers it for the column (most repeats stop here);
//   4. after the last record, ProfileStore::observe_batch: one atomic add per
//      counter and one extreme test per column of the batch, and each kept
//      fingerprint into the column's sketch under its sketch_lock:
//   5. the sketch drops an item it remembers, else hashes it (SipHash-1-3
//      under the sketch's key) into a sparse code, skips a code its sorted
//      list holds, and gathers new codes until a fold merges them into the
//      list; once dense, the hash raises one six-bit register.
//
// Every record of a call is converted before anything reaches the store: a
// failure anywhere discards the whole batch, so a call is observed entirely
// or not at all (apart from what nested calls made by conversion code did).
// Pending signals are checked every few thousand entries, so a Ctrl-C ends a
// long call within milliseconds, with its KeyboardInterrupt and nothing
// observed.
//
// Thread safety: interpreter lock held, like all of src/module/. Python code
// run by rules 2 and 3 may mutate the record (a fault), the list being
// walked, or call the same profiler again; all of that is allowed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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
  ColumnIndex columns;
  KeyDirectory keys;
  int active_calls = 0;

  // Forgets everything if it has grown past its bound; only between calls.
  void trim();
};

// The body of Profiler.observe_dict(py_dict): binds, checks, converts one
// record and observes it.
void observe_dict(ProfileStore& store, RecordIndex& index, PyObject* args, PyObject* kwargs,
                  CallScope& scope);

// The body of Profiler.observe_dicts(py_list): binds, checks, converts every
// dict item (other items are skipped) and observes them as one batch.
void observe_dicts(ProfileStore& store, RecordIndex& index, PyObject* args, PyObject* kwargs,
                   CallScope& scope);

}  // namespace vorel
