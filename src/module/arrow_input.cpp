#include "module/arrow_input.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profile/arrow_c_data.h"
#include "profile/column_summary.h"
#include "profile/columnar_pass.h"

namespace vorel {
namespace {

constexpr std::string_view kObserveArrowParameters[] = {"data"};

constexpr CallSignature kObserveArrowSignature{
    .class_name = "Profiler",
    .function_name = "observe_arrow",
    .parameter_names = kObserveArrowParameters,
    .required_count = 1,
};

// What observe_arrow takes, as binding errors name it.
constexpr std::string_view kArrowTarget = "ArrowArrayStream";

// Time between two looks for pending signals on the main thread.
constexpr auto kSignalCheckInterval = std::chrono::milliseconds(2);

// The identity of the interpreter's main thread, the one that runs signal
// handlers; read once.
unsigned long main_thread_ident() {
  static unsigned long ident = [] {
    PyRef threading(PyImport_ImportModule("threading"));
    if (!threading) throw_python_error();
    PyRef main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) throw_python_error();
    PyRef value(PyObject_GetAttrString(main.get(), "ident"));
    if (!value) throw_python_error();
    const unsigned long result = PyLong_AsUnsignedLong(value.get());
    if (result == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) {
      throw_python_error();
    }
    return result;
  }();
  return ident;
}

// Moves the struct a capsule named `name` points at into `owner`. False,
// with nothing set, when `capsule` is no such capsule.
template <class T>
bool take_from_capsule(PyObject* capsule, const char* name, ArrowOwned<T>& owner) {
  if (!PyCapsule_IsValid(capsule, name)) return false;
  auto* source = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (source == nullptr) throw_python_error();
  if (source->release == nullptr) {
    PyErr_Format(PyExc_ValueError, "the %s in this capsule was taken already", name);
    throw_python_error();
  }
  owner.take(source);
  return true;
}

// The interpreter lock let go for the lifetime of the guard, taken back
// while `Reacquired` lives and at the guard's end.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

  // Runs fn() with the lock held.
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) {
    PyEval_RestoreThread(state_);
    struct Again {
      PyThreadState*& state;
      ~Again() { state = PyEval_SaveThread(); }
    } again{state_};
    return fn();
  }

 private:
  PyThreadState* state_;
};

// How a call ended without the interpreter lock, to be raised once it is
// held again.
struct PassOutcome {
  enum Kind { kDone, kProducerError, kMalformed, kNotArrow, kPythonError };
  Kind kind = kDone;
  int code = 0;         // kProducerError: the errno-style code get_next returned
  std::string message;  // kProducerError, kMalformed
  // kPythonError: the exception a Python step raised (a signal handler's,
  // or the check of a field's name), kept out of the thread's error
  // indicator until the producer's structs are released (a release may run
  // Python code). Touched only with the interpreter lock.
  FetchedError error;
};

[[noreturn]] void raise_not_arrow(PyObject* data) {
  raise_argument_error(data, "data", kArrowTarget);
}

[[noreturn]] void raise_outcome(PassOutcome& outcome, PyObject* data) {
  if (outcome.kind == PassOutcome::kPythonError) {
    outcome.error.restore();
    throw_python_error();
  }
  if (outcome.kind == PassOutcome::kNotArrow) raise_not_arrow(data);
  if (outcome.kind == PassOutcome::kMalformed) {
    const std::string text = "invalid Arrow data: " + outcome.message;
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw_python_error();
  }
  // A producer's error, by the errno-style code of the C stream interface,
  // as pyarrow raises it for its own streams.
  std::string message = outcome.message;
  if (message.empty()) message = std::strerror(outcome.code);
  switch (outcome.code) {
    case ENOMEM: PyErr_SetString(PyExc_MemoryError, message.c_str()); break;
    case ENOSYS: PyErr_SetString(PyExc_NotImplementedError, message.c_str()); break;
    case EINVAL: PyErr_SetString(PyExc_ValueError, message.c_str()); break;
    default: {
      PyRef error(PyObject_CallFunction(PyExc_OSError, "is", outcome.code, message.c_str()));
      if (!error) throw_python_error();
      PyErr_SetObject(PyExc_OSError, error.get());
      break;
    }
  }
  throw_python_error();
}

