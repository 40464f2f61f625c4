#include "module/conversion.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "base/kept_scratch.h"
#include "module/binding.h"
#include "module/str_utf8.h"
#include "profile/fingerprint.h"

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

// Entries between two checks for pending signals: a few hundred
// microseconds of ordinary records. The check waits for the end of the
// record being read, where nothing of the record is in use, unless the
// record goes on for kEntriesPastDueInRecord more entries (about a
// millisecond): only then is a record read on after a signal handler ran.
constexpr int kEntriesPerSignalCheck = 4096;
constexpr int kEntriesPastDueInRecord = 61440;

// The buffer for one record a profiler keeps between one-record calls, at
// most.
constexpr std::size_t kMaxKeptRecordBytes = std::size_t{15} << 17;

// The batch buffers of the last call on this thread, for the next one,
// within the thread's budget of kept scratch (base/kept_scratch.h): a
// buffer dropped after every call is mapped afresh by the next, which then
// pays a page fault for every four kilobytes it writes, a tenth of a
// 10,000-record call's time. A call nested in another (Python code run
// during conversion) finds them taken and makes its own.
struct SpareBatch {
  ColumnBatch::Storage storage;
  std::vector<RecordValue> entries;  // the record being read
  bool taken = false;
  KeptScratch budget;
};
// Reached through a call the compiler does not inline: in a shared object a
// thread_local's address costs a call into the dynamic loader, which the
// compiler would otherwise repeat at every use.
[[gnu::noinline]] SpareBatch& spare_batch() {
  thread_local SpareBatch spare;
  return spare;
}

// Names a RecordIndex may hold before it is forgotten between calls.
constexpr std::size_t kMaxIndexedNames = std::size_t{1} << 16;

// Entry positions of a one-record call whose keys a RecordIndex remembers
// for the next one.
constexpr std::size_t kMaxKeyGuesses = 1024;

// Whether `name` is the `size` bytes at `data`. Column names are short, so
// the bytes are compared in a few word loads rather than by a call.
inline bool same_bytes(std::string_view name, const char* data, Py_ssize_t size) {
  if (name.size() != static_cast<std::size_t>(size)) return false;
  const std::size_t n = name.size();
  const char* a = name.data();
  const auto load64 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const auto load32 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, data, n) == 0;
    // Two words that overlap when n < 16.
    return load64(a) == load64(data) && load64(a + n - 8) == load64(data + n - 8);
  }
  if (n >= 4) return load32(a) == load32(data) && load32(a + n - 4) == load32(data + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != data[i]) return false;
  }
  return true;
}

// --- UTF-8 of a str ----------------------------------------------------------

// The strict UTF-8 of `str` (a str or subclass instance) as an encoded copy
// that `keep` holds: for a string read_utf8 cannot read as stored. The copy
// is dropped with `keep`, and nothing is left in the string. False, with the
// interpreter's UnicodeEncodeError set, for a lone surrogate.
bool copy_utf8(PyObject* str, PyRef& keep, std::string_view& out) {
  keep = PyRef(PyUnicode_AsUTF8String(str));
  if (!keep) return false;
  out = std::string_view(PyBytes_AsString(keep.get()),
                         static_cast<std::size_t>(PyBytes_Size(keep.get())));
  return true;
}

// --- errors of the rules -----------------------------------------------------

