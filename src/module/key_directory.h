// KeyDirectory: from a record's key object to its column id, without
// encoding the key.
//
// One per Profiler. Records of one stream carry the same column names over
// and over: as the very same key objects (pickle, pandas, csv.DictReader), or
// as new, equal ones in every record (json.loads). The directory keeps, per
// name it has met, a str of its own with the same text (never the caller's
// key object, which the profiler must not keep alive), in a ProbeTable keyed
// by the interpreter's own hash of the text (cached inside every str object,
// and already computed when the record dict was built; the interpreter keys
// it per process). A key is found by comparing texts with that str: no UTF-8
// encoding, no hashing of the bytes, no copy. A key met for the first time
// is encoded once and entered into the profiler's ColumnIndex.
//
// Only exact str keys are kept: a str subclass may define its own __hash__
// and __eq__ (Python code), and is looked up by its bytes every time.
//
// Not thread-safe by itself: interpreter lock held, like all of src/module/.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/py_ref.h"
#include "sketch/probe_table.h"

namespace vorel {

class KeyDirectory {
 public:
  KeyDirectory() = default;
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;
  ~KeyDirectory() { clear(); }

  // The id of the name of `key`, an exact str whose interpreter hash is
  // `hash`, or -1 if the directory has not met it. Runs no Python code.
  std::int64_t find(PyObject* key, Py_hash_t hash) {
    const Slot* slot = table_.find(static_cast<std::uint64_t>(hash), [&](const Slot& s) {
      // Two exact str objects: no Python code, and no error, possible.
      return s.hash == hash && PyUnicode_Compare(s.text, key) == 0;
    });
    return slot == nullptr ? -1 : static_cast<std::int64_t>(slot->id);
  }

  // Enters `text` (a new reference to an exact str of the directory's own,
  // not yet entered, whose interpreter hash is `hash`) for column `id`.
  void insert(PyRef text, Py_hash_t hash, std::uint32_t id) {
    table_.insert(static_cast<std::uint64_t>(hash), Slot{text.release(), hash, id});
  }

  std::size_t size() const { return table_.size(); }

  // Lets every kept key go.
  void clear() {
    table_.for_each([](const Slot& s) { Py_DECREF(s.text); });
    table_.release();
  }

 private:
  struct Slot {
    PyObject* text;  // strong reference; null: empty
    Py_hash_t hash;
    std::uint32_t id;
  };
  struct SlotTraits {
    static bool is_empty(const Slot& slot) { return slot.text == nullptr; }
    std::uint64_t hash_of(const Slot& slot) const { return static_cast<std::uint64_t>(slot.hash); }
  };

  internal::ProbeTable<Slot, SlotTraits> table_;
};

}  // namespace vorel
