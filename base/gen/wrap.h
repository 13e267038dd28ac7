// Word wrapping of comment blocks in generated configuration files, and the one test for a table
// value that the generators share.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace tessaly::gen {

// Wraps `text` to lines of at most `width` minus the prefix's length characters and puts `prefix`
// in front of every line; the lines are joined by line breaks, with none at the end.
//
// Lines break only at blanks and tabs, and the blanks at a break are dropped; a word longer than
// the line stays whole on a line of its own; the text's own line breaks stay where they are (an
// empty line becomes the prefix alone), and so does the indentation a line starts with. An empty
// text gives the prefix alone. Widths count characters (UTF-8 code points), not bytes.
std::string wrapAndPfx(std::string_view text, std::size_t width, std::string_view prefix);

// True when the value is a map (a JSON object), the form of a table in the settings.
bool isMap(const nlohmann::json& value);

// The number of characters of `text`: the bytes that do not continue a UTF-8 sequence.
std::size_t CharCount(std::string_view text);

}  // namespace tessaly::gen