// A FaultException raised by Python code inside a value's conversion (for
// example one that re-raises an earlier fault) still ends the call as a
// fault: the notice and the original traceback go to standard error, and the
// call raises a new FaultException with the same text.
[[noreturn]] void end_with_python_fault(PyObject* fault_type, FetchedError error) {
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

// --- one call's records ------------------------------------------------------

// Reads the records of one call into its batch.
class RecordReader {
 public:
  // A reader that adds each record to `batch`, or, with no batch, reads the
  // one record of the call for ProfileStore::observe_record. `entries` is
  // the buffer the record is read into.
  // Fingerprints are made under the profile's `keys`.
  RecordReader(CallScope& scope, RecordIndex& index, const ProfileKeys& keys, ColumnBatch* batch,
               std::vector<RecordValue>& entries)
      : scope_(scope), index_(index), keys_(keys), batch_(batch), entries_(entries) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Adds the record `dict` (a dict or dict subclass instance, kept alive by
  // the caller) to the batch. Throws PythonError (a key that is not a str, a
  // key that does not encode, an error that rules may not clear, a signal
  // handler's error) or Fault (the dict changed during the walk); the batch
  // must then be discarded.
  void read_record(PyObject* dict);

  // Reads the one record of a call without a batch (same errors as
  // read_record); its values, one per column, are in entries() afterwards.
  void read_single_record(PyObject* dict) {
    read_entries(dict);
    drop_repeated_names();
  }
  std::span<const RecordValue> entries() const { return entries_; }

  // Runs the signal handlers if a check is due. Only between two records
  // of a list, before the next one is fetched: a handler may free any of
  // them. Throws PythonError with a handler's error.
  void check_signals_between_records() {
    if (--entries_to_signal_check_ <= 0) {
      entries_to_signal_check_ = kEntriesPerSignalCheck;
      check_signals();
    }
  }

  // Makes room in the batch for the fingerprints of a list of `length`
  // records: in each column, and in all for a wide batch, judged by the
  // list's first record.
  void reserve_for(PyObject* list, Py_ssize_t length) {
    if (length < 2) return;
    PyObject* first = PyList_GetItem(list, 0);
    if (first == nullptr || !has_type_flag(first, Py_TPFLAGS_DICT_SUBCLASS)) {
      PyErr_Clear();
      return;
    }
    const Py_ssize_t entries = PyDict_Size(first);
    if (entries <= 0) return;
    // Records this wide keep their values raw (column_batch.h).
    if (static_cast<std::size_t>(entries) > ColumnBatch::kLastWideColumns && batch_->empty()) {
      batch_->keep_raw_values();
    }
    const auto records = static_cast<std::size_t>(length);
    batch_->expect_records(records, static_cast<std::size_t>(entries));
    // Room for the first record's names, up to the bound the index is
    // trimmed to, made at once rather than grown to.
    const std::size_t names =
        std::min<std::size_t>(static_cast<std::size_t>(entries), kMaxIndexedNames);
    index_.columns.reserve(names);
    index_.keys.reserve(names);
    guesses_.reserve(names);
  }

 private:
  // One entry of the record being read.
  using Entry = RecordValue;
  static constexpr std::uint32_t kNull = RecordValue::kNull;
  static constexpr std::uint32_t kNumber = RecordValue::kNumber;
  static constexpr std::uint32_t kText = RecordValue::kText;

  // A guess of the key object at one entry position, and the batch column
  // of its name.
  struct Guess {
    PyObject* key = nullptr;  // held by the scope; null once objects are no longer guessed
    std::uint32_t column = 0;
    std::uint32_t misses = 0;
    bool has_column = false;  // `column` is the last one met at this position
    // `key` is a str subclass: another key of a record may have its name.
    bool key_is_subclass = false;
  };
  static constexpr std::uint32_t kMissesBeforeGuessingStops = 2;

  // Where the entry of `key` at `position` goes: its batch column when
  // reading into a batch, else the id of its name.
  std::uint32_t entry_target(std::size_t position, PyObject* key);
  std::uint32_t column_id(std::size_t position, PyObject* key);
  // Whether `key` is an exact str whose UTF-8 is the name of batch column
  // `column`. Leaves no error set.
  bool has_name_of(std::uint32_t column, PyObject* key);
  // The id the key at `position` had in the index's last one-record call,
  // if `key` is that same object and still carries that name; else -1.
  std::int64_t remembered_id(std::size_t position, PyObject* key);
  void remember_id(std::size_t position, PyObject* key, std::uint32_t id);
  void read_entries(PyObject* dict);
  void drop_repeated_names();
  // The id of `key`'s name, entered into the index if new; `name` is set to
  // the index's copy of the name.
  std::uint32_t new_column_id(PyObject* key, std::string_view& name);
  Entry value_entry(std::uint32_t id, PyObject* value, PyObject* dict);
  Entry generic_entry(std::uint32_t id, PyObject* value, PyObject* dict);
  Entry text_entry(std::uint32_t id, PyObject* value, PyObject* dict);
  Entry failed_rule_entry(std::uint32_t id, PyObject* dict);
  // Whether the float conversion of `value`, an int subclass instance, is
  // int's own. May run Python code (a class attribute lookup); leaves no
  // error set unless one ends the call.
  bool converts_like_int(PyObject* value);
  void add_record_entries();
  void hold_record(PyObject* dict);
  void before_python_code(PyObject* dict);
  static void check_signals();

  static Entry number_entry(std::uint32_t id, double v) {
    if (std::isnan(v)) return Entry{id, kNull, 0};
    return Entry{id, kNumber, std::bit_cast<std::uint64_t>(v)};
  }
  // A 64-bit integer: a number when a double holds it, else an integer
  // entry, which keeps its value for a fingerprint of its own (its extremes
  // are still its nearest double).
  static Entry integer_entry(std::uint32_t id, std::int64_t v) {
    if (double_holds(v)) return number_entry(id, static_cast<double>(v));
    return Entry{id, RecordValue::kInteger, static_cast<std::uint64_t>(v)};
  }
  static Entry unsigned_entry(std::uint32_t id, std::uint64_t v) {
    if (double_holds(v)) return number_entry(id, static_cast<double>(v));
    return Entry{id, RecordValue::kUnsigned, v};
  }
  // An int of 2^63 to 2^64 - 1 as an unsigned entry; else (an int outside
  // that range) nothing, with no error set.
  static std::optional<Entry> high_unsigned_entry(std::uint32_t id, PyObject* value) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();  // OverflowError, raised here: beyond 2^64 - 1
      return std::nullopt;
    }
    return unsigned_entry(id, v);
  }

  CallScope& scope_;
  RecordIndex& index_;
  const ProfileKeys& keys_;
  ColumnBatch* batch_;                 // null for a one-record call
  Utf8Buffer utf8_buffer_;             // the text of the last non-ASCII str read
  std::vector<RecordValue>& entries_;  // the record being read
  std::vector<Guess> guesses_;         // by entry position
  bool guessing_ = false;              // from the second record of the call on
  // Set while reading a record when two of its entries may carry the same
  // name: a str subclass key, or Python code that ran and may have
  // reshuffled the dict.
  bool names_may_repeat_ = false;
  bool dict_held_ = false;  // the record is held by the scope
  // Set when Python code may have run since the record's size was last
  // checked (before_python_code). Nothing else can change the dict while
  // the interpreter lock is held.
  bool code_may_have_run_ = false;
  int entries_to_signal_check_ = kEntriesPerSignalCheck;
};

