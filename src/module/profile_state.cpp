#include "module/profile_state.h"

#include <cstdint>
#include <span>
#include <utility>

#include "module/binding.h"
#include "module/call_protocol.h"
#include "report/state_reader.h"
#include "report/state_writer.h"

namespace vorel {

PyRef flush_state(ProfileStore& store) {
  TakenState taken = take_state(store);
  PyRef result(
      PyBytes_FromStringAndSize(taken.bytes.data(), static_cast<Py_ssize_t>(taken.bytes.size())));
  if (!result) {
    // As in flush: no pass can have written into the map the take
    // installed, since the interpreter lock is held and no Python code has
    // run since; so the profile goes back whole for a later flush.
    const ProfileStore::MapRef replaced = store.put_back(std::move(taken.columns));
    if (replaced->size() != 0) raise_fault("columns were observed while a flush was being undone");
    throw_python_error();
  }
  return result;
}

void merge_state(ProfileStore& store, PyObject* state) {
  // Only bytes: a bytes object cannot change while it is read, and the
  // stable ABI this module is built for (3.8) has no buffer protocol.
  check_argument_type(state, Py_TPFLAGS_BYTES_SUBCLASS, "state", "PyBytes");
  const char* data = PyBytes_AsString(state);
  if (data == nullptr) throw_python_error();
  const Py_ssize_t size = PyBytes_Size(state);
  if (size < 0) throw_python_error();
  const ReadState read = read_state(
      store.keys(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                                  static_cast<std::size_t>(size)));
  if (!read.ok()) {
    PyRef message(
        PyUnicode_FromStringAndSize(read.error.data(), static_cast<Py_ssize_t>(read.error.size())));
    if (!message) throw_python_error();
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw_python_error();
  }
  store.merge_summaries(read.columns);
}

}  // namespace vorel
