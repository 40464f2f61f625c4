// KeyDirectory: from a record's key object to its column id, without
// encoding the key.
//
// One per Profiler. Records of one stream carry the same column names over
// and over: as the very same key objects (pickle, pandas, csv.DictReader), or
// as new, equal ones in every record (json.loads). The directory keeps, per
// name it has met, the column id under the interpreter's own hash of the
// text (cached inside every str object, and already computed when the record
// dict was built; the interpreter keys it per process), in a ProbeTable. A
// key is found by its hash and a compare of its UTF-8, read as the string
// stores it (str_utf8.h), with the name the ColumnIndex keeps: the key's
// bytes are never hashed again, and no Python object is kept at all, so
// nothing the profiler holds sits among the caller's objects and keeps their
// memory from going back to the system.
//
// Only exact str keys whose text reads as stored are entered: a str
// subclass may define its own __hash__ and __eq__ (Python code), and is
// looked up by its bytes every time, as is a string that must be encoded.
//
// Not thread-safe by itself: interpreter lock held, like all of src/module/.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/probe_table.h"
#include "profile/column_index.h"

namespace vorel {

class KeyDirectory {
 public:
  KeyDirectory() = default;
  KeyDirectory(const KeyDirectory&) = delete;
  KeyDirectory& operator=(const KeyDirectory&) = delete;

  // The id of the name `text`, the UTF-8 of an exact str key whose
  // interpreter hash is `hash`, or -1 if the directory has not met it.
  // `columns` is the index the ids belong to. Runs no Python code.
  std::int64_t find(Py_hash_t hash, std::string_view text, const ColumnIndex& columns) {
    const Slot* slot = table_.find(static_cast<std::uint64_t>(hash), [&](const Slot& s) {
      return s.hash == hash && columns.name(s.id_plus_one - 1) == text;
    });
    return slot == nullptr ? -1 : static_cast<std::int64_t>(slot->id_plus_one - 1);
  }

  // Enters column `id`, not yet entered, whose name's interpreter hash is
  // `hash`.
  void insert(Py_hash_t hash, std::uint32_t id) {
    table_.insert(static_cast<std::uint64_t>(hash), Slot{hash, id + 1});
  }

  std::size_t size() const { return table_.size(); }
  // Room for `count` names in all, made in one step.
  void reserve(std::size_t count) { table_.reserve(count); }

  // Forgets every name.
  void clear() { table_.release(); }

 private:
  struct Slot {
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
