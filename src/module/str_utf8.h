// The UTF-8 of a str object, read without leaving anything in the object.
//
// Asking the interpreter for a str's UTF-8 in place (PyUnicode_AsUTF8AndSize)
// makes it keep an encoded copy inside every string that is not ASCII, for
// as long as the string lives: a profiler that did so would grow its
// caller's strings by up to three bytes a character. Asking for an encoded
// copy (PyUnicode_AsUTF8String) leaves nothing behind, but makes and frees a
// bytes object for every string. Here the text is read as it is stored:
//   - a compact ASCII string (what the interpreter makes of ASCII text):
//     its own bytes are its UTF-8, read in place;
//   - any other compact string (one, two or four bytes a character): encoded
//     into a buffer of the caller's, without the interpreter;
//   - anything else (a str subclass instance, whose text lives apart from
//     the object; a string holding a lone surrogate, which has no UTF-8; a
//     string of the old, non-compact kind that 3.8-3.11 still know):
//     read_utf8 says so, and the caller asks for an encoded copy.
//
// The limited API has no call that tells whether a string is compact or
// ASCII, or where its characters are, so the fields of the interpreter's
// string object are read directly: its length, the state bits (the kind:
// bytes a character; compact; ASCII) and the characters just after the
// object's header, which is longer up to 3.11 (a pointer and a length for a
// wide-character copy) than from 3.12 on. That layout is not part of the
// stable ABI, so it is checked once, when the module is initialised, against
// strings of every kind whose length, hash, characters and UTF-8 the
// interpreter itself gives (validate_str_layout). Where anything differs,
// read_utf8 reads nothing and every string takes the copying route.
//
// Thread safety: interpreter lock held, like all of src/module/. The layout
// is decided once, during initialisation, and only read afterwards.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace vorel {

// Where the fields of a str object are, as validate_str_layout found them.
struct StrLayout {
  bool usable = false;
  std::size_t length_offset = 0;  // Py_ssize_t: characters
  std::size_t state_offset = 0;   // the state bit field, read as 32 bits
  std::size_t ascii_data_offset = 0;
  std::size_t compact_data_offset = 0;
};

namespace internal {
extern StrLayout g_str_layout;

// The state bits: two of interning, three of kind, then compact and ASCII.
constexpr std::uint32_t kKindShift = 2;
constexpr std::uint32_t kKindMask = 7;
constexpr std::uint32_t kCompactBit = 1u << 5;
constexpr std::uint32_t kAsciiBit = 1u << 6;

// Encodes the `length` characters of `kind` bytes each at `data` as UTF-8
// into `out` (room for 4 bytes a character); returns the bytes written, or
// -1 at a lone surrogate.
std::ptrdiff_t encode_utf8(unsigned kind, const unsigned char* data, std::size_t length, char* out);
}  // namespace internal

// Checks the layout of str objects against strings the interpreter makes
// and describes, and decides whether read_utf8 may read them. Called once,
// with the interpreter lock held, before any call can read a record. Leaves
// no Python error set; never fails (a mismatch only turns reading off).
void validate_str_layout();

// Whether read_utf8 reads strings (the layout was recognised).
inline bool str_layout_usable() { return internal::g_str_layout.usable; }

// A growing buffer for encoded text, kept by its owner between strings.
class Utf8Buffer {
 public:
  // Room for `bytes` bytes; the previous contents are not kept, and the
  // new room is not cleared.
  char* room(std::size_t bytes) {
    if (bytes > capacity_) {
      capacity_ = bytes < 64 ? 64 : bytes + bytes / 2;
      data_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Sets `out` to the UTF-8 of `str` (a str or str subclass instance) and
// returns true, where the string can be read as stored: in place for a
// compact ASCII string, else encoded into `buffer`, valid until its next
// use. Returns false, `out` untouched, for a string that must be asked for
// an encoded copy (see above). Runs no Python code, sets no error and
// changes nothing in the string.
inline bool read_utf8(const StrLayout& layout, PyObject* str, Utf8Buffer& buffer,
                      std::string_view& out) {
  if (!layout.usable) return false;
  const auto* object = reinterpret_cast<const unsigned char*>(str);
  std::uint32_t state;
  std::memcpy(&state, object + layout.state_offset, sizeof state);
  if ((state & internal::kCompactBit) == 0) return false;
  Py_ssize_t length;
  std::memcpy(&length, object + layout.length_offset, sizeof length);
  const auto count = static_cast<std::size_t>(length);
  if ((state & internal::kAsciiBit) != 0) {
    out = std::string_view(reinterpret_cast<const char*>(object + layout.ascii_data_offset), count);
    return true;
  }
  // At most two bytes of UTF-8 for a character stored in one byte, three
  // for one stored in two, four for one stored in four.
  const unsigned kind = (state >> internal::kKindShift) & internal::kKindMask;
  char* room = buffer.room((kind == 1 ? 2 : kind == 2 ? 3 : 4) * count);
  const std::ptrdiff_t size =
      internal::encode_utf8(kind, object + layout.compact_data_offset, count, room);
  if (size < 0) return false;
  out = std::string_view(room, static_cast<std::size_t>(size));
  return true;
}

inline bool read_utf8(PyObject* str, Utf8Buffer& buffer, std::string_view& out) {
  return read_utf8(internal::g_str_layout, str, buffer, out);
}

}  // namespace vorel