// The last error text of `stream`, copied (it lives only until the next call).
std::string last_error(ArrowArrayStream* stream) {
  if (stream->get_last_error == nullptr) return std::string();
  const char* text = stream->get_last_error(stream);
  return text != nullptr ? std::string(text) : std::string();
}

// The columns of one call: field i of the schema feeds column
// column_of_field[i] (a repeated name: only its last field), named names[c].
struct ColumnPlan {
  std::vector<FieldLayout> layouts;
  std::vector<std::size_t> column_of_field;
  std::vector<std::string> names;
};

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether `name`, the name of a field, may be a column's: raises, with the
// lock, the error the dict route gives for a key that is no UTF-8 text (the
// interpreter's UnicodeEncodeError of a str holding lone surrogates).
bool check_field_name(std::string_view name) {
  PyRef decoded(
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
  if (!decoded) return false;
  PyRef encoded(PyUnicode_AsUTF8String(decoded.get()));
  return static_cast<bool>(encoded);
}

// Maps the schema's fields to columns, without the interpreter lock. A name
// that is not plain ASCII is checked with the lock (check_field_name); one
// that fails ends the call with its error in `outcome`, as a missing field
// does.
bool plan_columns(const ArrowSchema& schema, LockReleased& unlocked, ColumnPlan& plan,
                  PassOutcome& outcome) {
  const auto field_count = static_cast<std::size_t>(schema.n_children);
  plan.layouts.reserve(field_count);
  plan.column_of_field.assign(field_count, ColumnarPass::kNoColumn);
  std::unordered_map<std::string_view, std::size_t> last_field;
  std::vector<std::string_view> field_names(field_count);
  for (std::size_t f = 0; f < field_count; ++f) {
    const ArrowSchema* field = schema.children[f];
    if (field == nullptr) {
      outcome.kind = PassOutcome::kMalformed;
      outcome.message = "a schema field is missing";
      return false;
    }
    plan.layouts.push_back(field_layout(*field));
    const std::string_view name = field->name != nullptr ? field->name : "";
    if (!is_ascii(name)) {
      const bool valid = unlocked.with_lock([&] {
        if (check_field_name(name)) return true;
        outcome.error = FetchedError::fetch();
        return false;
      });
      if (!valid) {
        outcome.kind = PassOutcome::kPythonError;
        return false;
      }
    }
    field_names[f] = name;
    last_field[name] = f;
  }
  for (std::size_t f = 0; f < field_count; ++f) {
    if (last_field[field_names[f]] != f) continue;
    plan.column_of_field[f] = plan.names.size();
    plan.names.emplace_back(field_names[f]);
  }
  return true;
}

// A call's summary of a column whose sketch in the store is dense already
// takes the call's items in registers from the start
// (ColumnarPass::start_dense), instead of through the sparse phase every
// call's own sketch would otherwise pass (with record batches of 65,536
// rows, about as long as the rest of the call for a column of many values).
// Landing it raises the store's registers exactly as adding its items
// would, since a dense sketch stays dense. Only a flush between this look
// and the landing can change that: the summary then lands in a new map,
// where its column turns dense at once; its counts and extremes are as
// ever, and its estimate is the dense one of the same items.
void start_dense_where_dense(const ProfileStore& store, ColumnarPass& pass) {
  const ProfileStore::MapRef map = store.load();
  const std::vector<NamedSummary>& columns = pass.summaries();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ColumnMap::Record record = map->find(columns[c].name);
    if (record == nullptr || !record->sketch().is_dense_hint()) continue;
    pass.start_dense(c);
  }
}

// A stream of record batches, or the one record batch of __arrow_c_array__.
class BatchSource {
 public:
  ArrowOwned<ArrowArrayStream> stream;
  ArrowOwned<ArrowSchema> schema;
  ArrowOwned<ArrowArray> single;  // the one batch of __arrow_c_array__
  bool is_stream = false;
  bool single_given = false;

