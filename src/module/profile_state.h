// Profiler.flush_state and Profiler.merge_state: a profile taken out as a
// profile state (bytes), and a state merged back into a profile.
//
// The bodies of the two methods once module.cpp has checked the receiver
// and bound the arguments. The format and its checks are the core's
// (report/state_format.h); here the state becomes a bytes object, and a
// state that cannot be merged becomes ValueError.
//
// Thread safety: interpreter lock held, like all of src/module/.
#pragma once

#include <Python.h>

#include "module/py_ref.h"
#include "profile/profile_store.h"

namespace vorel {

// Takes the profile out of `store` (it is empty afterwards) and returns its
// state as a new bytes object. If the bytes cannot be made, the profile goes
// back into the store whole and the interpreter's error is raised.
PyRef flush_state(ProfileStore& store);

// Merges the profile state `state` (an argument bound as "state") into
// `store`: all its columns in one pass, or nothing. TypeError "argument
// 'state': '{type}' object cannot be converted to 'PyBytes'" for anything
// but bytes (or a subclass); ValueError, saying why, for bytes that are no
// state this profile can merge.
void merge_state(ProfileStore& store, PyObject* state);

}  // namespace vorel
