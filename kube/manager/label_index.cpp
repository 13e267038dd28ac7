/*
 * Packs a label map into one string, text_, and tests selectors against it without rebuilding the
 * map. The first byte of text_ names the mode: either the key and value texts with their sizes, or
 * places (offset and size) pointing into the JSON document the labels came from. The document
 * constructor looks for each label in the JSON and falls back to the text form if one can't be
 * placed. In place mode, readers must pass a document with the same bytes. An empty map leaves
 * text_ empty, without a mode byte.
 */
#include "kube/manager/label_index.h"

#include <cstring>
#include <functional>

#include "apis/record/json_io.h"

namespace tessaly::kube::detail {

namespace {

constexpr char kTextMode = 't';
constexpr char kPlaceMode = 'p';
// One label takes two places, key and value, of 4 + 2 bytes each: 12 bytes. For app=web that makes
// 13 bytes with the mode byte, against 15 in text form.
constexpr std::size_t kPlaceSize = 2 * (sizeof(std::uint32_t) + sizeof(std::uint16_t));

void AppendSized(std::string& out, std::string_view text) {
  // Sizes are copied in native byte order, so the packed string is meant for the process that
  // built it.
  const auto size = static_cast<std::uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

std::string_view ReadSized(std::string_view text, std::size_t& pos) {
  std::uint32_t size = 0;
  std::memcpy(&size, text.data() + pos, sizeof size);
  pos += sizeof size;
  const std::string_view out = text.substr(pos, size);
  pos += size;
  return out;
}

void AppendPlace(std::string& out, std::size_t offset, std::size_t size) {
  const auto o = static_cast<std::uint32_t>(offset);
  const auto n = static_cast<std::uint16_t>(size);
  out.append(reinterpret_cast<const char*>(&o), sizeof o);
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
}

std::string_view ReadPlace(std::string_view text, std::size_t& pos, std::string_view document) {
  std::uint32_t o = 0;
  std::uint16_t n = 0;
  std::memcpy(&o, text.data() + pos, sizeof o);
  std::memcpy(&n, text.data() + pos + sizeof o, sizeof n);
  pos += sizeof o + sizeof n;
  // A place that runs past the end of the document gives an empty view instead of an out-of-range
  // read.
  return o + std::size_t{n} <= document.size() ? document.substr(o, n) : std::string_view();
}

// The texts of the entries of every "labels" object under a "metadata" key of the document that
// stand in it as they are (no escapes), in document order.
std::vector<std::pair<std::string_view, std::string_view>> PlainLabels(std::string_view document) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  // Tells whether a view points into the document's own buffer; only then can it be turned into an
  // offset.
  const auto inside = [&](std::string_view v) {
    return v.data() >= document.data() && v.data() + v.size() <= document.data() + document.size();
  };
  record::json::Reader r(document);
  std::string_view key;
  // Any early return hands back the entries found so far; a label missing from them just sends the
  // constructor to the text form.
  if (r.Peek() != record::json::Reader::Token::kObject || !r.BeginObject()) return out;
  while (r.NextKey(key)) {
    if (key != "metadata" || r.Peek() != record::json::Reader::Token::kObject) {
      if (!r.Skip()) return out;
      continue;
    }
    if (!r.BeginObject()) return out;
    while (r.NextKey(key)) {
      if (key != "labels" || r.Peek() != record::json::Reader::Token::kObject) {
        if (!r.Skip()) return out;
        continue;
      }
      if (!r.BeginObject()) return out;
      std::string_view label;
      while (r.NextKey(label)) {
        const bool plain_key = inside(label);
        std::string_view value;
        if (r.Peek() != record::json::Reader::Token::kString) {
          if (!r.Skip()) return out;
          continue;
        }
        if (!r.ReadRaw(value)) return out;
        value = value.substr(1, value.size() - 2);  // the quotes
        // The raw value still has its escapes, so with a backslash its bytes would differ from the
        // decoded text.
        if (plain_key && value.find('\\') == std::string_view::npos) out.emplace_back(label, value);
      }
      if (r.Failed()) return out;
    }
    if (r.Failed()) return out;
  }
  return out;
}

}  // namespace

FlatLabels::FlatLabels(const std::map<std::string, std::string>& labels) {
  if (labels.empty()) return;
  std::size_t size = 1;
  for (const auto& [key, value] : labels) {
    size += 2 * sizeof(std::uint32_t) + key.size() + value.size();
  }
  text_.reserve(size);
  text_ += kTextMode;
  for (const auto& [key, value] : labels) {
    AppendSized(text_, key);
    AppendSized(text_, value);
  }
}

FlatLabels::FlatLabels(const std::map<std::string, std::string>& labels,
                       std::string_view document) {
  if (labels.empty()) return;
  const auto plain = PlainLabels(document);
  // Built aside, so text_ is set only once every label has its place.
  std::string places;
  places.reserve(1 + labels.size() * kPlaceSize);
  places += kPlaceMode;
  for (const auto& label : labels) {
    const std::string& key = label.first;
    const std::string& value = label.second;
    // The last entry of the key wins, as when the document is decoded.
    const auto found = std::find_if(plain.rbegin(), plain.rend(), [&label](const auto& entry) {
      return entry.first == label.first && entry.second == label.second;
    });
    // A place holds 16-bit sizes and a 32-bit offset. One label that doesn't fit turns the whole
    // object to text form, as the mode byte covers all entries.
    if (found == plain.rend() || key.size() > 0xFFFF || value.size() > 0xFFFF ||
        document.size() > 0xFFFFFFFFu) {
      *this = FlatLabels(labels);
      return;
    }
    AppendPlace(places, static_cast<std::size_t>(found->first.data() - document.data()),
                key.size());
    AppendPlace(places, static_cast<std::size_t>(found->second.data() - document.data()),
                value.size());
  }
  text_ = std::move(places);
}

std::string_view FlatLabels::ReadPlaceAt(std::size_t& pos, std::string_view document) const {
  return ReadPlace(text_, pos, document);
}

std::string_view FlatLabels::ReadSizedAt(std::size_t& pos) const { return ReadSized(text_, pos); }

std::uint64_t LabelHash(std::string_view key, std::string_view value) {
  const std::uint64_t k = std::hash<std::string_view>{}(key);
  const std::uint64_t v = std::hash<std::string_view>{}(value);
  // The shifts treat key and value differently, so swapping them generally changes the result.
  // Different labels can still share a hash.
  return k ^ (v + 0x9e3779b97f4a7c15ULL + (k << 6) + (k >> 2));
}

bool FlatLabels::Hold(const std::map<std::string, std::string>& selector,
                      std::string_view document) const {
  if (selector.empty()) return true;
  if (text_.empty()) return false;
  const bool places = text_.front() == kPlaceMode;
  // Both are in key order: one pass over the labels.
  std::size_t pos = 1;
  for (const auto& [key, value] : selector) {
    for (;;) {
      if (pos >= text_.size()) return false;
      const std::string_view k = places ? ReadPlace(text_, pos, document) : ReadSized(text_, pos);
      const std::string_view v = places ? ReadPlace(text_, pos, document) : ReadSized(text_, pos);
      // With labels a=1, b=2, c=3 and selector b=2, a is passed over and b matches; the next
      // selector key goes on from c. A label key greater than the wanted one proves that it is
      // absent.
      if (k < key) continue;
      if (k != key || v != value) return false;
      break;
    }
  }
  return true;
}

}  // namespace tessaly::kube::detail