  BatchSource() = default;
  BatchSource(const BatchSource&) = delete;
  BatchSource& operator=(const BatchSource&) = delete;
  // Releases whatever is still held, without the interpreter lock (a
  // producer may need threads of its own that take it) and with the
  // error of the call, if any, kept aside: a producer's release may run
  // Python code, which must not meet a pending exception.
  ~BatchSource() {
    if (single.is_released() && schema.is_released() && stream.is_released()) return;
    FetchedError error = FetchedError::fetch();
    {
      LockReleased unlocked;
      release_all();
    }
    error.restore();
  }
  void release_all() {
    single.reset();
    schema.reset();
    stream.reset();
  }

  // The next batch into `out` (released: the end); false with `outcome`
  // set on a producer's error. Called without the interpreter lock.
  bool next(ArrowOwned<ArrowArray>& out, PassOutcome& outcome) {
    out.reset();
    if (!is_stream) {
      if (!single_given) out.take(single.get());
      single_given = true;
      return true;
    }
    const int code = stream.get()->get_next(stream.get(), out.get());
    if (code == 0) return true;
    outcome.kind = PassOutcome::kProducerError;
    outcome.code = code;
    outcome.message = last_error(stream.get());
    // A failed get_next leaves `out` released; should it not, it is still
    // ours to release.
    return false;
  }
};

// Whether `data` is a pyarrow RecordBatch (that very class). It exports
// its stream by wrapping itself in a Table of one batch first, which takes
// about twice as long, with the interpreter lock, as exporting itself as
// the struct array it is (__arrow_c_array__); threads that feed one
// profiler a batch at a time wait for each other's share of the lock.
// Other objects that have both methods may hold several chunks, which only
// their stream gives whole.
bool is_pyarrow_record_batch(PyObject* data) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(data));
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  if (!name) throw_python_error();
  if (!PyUnicode_Check(name.get()) ||
      PyUnicode_CompareWithASCIIString(name.get(), "RecordBatch") != 0) {
    return false;
  }
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  if (!module) throw_python_error();
  return PyUnicode_Check(module.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "pyarrow.lib") == 0;
}

// Takes the Arrow structs out of `data`. Python code (the producer's
// methods) runs here, with the lock.
void open_source(PyObject* data, BatchSource& source, CallScope& scope) {
  PyRef method(is_pyarrow_record_batch(data) ? nullptr
                                             : PyObject_GetAttrString(data, "__arrow_c_stream__"));
  if (method) {
    PyRef capsule(PyObject_CallObject(method.get(), nullptr));
    if (!capsule) throw_python_error();
    if (!take_from_capsule(capsule.get(), "arrow_array_stream", source.stream)) {
      PyErr_SetString(PyExc_TypeError,
                      "__arrow_c_stream__ did not return an 'arrow_array_stream' capsule");
      throw_python_error();
    }
    source.is_stream = true;
    return;
  }
  if (PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
  }
  method = PyRef(PyObject_GetAttrString(data, "__arrow_c_array__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    raise_not_arrow(data);
  }
  PyRef pair(PyObject_CallObject(method.get(), nullptr));
  if (!pair) throw_python_error();
  if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2 ||
      !take_from_capsule(PyTuple_GetItem(pair.get(), 0), "arrow_schema", source.schema) ||
      !take_from_capsule(PyTuple_GetItem(pair.get(), 1), "arrow_array", source.single)) {
    PyErr_SetString(PyExc_TypeError,
                    "__arrow_c_array__ did not return a pair of 'arrow_schema' and "
                    "'arrow_array' capsules");
    throw_python_error();
  }
  static_cast<void>(scope);
}

