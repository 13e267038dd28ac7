/*
 * Scans a JSON document once and keeps the offsets of its big member values in one sorted array,
 * which EndOf then searches with a cursor the caller carries along. A scan that stops early leaves
 * the array unset, so Count is 0 and no value is reported as large.
 */
#include "kube/manager/large_values.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "apis/record/json_io.h"

namespace tessaly::kube::detail {

using record::json::Reader;

LargeValues::LargeValues(std::string_view document) {
  // Offsets are stored in 32 bits, so a longer document gets no places.
  if (document.size() > 0xFFFFFFFFu) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
  Reader r(document);
  const auto note = [&](std::size_t start) {
    if (r.Offset() - start >= kMinSize) {
      found.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(r.Offset()));
    }
  };
  if (r.Peek() != Reader::Token::kObject || !r.BeginObject()) return;
  std::string_view key;
  while (r.NextKey(key)) {
    const bool metadata = key == "metadata";
    if (r.Peek() == Reader::Token::kEnd) return;
    const std::size_t start = r.Offset();
    if (metadata && r.Peek() == Reader::Token::kObject) {
      if (!r.BeginObject()) return;
      while (r.NextKey(key)) {
        if (r.Peek() == Reader::Token::kEnd) return;
        const std::size_t inner = r.Offset();
        if (!r.SkipTrusted()) return;
        note(inner);
      }
      if (r.Failed()) return;
    } else if (!r.SkipTrusted()) {
      return;
    }
    note(start);
  }
  if (r.Failed() || found.empty()) return;
  // "metadata" is noted after its own members although it starts before them, and EndOf needs
  // rising starts.
  std::sort(found.begin(), found.end());
  // Values at 10 to 600 and 700 to 1300 give {2, 10, 600, 700, 1300}.
  places_ = std::make_unique<std::uint32_t[]>(1 + 2 * found.size());
  places_[0] = static_cast<std::uint32_t>(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    places_[1 + 2 * i] = found[i].first;
    places_[2 + 2 * i] = found[i].second;
  }
}

LargeValues::LargeValues(const LargeValues& other) { *this = other; }

LargeValues& LargeValues::operator=(const LargeValues& other) {
  if (this == &other) return *this;
  places_.reset();
  if (const std::size_t n = other.Count(); n > 0) {
    places_ = std::make_unique<std::uint32_t[]>(1 + 2 * n);
    std::copy_n(other.places_.get(), 1 + 2 * n, places_.get());
  }
  return *this;
}

// The cursor only moves forward, so a smaller offset asked later is missed. 0 can mean "none"
// because a noted value ends at kMinSize or beyond.
std::size_t LargeValues::EndOf(std::size_t offset, std::size_t& cursor) const noexcept {
  const std::size_t n = Count();
  while (cursor < n && places_[1 + 2 * cursor] < offset) ++cursor;
  if (cursor < n && places_[1 + 2 * cursor] == offset) return places_[2 + 2 * cursor];
  return 0;
}

}  // namespace tessaly::kube::detail
