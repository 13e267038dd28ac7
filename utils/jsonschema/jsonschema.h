// Our JSON Schema validator: the draft-4 vocabulary plus `nullable` of OpenAPI 3.0.
//
// A schema is compiled once and then validates any number of documents. References ("$ref") point
// only into the same schema ("#" or "#/json/pointer"); any other reference, a reference that leads
// only to references, a keyword of the wrong type and a pattern that RE2 refuses (or that needs
// more than its memory budget) make the compilation fail. Nothing is ever fetched. `format` and
// `default` are read over: no format is checked and no default is filled in. Patterns are searched
// for anywhere in the text (RE2 syntax, linear time). A schema with `nullable: true` accepts null
// whatever its other keywords say.
//
// The work of one validation is bounded: every schema node looked at for a value, every pattern
// searched and every item compared counts as a step, and a validation that needs more than
// kMaxValidationSteps fails with ErrTooComplex. A schema that needs more than that for a single
// value (each level an `allOf` of two references to the next doubles the work) is refused when it
// is compiled, since no document could be validated with it. A stop request ends a validation
// within a few thousand steps (ErrStopped).
//
// A failure names its field, "(root)" for the document itself, else the members and indexes from
// the root, as in "a.b[0].c", and its text is the field, a colon, a blank and our description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::jsonschema {

// One way in which a document does not satisfy its schema.
struct Failure {
  std::string field;  // "(root)" or "a.b[0].c"
  std::string text;   // "<field>: <description>"
  friend bool operator==(const Failure&, const Failure&) = default;
};

// "schema too complex": the validation needs more steps than kMaxValidationSteps.
inline const Error ErrTooComplex = Error::New("schema too complex");
// A pattern RE2 does not support (backreferences, look-around) or that needs more than its
// memory budget.
inline const Error ErrPatternNotSupported = Error::New("pattern not supported");
// A schema or document nested deeper than kMaxDocumentDepth.
inline const Error ErrTooDeep = Error::New("nests too deep");
// "validation stopped": the stop token was requested.
inline const Error ErrStopped = Error::New("validation stopped");

// The steps one validation may take. A step costs well under a microsecond, so a validation
// ends within a second or so even in a sanitized build; a schema of a few hundred nodes over a
// document of a few thousand values takes a small part of it.
inline constexpr std::uint64_t kMaxValidationSteps = 1'000'000;

// Documents and schemas are decoded with at most this many levels of brackets.
inline constexpr int kMaxDocumentDepth = 100;
// A validation that has to look this deep (nested subschemas and references together) fails: a
// reference loop that consumes no part of the document ends here.
inline constexpr int kMaxEvaluationDepth = 250;
// The memory budget of one compiled pattern, in bytes.
inline constexpr std::int64_t kPatternMemoryBudget = 1 << 20;
// Compiled schemas kept by their text.
inline constexpr std::size_t kCacheEntries = 128;
// Schema texts longer than this are compiled afresh each time, not kept.
inline constexpr std::size_t kMaxCachedSchemaSize = 1 << 20;

class Schema {
 public:
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The failures of a decoded document, in the order the schema finds them (empty when it is
  // valid). Fails only when the validation cannot be completed: too deep, more steps than
  // kMaxValidationSteps (ErrTooComplex), or `stop` requested (ErrStopped).
  Result<std::vector<Failure>> Validate(const nlohmann::json& document,
                                        std::stop_token stop = {}) const;
  // The same for a document's text; text that is no JSON (or nests too deep) fails.
  Result<std::vector<Failure>> ValidateText(std::string_view document,
                                            std::stop_token stop = {}) const;

  // The compiled form; made by the compile functions below.
  struct Impl;
  explicit Schema(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The compiled schema of `text`, from the cache when the same text was compiled before.
Result<std::shared_ptr<const Schema>> Compile(std::string_view text);
// The compiled schema of `text`, never cached.
Result<std::shared_ptr<const Schema>> CompileUncached(std::string_view text);
// The compiled schema of a decoded schema document.
Result<std::shared_ptr<const Schema>> CompileValue(const nlohmann::json& schema);

// Compiles `schema` (cached) and validates `document`; either text failing to decode, or the
// schema failing to compile, is an error.
Result<std::vector<Failure>> Validate(std::string_view schema, std::string_view document,
                                      std::stop_token stop = {});

}  // namespace tessaly::jsonschema