// Runs the pass over every batch of `source`, without the interpreter lock.
PassOutcome run_pass(BatchSource& source, ColumnarPass& pass, LockReleased& unlocked,
                     bool on_main_thread) {
  PassOutcome outcome;
  auto last_check = std::chrono::steady_clock::now();
  // Takes the lock back to run pending signal handlers, every few
  // milliseconds on the main thread; true once one raised.
  const auto interrupted = [&] {
    if (!on_main_thread) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check < kSignalCheckInterval) return false;
    last_check = now;
    return unlocked.with_lock([&] {
      if (PyErr_CheckSignals() == 0) return false;
      outcome.error = FetchedError::fetch();
      return true;
    });
  };
  ArrowOwned<ArrowArray> batch;
  while (true) {
    if (interrupted()) {
      outcome.kind = PassOutcome::kPythonError;
      return outcome;
    }
    if (!source.next(batch, outcome)) return outcome;
    if (batch.is_released()) break;
    std::string error = pass.start_batch(*batch);
    if (!error.empty()) {
      outcome.kind = PassOutcome::kMalformed;
      outcome.message = std::move(error);
      return outcome;
    }
    // A field at a time, in slices between which the clock is read.
    const std::int64_t rows = batch->length;
    for (std::size_t field = 0; field < pass.field_count(); ++field) {
      for (std::int64_t begin = 0; begin < rows; begin += ColumnarPass::kSliceRows) {
        const std::int64_t end = std::min(rows, begin + ColumnarPass::kSliceRows);
        error = pass.add_rows(field, begin, end);
        if (!error.empty()) {
          outcome.kind = PassOutcome::kMalformed;
          outcome.message = std::move(error);
          return outcome;
        }
        if (interrupted()) {
          outcome.kind = PassOutcome::kPythonError;
          return outcome;
        }
      }
    }
    pass.finish_batch();
    batch.reset();
  }
  pass.finish();
  return outcome;
}

// Everything of a call after its structs are taken, without the
// interpreter lock: the schema read and mapped to columns, every batch
// passed, and the summaries landed in the store in one pass of the store,
// so that the whole call lands in one flush. The pass and its summaries
// are freed here too.
PassOutcome observe_source(ProfileStore& store, BatchSource& source, LockReleased& unlocked,
                           bool on_main_thread) {
  PassOutcome outcome;
  if (source.is_stream) {
    const int code = source.stream.get()->get_schema(source.stream.get(), source.schema.get());
    if (code != 0) {
      outcome.kind = PassOutcome::kProducerError;
      outcome.code = code;
      outcome.message = last_error(source.stream.get());
      return outcome;
    }
  }
  const ArrowSchema& schema = *source.schema;
  if (schema.format == nullptr || std::string_view(schema.format) != "+s" ||
      (schema.n_children > 0 && schema.children == nullptr)) {
    outcome.kind = PassOutcome::kNotArrow;
    return outcome;
  }
  ColumnPlan plan;
  if (!plan_columns(schema, unlocked, plan, outcome)) return outcome;
  const ProfileKeys& keys = store.keys();
  std::vector<NamedSummary> columns;
  columns.reserve(plan.names.size());
  for (std::string& name : plan.names) {
    const SketchKeys sketch_keys = keys.sketch_keys(name);
    columns.push_back(NamedSummary{std::move(name), ColumnSummary(sketch_keys)});
  }
  ColumnarPass pass(keys, std::move(plan.layouts), std::move(plan.column_of_field),
                    std::move(columns));
  start_dense_where_dense(store, pass);
  outcome = run_pass(source, pass, unlocked, on_main_thread);
  // A column no row reached is not made (the rows of to_pylist() would not
  // name it either).
  if (outcome.kind == PassOutcome::kDone) store.merge_summaries(pass.summaries());
  return outcome;
}

}  // namespace

void observe_arrow(ProfileStore& store, const CallArguments& arguments, CallScope& scope) {
  PyObject* data = nullptr;
  bind_arguments(kObserveArrowSignature, arguments, {&data, 1}, scope);
  const bool on_main_thread = PyThread_get_thread_ident() == main_thread_ident();

  BatchSource source;
  open_source(data, source, scope);
  // The rest, from the schema on, without the lock, which is let go once:
  // with several threads feeding one profiler, each taking of the lock may
  // wait for the others'.
  PassOutcome outcome;
  {
    LockReleased unlocked;
    outcome = observe_source(store, source, unlocked, on_main_thread);
    // The producer's structs go back without the lock too.
    source.release_all();
  }
  if (outcome.kind != PassOutcome::kDone) raise_outcome(outcome, data);
}

}  // namespace vorel