void RecordReader::hold_record(PyObject* dict) {
  if (!dict_held_) {
    scope_.hold_borrowed(dict);
    dict_held_ = true;
  }
}

void RecordReader::before_python_code(PyObject* dict) {
  // Python code may run next: a signal handler, a value's __index__ or
  // __float__, or, wherever a new exception object is made, the finalizers
  // of the garbage the collector then frees. It can drop the record from
  // the list being walked, so the record is held from here on; it can
  // change the record, whose size is therefore checked before the next
  // entry; and it can reshuffle the record without changing its size, so
  // that the walk meets a name twice. Whatever it frees of the record's
  // keys and values must not be read after it: callers take the record's
  // next entry only after the code has run.
  hold_record(dict);
  names_may_repeat_ = true;
  code_may_have_run_ = true;
}

void RecordReader::check_signals() {
  // A handler that raises (Ctrl-C's KeyboardInterrupt) ends the call with
  // its error; nothing of the call is observed.
  if (PyErr_CheckSignals() < 0) throw_python_error();
}

RecordReader::Entry RecordReader::failed_rule_entry(std::uint32_t id, PyObject* dict) {
  // Settling the error makes its exception object: the collector may run.
  before_python_code(dict);
  settle_rule_error();
  return Entry{id, kNull, 0};
}

std::uint32_t RecordReader::entry_target(std::size_t position, PyObject* key) {
  // Records of one list usually carry the same key objects in the same
  // order, so the key at this position in the previous record is the first
  // guess, which gives the batch column at once. A guessed key is held by
  // the call's scope, so its address cannot be taken by another object
  // while the call runs; a position whose key changes from record to record
  // (json.loads) stops being guessed.
  Guess* guess = nullptr;
  if (guessing_) {
    if (position >= guesses_.size()) guesses_.resize(position + 1);
    guess = &guesses_[position];
    if (guess->key == key) {
      // What column_id would have noted for this key.
      names_may_repeat_ = names_may_repeat_ || guess->key_is_subclass;
      return guess->column;
    }
    // Another key object, most often with the name the previous record had
    // here (json.loads makes new keys for every record): the bytes decide.
    if (guess->has_column && has_name_of(guess->column, key)) return guess->column;
  }
  const std::uint32_t id = column_id(position, key);
  if (batch_ == nullptr) return id;
  const std::uint32_t column = batch_->column_of(id);
  if (guess != nullptr) {
    if (guess->misses < kMissesBeforeGuessingStops) {
      ++guess->misses;
      *guess = Guess{scope_.hold_borrowed(key), column, guess->misses, true,
                     Py_TYPE(key) != &PyUnicode_Type};
    } else {
      // Objects are no longer held (that would hold every record's keys):
      // from here on only the name is guessed.
      *guess = Guess{nullptr, column, guess->misses, true};
    }
  }
  return column;
}

