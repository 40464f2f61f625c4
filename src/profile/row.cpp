#include "profile/row.h"

#include <algorithm>
#include <unordered_map>

#include "base/text_hash.h"

namespace vorel {
namespace {

// Hasher for the names of one row.
struct TextHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(text_hash(s));
  }
};

}  // namespace

void RowBatch::end_row(bool names_may_repeat) {
  const std::size_t begin = open_row_start();
  if (names_may_repeat && entries_.size() - begin > 1) {
    // Keep the last entry of each name, in the order of those last entries.
    std::unordered_map<std::string_view, std::size_t, TextHasher> last;
    for (std::size_t i = begin; i < entries_.size(); ++i) {
      last[names_[entries_[i].name_index]] = i;
    }
    std::size_t out = begin;
    for (std::size_t i = begin; i < entries_.size(); ++i) {
      if (last[names_[entries_[i].name_index]] == i) entries_[out++] = entries_[i];
    }
    entries_.resize(out);
  }
  row_ends_.push_back(entries_.size());
}

}  // namespace vorel
