// jq queries over decoded and raw JSON documents, and the YAML form of records.
//
// The evaluator understands only the jq forms the system builds itself: ".", ".name" and ."text"
// chains, "[]" iteration, "|", "length", "del(...)", "select(...)", "==", "!=", null, true, false,
// string and integer literals, parentheses and "if ... then ... elif ... else ... end". Any other
// query is a parse error. Evaluation errors read as jq's own ("Cannot index number with string
// \"a\"", "Cannot iterate over null (null)").
//
// A raw JSON document is the text of one JSON value; an empty text stands for no value.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::utils {

// Runs `query` on `value`: the last output, null when there is none. The first error ends the run.
Result<nlohmann::json> JqRun(const nlohmann::json& value, std::string_view query);

// Runs `query` on the document (one that does not decode counts as null) and gives the result as
// compact JSON with sorted keys; a null result gives the empty document.
Result<std::string> JSONJqRun(std::string_view document, std::string_view query);

// Takes the value at the jq `path` out of `document`: returns it (empty when the path held null or
// nothing) and replaces the document by the rest, re-encoded. On an error the document is left as
// it was; so is a non-empty document that does not decode.
Result<std::string> JSONPop(std::string& document, std::string_view path);

// `name` as a jq string literal (backslashes doubled, then double quotes escaped), to stand as one
// step of a path: ".clusters." + JqEscapeField("my cluster").
std::string JqEscapeField(std::string_view name);

}  // namespace tessaly::utils