bool RecordReader::has_name_of(std::uint32_t column, PyObject* key) {
  std::string_view text;
  // A string that does not read as stored goes the long way.
  if (Py_TYPE(key) != &PyUnicode_Type || !read_utf8(key, utf8_buffer_, text)) return false;
  return same_bytes(index_.columns.name(batch_->columns()[column].id), text.data(),
                    static_cast<Py_ssize_t>(text.size()));
}

std::uint32_t RecordReader::column_id(std::size_t position, PyObject* key) {
  if (batch_ == nullptr) {
    if (const std::int64_t id = remembered_id(position, key); id >= 0) {
      return static_cast<std::uint32_t>(id);
    }
  }
  std::uint32_t id;
  std::string_view text;
  if (Py_TYPE(key) == &PyUnicode_Type && read_utf8(key, utf8_buffer_, text)) {
    const Py_hash_t hash = PyObject_Hash(key);  // cached in the str; no Python code
    if (hash == -1) throw_python_error();
    const std::int64_t found = index_.keys.find(hash, text, index_.columns);
    if (found >= 0) {
      id = static_cast<std::uint32_t>(found);
    } else {
      id = index_.columns.intern(text);
      index_.keys.insert(hash, id);
    }
    if (batch_ == nullptr) remember_id(position, key, id);
  } else if (Py_TYPE(key) == &PyUnicode_Type) {
    // A str that does not read as stored (a lone surrogate raises here):
    // an encoded copy every time, never entered into the directory.
    std::string_view name;
    id = new_column_id(key, name);
  } else {
    if (!has_type_flag(key, Py_TPFLAGS_UNICODE_SUBCLASS)) {
      // 'PyString', not 'str': callers match this text (see
      // set_conversion_error), so it stays.
      set_conversion_error(key, "PyString");
      throw_python_error();
    }
    // A str subclass may compare equal to another key of the record: by its
    // bytes every time, never through its own __hash__ or __eq__.
    names_may_repeat_ = true;
    std::string_view name;
    id = new_column_id(key, name);
  }
  return id;
}

std::int64_t RecordReader::remembered_id(std::size_t position, PyObject* key) {
  // One-record calls of a stream usually pass the same key objects in the
  // same order (a dict built from one list of names, or a template record
  // copied). The key at each position is remembered by its address alone,
  // without a reference: it may have died since, and another str be living
  // at that address now. So a match of addresses is only a hint, and the
  // name is confirmed by its bytes, which is what decides a column.
  if (position >= index_.key_guesses.size()) return -1;
  const RecordIndex::KeyGuess guess = index_.key_guesses[position];
  if (guess.key != key || Py_TYPE(key) != &PyUnicode_Type) return -1;
  if (guess.id >= index_.columns.size()) return -1;
  std::string_view text;
  if (!read_utf8(key, utf8_buffer_, text)) return -1;  // the long way
  if (!same_bytes(index_.columns.name(guess.id), text.data(),
                  static_cast<Py_ssize_t>(text.size()))) {
    return -1;
  }
  return guess.id;
}

void RecordReader::remember_id(std::size_t position, PyObject* key, std::uint32_t id) {
  std::vector<RecordIndex::KeyGuess>& guesses = index_.key_guesses;
  if (position >= kMaxKeyGuesses) return;
  if (position >= guesses.size()) guesses.resize(position + 1);
  guesses[position] = RecordIndex::KeyGuess{key, id};
}

