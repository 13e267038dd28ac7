#include "base/gen/wrap.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace tessaly::gen {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Wraps one line of text (no line breaks in it) to lines of at most `limit` characters.
void WrapLine(std::string_view line, std::size_t limit, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  // The indentation the line starts with stays in front of its first word.
  std::string current(line.substr(0, pos));
  std::size_t current_chars = CharCount(current);
  bool has_word = false;
  while (pos < line.size()) {
    const std::size_t gap_start = pos;
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    const std::string_view gap = line.substr(gap_start, pos - gap_start);
    const std::size_t word_start = pos;
    while (pos < line.size() && !IsBlank(line[pos])) ++pos;
    const std::string_view word = line.substr(word_start, pos - word_start);
    if (word.empty()) break;  // blanks at the end of the line are dropped
    const std::size_t gap_chars = CharCount(gap);
    const std::size_t word_chars = CharCount(word);
    if (has_word && current_chars + gap_chars + word_chars > limit) {
      out.push_back(std::move(current));
      current.assign(word);
      current_chars = word_chars;
      continue;
    }
    current += gap;
    current += word;
    current_chars += gap_chars + word_chars;
    has_word = true;
  }
  out.push_back(std::move(current));
}

}  // namespace

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++count;
  }
  return count;
}

std::string wrapAndPfx(std::string_view text, std::size_t width, std::string_view prefix) {
  const std::size_t prefix_chars = CharCount(prefix);
  const std::size_t limit = width > prefix_chars ? width - prefix_chars : 0;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    WrapLine(text.substr(start, end == std::string_view::npos ? end : end - start), limit, lines);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += prefix;
    out += lines[i];
  }
  return out;
}

bool isMap(const nlohmann::json& value) { return value.is_object(); }

}  // namespace tessaly::gen
