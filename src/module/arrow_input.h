// Profiler.observe_arrow(data): Arrow data through the Arrow C stream and C
// data interfaces (the PyCapsule protocol: `__arrow_c_stream__`, else
// `__arrow_c_array__` giving a struct array).
//
// With the interpreter lock: the argument is bound and the producer's
// structs are moved out of their capsules. Then the lock is let go, once,
// for the rest: the schema's fields are mapped to columns (a repeated name:
// the later field wins; a name that is not UTF-8: UnicodeEncodeError, as
// for a dict key, checked with the lock taken back for a name that is not
// ASCII), and every record batch goes through a ColumnarPass into
// call-local summaries; on the main thread the lock is taken back every few
// milliseconds to run pending signal handlers. Only when the last batch is
// in are the summaries landed in the store, in one step, so a call is
// observed entirely or not at all: after a failing producer, a malformed
// batch or a KeyboardInterrupt, nothing of it is. The stream, the schema
// and every array are released on every way out.
//
// Thread safety: called with the interpreter lock held, like all of
// src/module/; lets it go for the pass and touches no Python object nor the
// Profiler's RecordIndex meanwhile, so other threads may feed the same
// profiler at once.
#pragma once

#include <Python.h>

#include "module/binding.h"
#include "module/call_protocol.h"
#include "profile/profile_store.h"

namespace vorel {

// The body of Profiler.observe_arrow(data).
void observe_arrow(ProfileStore& store, const CallArguments& arguments, CallScope& scope);

}  // namespace vorel