std::uint32_t RecordReader::new_column_id(PyObject* key, std::string_view& name) {
  // Strict UTF-8 of the string's own data; a subclass's __str__ is never
  // called. A lone surrogate raises the interpreter's UnicodeEncodeError.
  PyRef keep;
  if (!read_utf8(key, utf8_buffer_, name) && !copy_utf8(key, keep, name)) throw_python_error();
  const std::uint32_t id = index_.columns.intern(name);
  name = index_.columns.name(id);  // the index's copy outlives `keep`
  return id;
}

RecordReader::Entry RecordReader::text_entry(std::uint32_t id, PyObject* value, PyObject* dict) {
  std::string_view text;
  PyRef keep;
  PyRef held_value;
  if (!read_utf8(value, utf8_buffer_, text)) {
    // An encoded copy, which fails with a new exception object for a lone
    // surrogate (the value is then null); the collector may run as it is
    // made, so the record, and the value being encoded, are held first.
    hold_record(dict);
    held_value = PyRef::borrow(value);
    if (!copy_utf8(value, keep, text)) return failed_rule_entry(id, dict);
  }
  return Entry{id, kText, text_fingerprint(keys_, text)};
}

RecordReader::Entry RecordReader::value_entry(std::uint32_t id, PyObject* value, PyObject* dict) {
  if (value == Py_None) return Entry{id, kNull, 0};
  // Exact built-in types first: the same results as the generic rules, but
  // without running the protocols (and without raising and clearing the
  // TypeErrors that the generic rules use to say "not applicable").
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      if (integer == -1 && PyErr_Occurred() != nullptr) return failed_rule_entry(id, dict);
      return integer_entry(id, integer);
    }
    // Past 2^63 - 1 the float rule decides the kind, but up to 2^64 - 1 the
    // value is still a 64-bit integer: its fingerprint is its own. Beyond
    // that the float rule rounds it to the nearest double, or fails (and
    // gives null) when even a double cannot hold it. Either test may make
    // an exception object, which may set the collector off.
    hold_record(dict);
    if (overflow > 0) {
      if (const std::optional<Entry> entry = high_unsigned_entry(id, value)) return *entry;
      before_python_code(dict);  // its OverflowError was made and dropped
    }
    const double rounded = PyLong_AsDouble(value);
    if (rounded == -1.0 && PyErr_Occurred() != nullptr) return failed_rule_entry(id, dict);
    return number_entry(id, rounded);
  }
  if (type == &PyFloat_Type) return number_entry(id, PyFloat_AsDouble(value));
  if (type == &PyUnicode_Type) return text_entry(id, value, dict);
  if (type == &PyBool_Type) return number_entry(id, value == Py_True ? 1.0 : 0.0);
  if (type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type ||
      type == &PyBytes_Type) {
    return Entry{id, kNull, 0};  // none of these has __index__, __float__ or text
  }
  return generic_entry(id, value, dict);
}

RecordReader::Entry RecordReader::generic_entry(std::uint32_t id, PyObject* value, PyObject* dict) {
  // __index__ and __float__ are Python code: they may drop the value too,
  // which is kept alive.
  scope_.hold_borrowed(value);
  before_python_code(dict);

  if (PyRef index(PyNumber_Index(value)); index) {
    const long long integer = PyLong_AsLongLong(index.get());
    if (integer != -1 || PyErr_Occurred() == nullptr) return integer_entry(id, integer);
    settle_rule_error();
  } else {
    settle_rule_error();
  }

  // An int subclass past 2^63 - 1 goes to the float rule. Unless its class
  // replaces __float__, that gives int's own conversion: the value is the
  // integer, with the fingerprint of an int of that value.
  if (has_type_flag(value, Py_TPFLAGS_LONG_SUBCLASS) && converts_like_int(value)) {
    if (const std::optional<Entry> entry = high_unsigned_entry(id, value)) return *entry;
  }

  const double real = PyFloat_AsDouble(value);
  if (real != -1.0 || PyErr_Occurred() == nullptr) return number_entry(id, real);
  settle_rule_error();

  if (has_type_flag(value, Py_TPFLAGS_UNICODE_SUBCLASS)) return text_entry(id, value, dict);
  return Entry{id, kNull, 0};
}

bool RecordReader::converts_like_int(PyObject* value) {
  // int.__float__ as the class finds it: the very descriptor of int's
  // dictionary unless the class or a base between replaces it.
  PyRef own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__float__"));
  PyRef ints(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "__float__"));
  if (!own || !ints) {
    settle_rule_error();
    return false;
  }
  return own.get() == ints.get();
}

