// KeyDirectory: from a record's key object to its column id, without
// encoding the key.
//
// One per Profiler. Records of one stream carry the same column names over
// and over: as the very same key objects (pickle, pandas, csv.DictReader), or
// as new, equal ones in every record (json.loads). The directory keeps, per
// name it has met, the column id under the interpreter's own hash of the
// text (cached inside every str object, and already computed when the record
// dict was built; the interpreter keys it per process), in a ProbeTable. A
// key is found by its hash and a compare of texts, never by hashing its
// bytes again and never by keeping the caller's key object (which the
// profiler must not keep alive):
//   - where the interpreter lends a str's UTF-8 in place (3.10 and later;
//     for ASCII text, the string's own bytes), the key's UTF-8 is compared
//     with the name the ColumnIndex keeps: no Python object is kept at all,
//     so nothing the profiler holds sits among the caller's objects and
//     keeps their memory from going back to the system;
//   - before 3.10, where reading UTF-8 means making a new bytes object, the
//     directory keeps a str of its own per name and compares it with the key
//     (PyUnicode_Compare: no encoding, no copy).
// A key met for the first time is encoded once and entered into the
// profiler's ColumnIndex.
//
// Only exact str keys are kept: a str subclass may define its own __hash__
// and __eq__ (Python code), and is looked up by its bytes every time.
//
// Not thread-safe by itself: interpreter lock held, like all of src/module/.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/probe_table.h"
#include "module/py_ref.h"
#include "profile/column_index.h"

namespace vorel {

// PyUnicode_AsUTF8AndSize, where the interpreter has it in the limited API.
using Utf8Reader = const char* (*)(PyObject*, Py_ssize_t*);

class KeyDirectory {
 public:
  KeyDirectory() = default;
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;
  ~KeyDirectory() { clear(); }

  // The id of the name of `key`, an exact str whose interpreter hash is
  // `hash`, or -1 if the directory has not met it. `columns` is the index
  // the ids belong to; `reader` is null before 3.10. Runs no Python code
  // and leaves no error set (a key that has no UTF-8, a lone surrogate, is
  // simply not found: the caller's encoding of it raises).
  std::int64_t find(PyObject* key, Py_hash_t hash, const ColumnIndex& columns, Utf8Reader reader) {
    std::string_view key_text;
    enum { kNotRead, kRead, kUnreadable } key_state = kNotRead;
    const Slot* slot = table_.find(static_cast<std::uint64_t>(hash), [&](const Slot& s) {
      if (s.hash != hash) return false;
      // Two exact str objects: no Python code, and no error, possible.
      if (s.text != nullptr) return PyUnicode_Compare(s.text, key) == 0;
      if (key_state == kNotRead) {
        Py_ssize_t size = 0;
        const char* data = reader(key, &size);
        if (data == nullptr) {
          PyErr_Clear();
          key_state = kUnreadable;
        } else {
          key_text = std::string_view(data, static_cast<std::size_t>(size));
          key_state = kRead;
        }
      }
      return key_state == kRead && columns.name(s.id_plus_one - 1) == key_text;
    });
    return slot == nullptr ? -1 : static_cast<std::int64_t>(slot->id_plus_one - 1);
  }

  // Enters column `id`, not yet entered, whose name's interpreter hash is
  // `hash`; `text` is the directory's own str of the name where find has no
  // reader (before 3.10), else null.
  void insert(PyRef text, Py_hash_t hash, std::uint32_t id) {
    table_.insert(static_cast<std::uint64_t>(hash), Slot{text.release(), hash, id + 1});
  }

  std::size_t size() const { return table_.size(); }
  // Room for `count` names in all, made in one step.
  void reserve(std::size_t count) { table_.reserve(count); }

  // Forgets every name (and lets every kept str go).
  void clear() {
    table_.for_each([](const Slot& s) { Py_XDECREF(s.text); });
    table_.release();
  }

 private:
  struct Slot {
    PyObject* text;  // strong reference before 3.10; else null
    Py_hash_t hash;
    std::uint32_t id_plus_one;  // 0: empty
  };
  struct SlotTraits {
    static bool is_empty(const Slot& slot) { return slot.id_plus_one == 0; }
    std::uint64_t hash_of(const Slot& slot) const { return static_cast<std::uint64_t>(slot.hash); }
  };

  internal::ProbeTable<Slot, SlotTraits> table_;
};

}  // namespace vorel
