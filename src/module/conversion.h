// Record conversion: Python dicts into the rows the profiling core consumes,
// and the bodies of observe_dict and observe_dicts.
//
// A record is walked through the dict's own storage (PyDict_Next, so a
// subclass's items/keys/__iter__ are never used). Keys must be str (or a str
// subclass) and become UTF-8 names; values are classified into a RowValue by
// the first rule that succeeds:
//   1. the None object                      -> Null
//   2. index protocol, fits signed 64 bits  -> Int   (int, bool, __index__)
//   3. float conversion                     -> Float (NaN -> Null)
//   4. str that encodes as strict UTF-8     -> Str   (a view of the encoding)
//   5. anything else                        -> Null
// A failed rule's error is cleared, with three exceptions that end the call:
// FaultException raised by Python code (re-raised as a new FaultException),
// errors outside the Exception hierarchy (KeyboardInterrupt, SystemExit, ...)
// and MemoryError, which keep their meaning for the caller unchanged.
//
// Every record of a call is converted before anything reaches the store:
// a failure anywhere discards the whole batch, so a call is observed entirely
// or not at all (apart from what nested calls made by conversion code did).
//
// Views (names, Str values) point into UTF-8 encodings held by the call's
// CallScope; the batch is valid until the call returns.
//
// Thread safety: interpreter lock held, like all of src/module/. Python code
// run by rules 2 and 3 may mutate the record (a fault), the list being
// walked, or call the same profiler again; all of that is allowed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "module/call_protocol.h"
#include "profile/profile_store.h"
#include "profile/row.h"

namespace vorel {

// Converts the records of one call into rows of one batch.
class RowConverter {
 public:
  RowConverter(CallScope& scope, RowBatch& batch) : scope_(scope), batch_(batch) {}
  RowConverter(const RowConverter&) = delete;
  RowConverter& operator=(const RowConverter&) = delete;

  // Appends the row converted from `dict` (a dict or dict subclass instance,
  // kept alive by the caller). Throws PythonError (a key that is not a str,
  // a key that does not encode, or an error that rules may not clear) or
  // Fault (the dict changed during the walk); the batch is then unusable and
  // must be discarded.
  void row_from_dict(PyObject* dict);

  // Classifies one value (borrowed). Reports no error of its own; throws only
  // for the errors that end the call (see the file comment).
  RowValue value_from_object(PyObject* value);

 private:
  // A key object's encoded name, entered once into the batch's name table
  // and cached by object identity for the call: the scope holds the key and
  // its encoding, so the address cannot be reused for another object while
  // the call runs.
  struct KeySlot {
    PyObject* key;  // null when the slot is empty
    std::uint32_t name_index;  // in the batch's name table
    bool is_subclass;  // a str subclass may compare equal to a distinct key
  };

  // The batch name index of `key`, the entry at `position` of its row.
  std::uint32_t name_at(std::size_t position, PyObject* key);
  // The cache slot of `key`, filled (encoding the key) on first sight.
  KeySlot slot_from_key(PyObject* key);
  RowValue value_from_generic(PyObject* value);
  RowValue value_from_str(PyObject* value);
  KeySlot& find_slot(PyObject* key);
  void grow_cache();

  CallScope& scope_;
  RowBatch& batch_;
  // Set while converting a row when two of its entries may carry the same
  // name: a str subclass key, or Python code that ran and may have
  // reshuffled the dict.
  bool names_may_repeat_ = false;

  static constexpr std::size_t kInlineSlots = 32;  // a power of two
  KeySlot inline_slots_[kInlineSlots] = {};
  // The key slot last seen at each entry position of a row.
  std::vector<KeySlot> by_position_;
  std::vector<KeySlot> heap_slots_;
  KeySlot* slots_ = inline_slots_;
  std::size_t slot_mask_ = kInlineSlots - 1;
  unsigned slot_shift_ = 64 - 5;  // 64 - log2(slot count)
  std::size_t key_count_ = 0;
};

// The body of Profiler.observe_dict(py_dict): binds, checks, converts one
// record and observes it as a batch of one row.
void observe_dict(ProfileStore& store, PyObject* args, PyObject* kwargs,
                  CallScope& scope);

// The body of Profiler.observe_dicts(py_list): binds, checks, converts every
// dict item (other items are skipped) and observes them as one batch.
void observe_dicts(ProfileStore& store, PyObject* args, PyObject* kwargs,
                   CallScope& scope);

}  // namespace vorel