void RecordReader::drop_repeated_names() {
  if (!names_may_repeat_ || entries_.size() < 2) return;
  // Equal names in one record: the later entry's value wins. The entries
  // are walked from the last, and each name's id is stamped with a number
  // of this walk's own, so a stamped id is a name already kept. A walk
  // runs no Python code, so calls nested in this one, which share the
  // stamps, never interleave with it.
  std::vector<std::uint32_t>& stamps = index_.name_stamps;
  std::uint32_t stamp = ++index_.last_name_stamp;
  if (stamp == 0) {
    std::fill(stamps.begin(), stamps.end(), 0);
    stamp = index_.last_name_stamp = 1;
  }
  if (stamps.size() < index_.columns.size()) stamps.resize(index_.columns.size());
  std::size_t kept = entries_.size();
  for (std::size_t i = entries_.size(); i-- > 0;) {
    // A batch may hold two columns of one name (a nested batch took over
    // the name's slot in the index), so names are told apart by id.
    const std::uint32_t id =
        batch_ != nullptr ? batch_->columns()[entries_[i].id].id : entries_[i].id;
    if (stamps[id] != stamp) {
      stamps[id] = stamp;
      entries_[--kept] = entries_[i];
    }
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(kept));
}

void RecordReader::add_record_entries() {
  drop_repeated_names();
  if (batch_->keeps_raw_values()) {
    for (const Entry& entry : entries_) batch_->add_raw(entry.id, entry.kind, entry.payload);
    batch_->end_raw_record();
    return;
  }
  for (const Entry& entry : entries_) {
    const std::uint32_t column = entry.id;  // read into a batch: the batch column
    switch (entry.kind) {
      case kNumber: batch_->add_number(column, std::bit_cast<double>(entry.payload)); break;
      case kText: batch_->add_text(column, entry.payload); break;
      case kNull: batch_->add_null(column); break;
      default:
        batch_->add_number(column, ColumnBatch::integer_item_value(entry.kind, entry.payload),
                           ColumnBatch::integer_item_fingerprint(keys_, entry.kind, entry.payload));
        break;
    }
  }
}

void RecordReader::read_record(PyObject* dict) {
  read_entries(dict);
  add_record_entries();
  guessing_ = true;
}

