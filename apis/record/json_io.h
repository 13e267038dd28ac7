// The pull reader and the appending writer under the record JSON engine (json.h). Included by
// json_impl.h and by codecs of custom types; the hot paths are inline here, the rest in
// json_reader.cpp and json_writer.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apis/record/json.h"
#include "utils/error/error.h"

namespace tessaly::record::json {

// Where the reader or writer is, for messages: the record's type name and the field's JSON key.
struct FieldContext {
  std::string_view record;
  std::string_view key;
  // The value belongs to a field marked secret (or lies inside one): messages never quote it.
  bool secret = false;
};

class Reader {
 public:
  enum class Token : std::uint8_t {
    kEnd,
    kObject,
    kArray,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kInvalid
  };

  explicit Reader(std::string_view text, int max_depth = kMaxDepth) noexcept
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth) {}

  // The kind of the next value (whitespace skipped); kEnd at the end of the input.
  Token Peek() noexcept {
    SkipSpace();
    if (p_ == end_) return Token::kEnd;
    switch (*p_) {
      case '{':
        return Token::kObject;
      case '[':
        return Token::kArray;
      case '"':
        return Token::kString;
      case 't':
        return Token::kTrue;
      case 'f':
        return Token::kFalse;
      case 'n':
        return Token::kNull;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return Token::kNumber;
      default:
        return Token::kInvalid;
    }
  }

  // Objects: BeginObject() at '{', then NextKey() until it returns false (at '}' or on an error;
  // tell them apart with Failed()). The key view is valid until the next NextKey().
  bool BeginObject();
  bool NextKey(std::string_view& key);
  // Arrays: BeginArray() at '[', then NextElement() before each element until it returns false.
  bool BeginArray();
  bool NextElement();

  // Scalars. Each expects the next value to be of its kind (check with Peek()).
  bool ReadString(std::string& out);
  bool ReadBool(bool& out);
  bool ReadNull();
  // A number that must be an integer within [min, max] (type_name for the message).
  bool ReadInt(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name);
  bool ReadUint(std::uint64_t& out, std::uint64_t max, std::string_view type_name);
  // The exact text of a number.
  bool ReadNumberText(std::string_view& text);
  // The exact text of the next value, validated (whitespace around it excluded).
  bool ReadRaw(std::string_view& span);
  // Skips the next value, validating it.
  bool Skip() {
    std::string_view ignored;
    return ReadRaw(ignored);
  }
  // Skips the next value of a text known to be valid JSON (one that decoded before, or that the
  // record writer wrote): only strings and brackets are matched, nothing is checked. Never reads
  // past the end; in a text that is not valid it ends somewhere, false when it found no end.
  bool SkipTrusted();
  // Moves on to `offset` (clamped to the text): for a caller that knows where the next value of a
  // known text ends, which it passes over whole.
  void SkipTo(std::size_t offset) noexcept {
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    const char* to = begin_ + (offset < size ? offset : size);
    if (to > p_) p_ = to;
  }
  // After the top-level value: only whitespace may follow.
  bool Finish();

  // Failures. Each records the first error and returns false.
  // The next value is not of the expected type: "json: cannot decode string into field R.k of type
  // T".
  bool TypeMismatch(std::string_view type_name);
  // A failure in the value of the current field: "json: cannot decode field R.k: <detail>".
  bool FieldError(std::string_view detail);
  bool Fail(std::string message);
  bool Failed() const noexcept { return failed_; }
  Error TakeError() const;

  std::size_t Offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  // The text read since `offset` (an Offset() taken before).
  std::string_view Since(std::size_t offset) const noexcept {
    return {begin_ + offset, static_cast<std::size_t>(p_ - begin_) - offset};
  }
  FieldContext ctx;  // set by the record reader before each field's value

 private:
  static bool IsSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void SkipSpace() noexcept {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }
  bool SyntaxError(std::string_view context);  // "invalid character 'x' <context>" or end of input
  bool ScanString(std::string* out);           // at '"'; unescapes into out when given
  bool ScanNumber(std::string_view& text);
  bool ScanLiteral(std::string_view word);
  bool Enter();  // depth check for '{' and '['
  bool Begin(char open, std::string_view type_name);
  bool NextItem(char close, std::string_view after_item);  // false at `close` or on an error
  std::string FoundName();  // "string", "number", ... of the next value

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  int max_depth_;
  bool first_ = false;  // the next NextKey/NextElement is the first of its container
  bool failed_ = false;
  std::string message_;
  std::string key_buf_;
  std::string stack_;  // container stack of ReadRaw
};

class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  std::string& out() noexcept { return out_; }
  void BeginObject() { out_ += '{'; }
  void EndObject() { out_ += '}'; }
  void BeginArray() { out_ += '['; }
  void EndArray() { out_ += ']'; }
  void Comma() { out_ += ','; }
  // A key of a field table (plain ASCII, no escaping needed) and its colon.
  void TableKey(std::string_view key) {
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  // A map key: escaped like any string, then the colon.
  void Key(std::string_view key) {
    String(key);
    out_ += ':';
  }
  void String(std::string_view s);
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Null() { out_ += "null"; }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Base64(std::string_view bytes);
  // A raw JSON value: validated, then written compacted with the string escapes of String();
  // invalid text fails with the current field named.
  bool Raw(std::string_view raw);

  bool Fail(std::string message);
  bool Failed() const noexcept { return failed_; }
  Error TakeError() const;

  FieldContext ctx;  // set by the record writer before each field's value

 private:
  std::string& out_;
  bool failed_ = false;
  std::string message_;
};

}  // namespace tessaly::record::json
