"""A minimal Arrow C stream producer built with ctypes, for tests that must
see what a consumer does with the producer's structs: it counts every
release, can fail in get_next with a message, and can send malformed
batches. Columns are int64 (format "l"), the batches struct arrays; one
data buffer may back every batch, so a long stream costs little memory."""

import ctypes
import errno

EIO = errno.EIO


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


class ArrowArrayStream(ctypes.Structure):
    pass


SchemaRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ArrayRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))
GetSchema = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                             ctypes.POINTER(ArrowSchema))
GetNext = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream),
                           ctypes.POINTER(ArrowArray))
GetLastError = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(ArrowArrayStream))
StreamRelease = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))),
    ("dictionary", ctypes.POINTER(ArrowSchema)), ("release", SchemaRelease),
    ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ArrayRelease),
    ("private_data", ctypes.c_void_p)]
ArrowArrayStream._fields_ = [
    ("get_schema", GetSchema), ("get_next", GetNext), ("get_last_error", GetLastError),
    ("release", StreamRelease), ("private_data", ctypes.c_void_p)]

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class CountingStream:
    """An Arrow stream of `batches` batches, each `rows` rows of int64
    columns named `names` (bytes); column c of row r holds values[c][r].

    fail_at: get_next fails (EIO, `message`) when asked for that batch.
    bad_batch_at: that batch has one column too few (a malformed batch).
    Counters: schema_releases, array_releases (top-level batches),
    stream_releases; arrays_given counts the batches handed out."""

    def __init__(self, names, values, batches=1, fail_at=None, message=b"disk on fire",
                 bad_batch_at=None, schema_format=b"+s"):
        self.names = [n if isinstance(n, bytes) else n.encode() for n in names]
        self.rows = len(values[0]) if values else 0
        self.batches = batches
        self.fail_at = fail_at
        self.message = ctypes.create_string_buffer(message)
        self.bad_batch_at = bad_batch_at
        self.schema_format = schema_format
        self.schema_releases = 0
        self.array_releases = 0
        self.stream_releases = 0
        self.arrays_given = 0
        self.next_batch = 0
        self.data = [(ctypes.c_int64 * self.rows)(*column) for column in values]
        self._keep = []
        self._callbacks = [SchemaRelease(self._release_schema), ArrayRelease(self._release_array),
                           ArrayRelease(self._release_child), GetSchema(self._get_schema),
                           GetNext(self._get_next), GetLastError(self._get_last_error),
                           StreamRelease(self._release_stream),
                           SchemaRelease(self._release_child_schema)]
        self.stream = ArrowArrayStream()
        self.stream.get_schema = self._callbacks[3]
        self.stream.get_next = self._callbacks[4]
        self.stream.get_last_error = self._callbacks[5]
        self.stream.release = self._callbacks[6]

    # --- the producer's callbacks ---
    def _release_schema(self, schema):
        self.schema_releases += 1
        schema.contents.release = SchemaRelease()

    def _release_child_schema(self, schema):
        schema.contents.release = SchemaRelease()

    def _release_array(self, array):
        self.array_releases += 1
        array.contents.release = ArrayRelease()

    def _release_child(self, array):
        array.contents.release = ArrayRelease()

    def _release_stream(self, stream):
        self.stream_releases += 1
        stream.contents.release = StreamRelease()

    def _get_last_error(self, stream):
        return ctypes.cast(self.message, ctypes.c_void_p).value

    def _get_schema(self, stream, out):
        children = (ctypes.POINTER(ArrowSchema) * len(self.names))()
        for i, name in enumerate(self.names):
            child = ArrowSchema(format=b"l", name=name, flags=2, release=self._callbacks[7])
            self._keep.append(child)
            children[i] = ctypes.pointer(child)
        self._keep.append(children)
        s = out.contents
        s.format = self.schema_format
        s.name = b""
        s.metadata = None
        s.flags = 0
        s.n_children = len(self.names)
        s.children = children
        s.dictionary = None
        s.release = self._callbacks[0]
        return 0

    def _get_next(self, stream, out):
        index = self.next_batch
        self.next_batch += 1
        if index == self.fail_at:
            return EIO
        a = out.contents
        if index >= self.batches:
            a.release = ArrayRelease()
            return 0
        count = len(self.names) - (1 if index == self.bad_batch_at else 0)
        children = (ctypes.POINTER(ArrowArray) * max(count, 1))()
        for i in range(count):
            buffers = (ctypes.c_void_p * 2)(None, ctypes.cast(self.data[i], ctypes.c_void_p))
            child = ArrowArray(length=self.rows, null_count=0, offset=0, n_buffers=2, n_children=0,
                               buffers=buffers, release=self._callbacks[2])
            self._keep.extend((buffers, child))
            children[i] = ctypes.pointer(child)
        top_buffers = (ctypes.c_void_p * 1)(None)
        self._keep.extend((children, top_buffers))
        a.length = self.rows
        a.null_count = 0
        a.offset = 0
        a.n_buffers = 1
        a.n_children = count
        a.buffers = top_buffers
        a.children = children
        a.dictionary = None
        a.release = self._callbacks[1]
        self.arrays_given += 1
        if len(self._keep) > 10000:
            del self._keep[: len(self._keep) - 1000]  # old batches are released by now
        return 0

    # --- the PyCapsule protocol ---
    def __arrow_c_stream__(self, requested_schema=None):
        return _capsule_new(ctypes.addressof(self.stream), b"arrow_array_stream", None)

    def all_released(self):
        """Whether the consumer released the stream once and every batch
        it was given, and the schema it asked for."""
        return (self.stream_releases == 1 and self.array_releases == self.arrays_given
                and self.schema_releases == 1)