void RecordReader::read_entries(PyObject* dict) {
  names_may_repeat_ = false;
  dict_held_ = false;
  entries_.clear();
  const Py_ssize_t expected = PyDict_Size(dict);
  if (expected < 0) throw_python_error();
  entries_.reserve(static_cast<std::size_t>(expected));
  // Counts down the entries still expected; the walk may yield no more.
  Py_ssize_t remaining = expected;
  Py_ssize_t position = 0;
  std::size_t entry_index = 0;
  code_may_have_run_ = false;
  for (;;) {
    // A long record is interrupted between two entries, where none of its
    // keys and values is in use: a signal handler may free any of them.
    if (--entries_to_signal_check_ == -kEntriesPastDueInRecord) {
      entries_to_signal_check_ = kEntriesPerSignalCheck;
      before_python_code(dict);
      check_signals();
    }
    if (code_may_have_run_) {
      code_may_have_run_ = false;
      if (PyDict_Size(dict) != expected) {
        raise_fault("dictionary changed size during iteration");
      }
    }
    if (remaining < 0) {
      raise_fault("dictionary keys changed during iteration");
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    --remaining;
    // The name first, before any Python code that the value's conversion
    // runs can remove the key from the dict.
    const std::uint32_t target = entry_target(entry_index++, key);
    entries_.push_back(value_entry(target, value, dict));
  }
}

// Runs `read(reader)` for one call, then observes the batch.
template <class Read>
void observe_call(ProfileStore& store, RecordIndex& index, CallScope& scope, Read&& read) {
  if (index.active_calls == 0) index.trim();
  ++index.active_calls;
  struct Leave {
    RecordIndex& index;
    ~Leave() { --index.active_calls; }
  } leave{index};
  SpareBatch& spare = spare_batch();
  const bool lease = !spare.taken;
  ColumnBatch batch =
      lease ? ColumnBatch(index.columns, std::move(spare.storage)) : ColumnBatch(index.columns);
  std::vector<RecordValue> own_entries;
  std::vector<RecordValue>& entries = lease ? spare.entries : own_entries;
  struct GiveBack {
    SpareBatch& spare;
    ColumnBatch& batch;
    bool lease;
    ~GiveBack() {
      if (!lease) return;
      spare.taken = false;
      spare.storage = batch.take_storage();
      ColumnBatch::Storage& s = spare.storage;
      spare.budget.settle(s.columns, s.runs, s.wide_items, s.payloads, s.kinds, s.raw_items,
                          spare.entries);
    }
  } give_back{spare, batch, lease};
  spare.taken = spare.taken || lease;
  RecordReader reader(scope, index, store.keys(), &batch, entries);
  read(reader);
  store.observe_batch(batch);
}

// Reads the one record of an observe_dict call and observes it, without a
// batch: a record has one value per column, so there is nothing to gather.
void observe_one(ProfileStore& store, RecordIndex& index, CallScope& scope, PyObject* dict) {
  if (index.active_calls == 0) index.trim();
  ++index.active_calls;
  // The profiler's buffer, unless a call nested in another on the same
  // profiler finds it taken.
  const bool lease = !index.entries_taken;
  std::vector<RecordValue> own_entries;
  std::vector<RecordValue>& entries = lease ? index.entries : own_entries;
  struct Leave {
    RecordIndex& index;
    bool lease;
    ~Leave() {
      --index.active_calls;
      if (!lease) return;
      index.entries_taken = false;
      // Kept only while small: one large record does not pin its memory.
      if (index.entries.capacity() * sizeof(RecordValue) > kMaxKeptRecordBytes) {
        std::vector<RecordValue>().swap(index.entries);
      }
    }
  } leave{index, lease};
  index.entries_taken = true;
  entries.clear();
  RecordReader reader(scope, index, store.keys(), nullptr, entries);
  reader.read_single_record(dict);
  store.observe_record(index.columns, reader.entries());
}

}  // namespace

void RecordIndex::trim() {
  if (columns.size() <= kMaxIndexedNames) return;
  keys.clear();
  columns.clear();
  key_guesses.clear();
  std::vector<std::uint32_t>().swap(name_stamps);
}

void observe_dict(ProfileStore& store, RecordIndex& index, const CallArguments& arguments,
                  CallScope& scope) {
  PyObject* slots[1];
  bind_arguments(kObserveDictSignature, arguments, slots, scope);
  PyObject* py_dict = slots[0];
  // 'PyDict' / 'PyList': the binding layer's names, kept exactly because
  // callers match these texts. An exact dict needs no look at its flags.
  if (Py_TYPE(py_dict) != &PyDict_Type) {
    check_argument_type(py_dict, Py_TPFLAGS_DICT_SUBCLASS, "py_dict", "PyDict");
  }
  observe_one(store, index, scope, py_dict);
}

void observe_dicts(ProfileStore& store, RecordIndex& index, const CallArguments& arguments,
                   CallScope& scope) {
  PyObject* slots[1];
  bind_arguments(kObserveDictsSignature, arguments, slots, scope);
  PyObject* py_list = slots[0];
  check_argument_type(py_list, Py_TPFLAGS_LIST_SUBCLASS, "py_list", "PyList");

  // The length is read once; the bound is re-read at every step, so Python
  // code that shrinks the list during conversion ends the walk early and
  // code that grows it adds nothing to this call.
  const Py_ssize_t length = PyList_Size(py_list);
  if (length < 0) throw_python_error();
  observe_call(store, index, scope, [&](RecordReader& reader) {
    reader.reserve_for(py_list, length);
    for (Py_ssize_t i = 0;;) {
      // Before the bound and the item are read: a handler may change the
      // list.
      reader.check_signals_between_records();
      const Py_ssize_t current = PyList_Size(py_list);
      if (current < 0) throw_python_error();
      if (i >= std::min(length, current)) break;
      PyObject* item = PyList_GetItem(py_list, i);
      if (item == nullptr) throw_python_error();
      ++i;
      if (!has_type_flag(item, Py_TPFLAGS_DICT_SUBCLASS)) continue;
      // The reader holds the record once Python code could drop it from the
      // list (a value with __index__ or __float__, a signal handler).
      reader.read_record(item);
    }
  });
}

}  // namespace vorel
