#include "module/str_utf8.h"

#include <cstring>
#include <initializer_list>
#include <string_view>

#include "module/py_ref.h"

namespace vorel {
namespace internal {

StrLayout g_str_layout;

namespace {

// Appends one character of at most 16 bits (not a surrogate) as UTF-8.
inline char* put_bmp(std::uint32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

inline bool is_surrogate(std::uint32_t c) { return (c & 0xFFFFF800u) == 0xD800u; }

}  // namespace

std::ptrdiff_t encode_utf8(unsigned kind, const unsigned char* data, std::size_t length,
                           char* out) {
  char* const start = out;
  if (kind == 1) {
    // Latin-1: runs of ASCII eight at a time, the rest two bytes each.
    std::size_t i = 0;
    while (i < length) {
      if (i + 8 <= length) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if ((word & 0x8080808080808080u) == 0) {
          std::memcpy(out, &word, sizeof word);
          out += 8;
          i += 8;
          continue;
        }
      }
      const std::uint32_t c = data[i++];
      if (c < 0x80) {
        *out++ = static_cast<char>(c);
      } else {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  } else if (kind == 2) {
    std::size_t i = 0;
    while (i < length) {
      if (i + 4 <= length) {
        // Four ASCII characters at once.
        std::uint64_t word;
        std::memcpy(&word, data + 2 * i, sizeof word);
        if ((word & 0xFF80FF80FF80FF80u) == 0) {
          out[0] = static_cast<char>(word);
          out[1] = static_cast<char>(word >> 16);
          out[2] = static_cast<char>(word >> 32);
          out[3] = static_cast<char>(word >> 48);
          out += 4;
          i += 4;
          continue;
        }
      }
      std::uint16_t c;
      std::memcpy(&c, data + 2 * i, sizeof c);
      ++i;
      if (is_surrogate(c)) return -1;
      out = put_bmp(c, out);
    }
  } else if (kind == 4) {
    for (std::size_t i = 0; i < length; ++i) {
      std::uint32_t c;
      std::memcpy(&c, data + 4 * i, sizeof c);
      if (c < 0x10000) {
        if (is_surrogate(c)) return -1;
        out = put_bmp(c, out);
      } else {
        if (c > 0x10FFFF) return -1;
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  } else {
    return -1;
  }
  return out - start;
}

}  // namespace internal

namespace {

// Whether `str`, a compact string the interpreter made, reads as `layout`
// says: its length and cached hash where the layout has them, its state bits
// (compact, ASCII or not, `kind` bytes a character) and each of its
// characters. (Its UTF-8 as read_utf8 gives it is checked by the caller.)
bool reads_as_described(const StrLayout& layout, PyObject* str, unsigned kind, bool ascii) {
  const auto* object = reinterpret_cast<const unsigned char*>(str);
  const Py_ssize_t length = PyUnicode_GetLength(str);
  const Py_hash_t hash = PyObject_Hash(str);  // computed, and cached in the object
  if (length < 0 || hash == -1) return false;
  Py_ssize_t stored_length;
  Py_hash_t stored_hash;
  std::uint32_t state;
  std::memcpy(&stored_length, object + layout.length_offset, sizeof stored_length);
  std::memcpy(&stored_hash, object + layout.length_offset + sizeof(Py_ssize_t), sizeof stored_hash);
  std::memcpy(&state, object + layout.state_offset, sizeof state);
  if (stored_length != length || stored_hash != hash) return false;
  if ((state & internal::kCompactBit) == 0 || ((state & internal::kAsciiBit) != 0) != ascii ||
      ((state >> internal::kKindShift) & internal::kKindMask) != kind) {
    return false;
  }
  const unsigned char* data =
      object + (ascii ? layout.ascii_data_offset : layout.compact_data_offset);
  for (Py_ssize_t i = 0; i < length; ++i) {
    std::uint32_t stored = 0;
    if (kind == 1) {
      stored = data[i];
    } else if (kind == 2) {
      std::uint16_t c;
      std::memcpy(&c, data + 2 * i, sizeof c);
      stored = c;
    } else {
      std::memcpy(&stored, data + 4 * i, sizeof stored);
    }
    if (stored != PyUnicode_ReadChar(str, i)) return false;
  }
  return true;
}

bool layout_matches(StrLayout layout) {
  // Text of every kind, long enough for the encoder's eight-byte steps,
  // given as UTF-8 and made into strings by the interpreter.
  struct Probe {
    std::string_view utf8;
    unsigned kind;
    bool ascii;
  };
  constexpr Probe probes[] = {
      {"vorel probes the layout of str objects: 0123456789", 1, true},
      {"caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
       "e, na\xc3\xafve \xc3\xbf",
       1, false},
      {"\xc4\x80 \xe4\xb8\xad\xe6\x96\x87 text \xef\xbf\xbd \xd0\x96", 2, false},
      {"\xf0\x9f\x98\x80 emoji \xf4\x8f\xbf\xbf and \xc3\xa9 \xe4\xb8\xad", 4, false},
  };
  layout.usable = true;
  Utf8Buffer buffer;
  for (const Probe& probe : probes) {
    PyRef str(PyUnicode_DecodeUTF8(probe.utf8.data(), static_cast<Py_ssize_t>(probe.utf8.size()),
                                   "strict"));
    if (!str || !reads_as_described(layout, str.get(), probe.kind, probe.ascii)) {
      return false;
    }
    // And the text read back is the UTF-8 the interpreter encodes.
    PyRef encoded(PyUnicode_AsUTF8String(str.get()));
    if (!encoded) return false;
    const std::string_view expected(PyBytes_AsString(encoded.get()),
                                    static_cast<std::size_t>(PyBytes_Size(encoded.get())));
    std::string_view read;
    if (!read_utf8(layout, str.get(), buffer, read) || read != expected || read != probe.utf8) {
      return false;
    }
  }
  return true;
}

}  // namespace

void validate_str_layout() {
  // The object header (reference count, type), then the length, the hash
  // and the state bits; the characters follow the header, which up to 3.11
  // ends with a wide-character pointer (and, for a compact string that is
  // not ASCII, its length too), and from 3.12 on does not.
  constexpr std::size_t word = sizeof(Py_ssize_t);
  constexpr std::size_t length_offset = 2 * sizeof(void*);
  constexpr std::size_t state_offset = length_offset + 2 * word;
  constexpr std::size_t state_end = state_offset + word;  // 32 bits, padded to a word
  for (const bool has_wide_copy : {false, true}) {
    StrLayout layout;
    layout.length_offset = length_offset;
    layout.state_offset = state_offset;
    layout.ascii_data_offset = state_end + (has_wide_copy ? sizeof(void*) : 0);
    // A non-ASCII compact string adds its UTF-8 length and pointer.
    layout.compact_data_offset =
        layout.ascii_data_offset + word + sizeof(char*) + (has_wide_copy ? word : 0);
    const bool matches = layout_matches(layout);
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    if (matches) {
      layout.usable = true;
      internal::g_str_layout = layout;
      return;
    }
  }
  internal::g_str_layout = StrLayout{};
}

}  // namespace vorel
