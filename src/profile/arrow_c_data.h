// The Arrow C data interface and C stream interface: the plain C structs
// through which Arrow producers (pyarrow, polars, pandas, DuckDB, nanoarrow)
// hand over columnar data without a shared library between them. Copied as
// Apache Arrow publishes them; every consumer declares them itself, guarded
// by the same macros, so two copies in one build are harmless.
//
// Ownership: whoever holds a struct whose `release` is not null owns it and
// must call `release` exactly once; a struct whose `release` is null is
// released already (or was moved from). Children and dictionaries belong to
// their parent and are released with it. Moving a struct is a plain copy
// followed by setting the source's `release` to null.
#pragma once

#include <cstdint>
#include <cstring>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  // Array type description
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  // Release callback
  void (*release)(struct ArrowSchema*);
  // Opaque producer-specific data
  void* private_data;
};

struct ArrowArray {
  // Array data description
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  // Release callback
  void (*release)(struct ArrowArray*);
  // Opaque producer-specific data
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Callbacks providing stream functionality
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);

  // Release callback
  void (*release)(struct ArrowArrayStream*);

  // Opaque producer-specific data
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace vorel {

// The one owner of an ArrowSchema, ArrowArray or ArrowArrayStream: releases
// it when destroyed, unless released already. Lives in place (a producer's
// release callback may keep the struct's address), so neither copied nor
// moved.
template <class T>
class ArrowOwned {
 public:
  ArrowOwned() { std::memset(&value_, 0, sizeof value_); }
  ArrowOwned(const ArrowOwned&) = delete;
  ArrowOwned& operator=(const ArrowOwned&) = delete;
  ~ArrowOwned() { reset(); }

  // Takes over `*source` as the interface moves a struct: a plain copy,
  // then the source marked released. Releases what was held before.
  void take(T* source) {
    reset();
    std::memcpy(&value_, source, sizeof value_);
    source->release = nullptr;
  }
  // Releases the struct now (if it is not released already).
  void reset() {
    if (value_.release != nullptr) {
      value_.release(&value_);
      value_.release = nullptr;
    }
  }

  // The struct, for a producer to fill (when released) or to read.
  T* get() { return &value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  bool is_released() const { return value_.release == nullptr; }

 private:
  T value_;
};

}  // namespace vorel
