#include "module/conversion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "module/binding.h"

namespace vorel {
namespace {

constexpr std::string_view kObserveDictParameters[] = {"py_dict"};
constexpr std::string_view kObserveDictsParameters[] = {"py_list"};

constexpr CallSignature kObserveDictSignature{
    .class_name = "Profiler",
    .function_name = "observe_dict",
    .parameter_names = kObserveDictParameters,
    .required_count = 1,
};
constexpr CallSignature kObserveDictsSignature{
    .class_name = "Profiler",
    .function_name = "observe_dicts",
    .parameter_names = kObserveDictsParameters,
    .required_count = 1,
};

std::string_view bytes_view(PyObject* bytes) {
  return std::string_view(PyBytes_AsString(bytes),
                          static_cast<std::size_t>(PyBytes_Size(bytes)));
}

// A FaultException raised by Python code inside a value's conversion (for
// example one that re-raises an earlier fault) still ends the call as a
// fault: the notice and the original traceback go to standard error, and the
// call raises a new FaultException with the same text.
[[noreturn]] void end_with_python_fault(PyObject* fault_type,
                                        FetchedError error) {
  PyRef message(PyObject_Str(error.value.get()));
  if (!message) {
    PyErr_Clear();
    message = PyRef(PyUnicode_FromString("<unprintable FaultException>"));
    if (!message) throw_python_error();
  }
  std::fputs(
      "vorel: FaultException raised by Python code while a record value was "
      "being converted; the call ends with a new FaultException. The original "
      "follows.\n",
      stderr);
  std::fflush(stderr);
  error.restore();
  PyErr_PrintEx(0);  // 0: leave sys.last_* as the caller's own code set them
  PyErr_SetObject(fault_type, message.get());
  throw_python_error();
}

// Called with the error of a failed rule set. Clears what a rule may
// swallow; ends the call (throws) on everything else. The one place that
// decides which errors a conversion may swallow.
void settle_rule_error() {
  FetchedError error = FetchedError::fetch();
  PyObject* type = error.type.get();
  if (type == nullptr) return;
  // FaultException exists only once some call has faulted; creating it here
  // would be wasted, since Python code cannot raise a class it never saw.
  PyObject* fault_type = existing_fault_exception_type();
  if (fault_type != nullptr && PyErr_GivenExceptionMatches(type, fault_type)) {
    end_with_python_fault(fault_type, std::move(error));
  }
  // KeyboardInterrupt, SystemExit, GeneratorExit (not Exceptions) and
  // MemoryError ask for the call to stop; swallowing them as "not a number"
  // would lose an interrupt or hide exhausted memory.
  if (PyErr_GivenExceptionMatches(type, PyExc_Exception) &&
      !PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
    return;  // `error` drops it: the rule simply failed
  }
  error.restore();
  throw_python_error();
}

RowValue float_value(double value) {
  if (std::isnan(value)) return NullValue{};
  return value;
}

// Where a key pointer lands in the cache: Fibonacci hashing of the address
// (its low bits are alignment zeros), top bits of the product.
std::size_t key_hash(PyObject* key, unsigned shift) {
  const auto address = reinterpret_cast<std::uintptr_t>(key);
  return static_cast<std::size_t>(
      (static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ull) >> shift);
}

// Row batches kept for later calls on this thread.
//
// A batch of 10,000 records of 19 columns is several megabytes of entries;
// made and freed per call, that memory is mapped, faulted in page by page
// and unmapped again every time. Each call leases a batch instead and gives
// it back, emptied, when it ends. A pool rather than one batch per thread:
// Python code run during conversion may call observe_dicts again, and that
// nested call leases a batch of its own. Batches above kMaxRetainedBytes
// are freed rather than kept, so one huge call does not pin its memory.
class BatchLease {
 public:
  BatchLease() {
    std::vector<std::unique_ptr<RowBatch>>& pool = spare_batches();
    if (pool.empty()) {
      batch_ = std::make_unique<RowBatch>();
    } else {
      batch_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  BatchLease(const BatchLease&) = delete;
  BatchLease& operator=(const BatchLease&) = delete;

  ~BatchLease() {
    // Views in the batch point into objects that the call's scope is about
    // to release; clear() drops them all.
    batch_->clear();
    std::vector<std::unique_ptr<RowBatch>>& pool = spare_batches();
    if (batch_->capacity_bytes() <= kMaxRetainedBytes && pool.size() < kMaxSpareBatches) {
      pool.push_back(std::move(batch_));
    }
  }

  RowBatch& batch() { return *batch_; }

 private:
  static constexpr std::size_t kMaxRetainedBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxSpareBatches = 2;

  static std::vector<std::unique_ptr<RowBatch>>& spare_batches() {
    // Reserved up front, so giving a batch back never allocates.
    thread_local std::vector<std::unique_ptr<RowBatch>> pool = [] {
      std::vector<std::unique_ptr<RowBatch>> batches;
      batches.reserve(kMaxSpareBatches);
      return batches;
    }();
    return pool;
  }

  std::unique_ptr<RowBatch> batch_;
};

}  // namespace

RowConverter::KeySlot& RowConverter::find_slot(PyObject* key) {
  std::size_t index = key_hash(key, slot_shift_);
  while (slots_[index].key != nullptr && slots_[index].key != key) {
    index = (index + 1) & slot_mask_;
  }
  return slots_[index];
}

void RowConverter::grow_cache() {
  const std::size_t old_count = slot_mask_ + 1;
  std::vector<KeySlot> grown(old_count * 2, KeySlot{});
  std::vector<KeySlot> old = std::move(heap_slots_);
  KeySlot* old_slots = slots_;
  heap_slots_ = std::move(grown);
  slots_ = heap_slots_.data();
  slot_mask_ = old_count * 2 - 1;
  --slot_shift_;
  for (std::size_t i = 0; i < old_count; ++i) {
    if (old_slots[i].key != nullptr) find_slot(old_slots[i].key) = old_slots[i];
  }
}

std::uint32_t RowConverter::name_at(std::size_t position, PyObject* key) {
  // Records of one list usually carry the same key objects in the same
  // order, so the key at this position in the previous row is the first
  // guess; a key object maps to one name for the whole call.
  if (position < by_position_.size() && by_position_[position].key == key) {
    names_may_repeat_ |= by_position_[position].is_subclass;
    return by_position_[position].name_index;
  }
  const KeySlot slot = slot_from_key(key);
  if (position >= by_position_.size()) by_position_.resize(position + 1);
  by_position_[position] = slot;
  names_may_repeat_ |= slot.is_subclass;
  return slot.name_index;
}

RowConverter::KeySlot RowConverter::slot_from_key(PyObject* key) {
  KeySlot* slot = &find_slot(key);
  if (slot->key == key) return *slot;

  const bool is_exact = Py_TYPE(key) == &PyUnicode_Type;
  if (!is_exact && !has_type_flag(key, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    set_conversion_error(key, "PyString");
    throw_python_error();
  }
  // Strict UTF-8 of the string's own data; a subclass's __str__ is never
  // called. A lone surrogate raises the interpreter's UnicodeEncodeError.
  PyRef encoded(PyUnicode_AsUTF8String(key));
  if (!encoded) throw_python_error();
  scope_.hold_borrowed(key);
  const std::string_view name = bytes_view(scope_.hold(std::move(encoded)));

  // Keep the load at most 3/4 so probes stay short.
  if ((key_count_ + 1) * 4 > (slot_mask_ + 1) * 3) {
    grow_cache();
    slot = &find_slot(key);
  }
  *slot = KeySlot{key, batch_.add_name(name), !is_exact};
  ++key_count_;
  return *slot;
}

RowValue RowConverter::value_from_str(PyObject* value) {
  PyRef encoded(PyUnicode_AsUTF8String(value));
  if (!encoded) {
    settle_rule_error();  // a lone surrogate: the value is Null
    return NullValue{};
  }
  return bytes_view(scope_.hold(std::move(encoded)));
}

RowValue RowConverter::value_from_object(PyObject* value) {
  if (value == Py_None) return NullValue{};

  // Exact built-in types first: the same results as the generic rules, but
  // without running the protocols (and without raising and clearing the
  // TypeErrors that the generic rules use to say "not applicable").
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      if (integer == -1 && PyErr_Occurred() != nullptr) {
        settle_rule_error();
        return NullValue{};
      }
      return static_cast<std::int64_t>(integer);
    }
    // Outside the 64-bit range: the float rule rounds it to the nearest
    // double, or fails (and gives Null) when even a double cannot hold it.
    const double rounded = PyLong_AsDouble(value);
    if (rounded == -1.0 && PyErr_Occurred() != nullptr) {
      settle_rule_error();
      return NullValue{};
    }
    return rounded;
  }
  if (type == &PyFloat_Type) return float_value(PyFloat_AsDouble(value));
  if (type == &PyUnicode_Type) return value_from_str(value);
  if (type == &PyBool_Type) return std::int64_t{value == Py_True ? 1 : 0};
  if (type == &PyDict_Type || type == &PyList_Type ||
      type == &PyTuple_Type || type == &PyBytes_Type) {
    return NullValue{};  // none of these has __index__, __float__ or text
  }
  return value_from_generic(value);
}

RowValue RowConverter::value_from_generic(PyObject* value) {
  // __index__ and __float__ are Python code: they may drop the value from
  // the dict (keep it alive) and reshuffle the dict (names may repeat).
  scope_.hold_borrowed(value);
  names_may_repeat_ = true;

  if (PyRef index(PyNumber_Index(value)); index) {
    const long long integer = PyLong_AsLongLong(index.get());
    if (integer != -1 || PyErr_Occurred() == nullptr) {
      return static_cast<std::int64_t>(integer);
    }
    settle_rule_error();
  } else {
    settle_rule_error();
  }

  const double real = PyFloat_AsDouble(value);
  if (real != -1.0 || PyErr_Occurred() == nullptr) return float_value(real);
  settle_rule_error();

  if (has_type_flag(value, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    return value_from_str(value);
  }
  return NullValue{};
}

void RowConverter::row_from_dict(PyObject* dict) {
  names_may_repeat_ = false;
  const Py_ssize_t expected = PyDict_Size(dict);
  if (expected < 0) throw_python_error();
  // Counts down the entries still expected; the walk may yield no more.
  Py_ssize_t remaining = expected;
  Py_ssize_t position = 0;
  std::size_t entry_index = 0;
  for (;;) {
    if (PyDict_Size(dict) != expected) {
      raise_fault("dictionary changed size during iteration");
    }
    if (remaining < 0) {
      raise_fault("dictionary keys changed during iteration");
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    --remaining;
    // The name first: the key is then held by the scope before any Python
    // code that the value's conversion runs can remove it from the dict.
    const std::uint32_t name_index = name_at(entry_index++, key);
    batch_.add(name_index, value_from_object(value));
  }
  // Equal names in one row: the later entry's value wins.
  batch_.end_row(names_may_repeat_);
}

void observe_dict(ProfileStore& store, PyObject* args, PyObject* kwargs,
                  CallScope& scope) {
  PyObject* slots[1];
  bind_arguments(kObserveDictSignature, args, kwargs, slots, scope);
  PyObject* py_dict = slots[0];
  check_argument_type(py_dict, Py_TPFLAGS_DICT_SUBCLASS, "py_dict", "PyDict");

  BatchLease lease;
  RowBatch& batch = lease.batch();
  batch.reserve_rows(1);
  RowConverter converter(scope, batch);
  converter.row_from_dict(py_dict);
  store.observe_rows(batch);
}

void observe_dicts(ProfileStore& store, PyObject* args, PyObject* kwargs,
                   CallScope& scope) {
  PyObject* slots[1];
  bind_arguments(kObserveDictsSignature, args, kwargs, slots, scope);
  PyObject* py_list = slots[0];
  check_argument_type(py_list, Py_TPFLAGS_LIST_SUBCLASS, "py_list", "PyList");

  // The length is read once; the bound is re-read at every step, so Python
  // code that shrinks the list during conversion ends the walk early and
  // code that grows it adds nothing to this call.
  const Py_ssize_t length = PyList_Size(py_list);
  if (length < 0) throw_python_error();
  BatchLease lease;
  RowBatch& batch = lease.batch();
  batch.reserve_rows(static_cast<std::size_t>(length));
  RowConverter converter(scope, batch);
  for (Py_ssize_t index = 0;;) {
    const Py_ssize_t current = PyList_Size(py_list);
    if (current < 0) throw_python_error();
    if (index >= std::min(length, current)) break;
    PyObject* item = PyList_GetItem(py_list, index);
    if (item == nullptr) throw_python_error();
    ++index;
    if (!has_type_flag(item, Py_TPFLAGS_DICT_SUBCLASS)) continue;
    // Conversion may run Python code that drops the item from the list.
    converter.row_from_dict(scope.hold_borrowed(item));
  }
  store.observe_rows(batch);
}

}  // namespace vorel
