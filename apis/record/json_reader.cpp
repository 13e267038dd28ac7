// The pull reader of the record JSON engine (json_io.h): scanning, values and their checks, the
// messages of a failed read, skipping values; decoding a document and standard base64.
#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "apis/record/json_impl.h"
#include "apis/record/json_internal.h"

namespace tessaly::record::json {

using internal::kHex;
using internal::kPlain;
using internal::U8;
using internal::Utf8Length;

namespace {

// The first byte from `p` on that kPlain does not hold (or `end`). Eight bytes at a time where the
// byte order allows: a word is passed over whole when none of its bytes is '"', '\\', a control
// character or one of 0x80 and up; a borrow in the tests can only mark bytes after a true stop, so
// the lowest marked byte is the first stop.
inline const char* SkipPlain(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t x = 0;
      // The copy goes through memcpy because p may stand at an address not aligned for eight
      // bytes.
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t slash = x ^ (kOnes * '\\');
      // Each term leaves bit 7 set in a byte that must stop the scan. A quote becomes 0 after the
      // xor, 0 - 1 is 0xFF, and the bit stays. For a line feed, 0x0A - 0x20 borrows to 0xEA, and
      // ~0x0A keeps its top bit. The bare x marks bytes from 0x80 up.
      const std::uint64_t stop = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                  ((x - kOnes * 0x20) & ~x) | x) &
                                 kHigh;
      // The mark is bit 7 of its byte, so a stop in the third byte gives 23 trailing zeros, and 23
      // >> 3 is index 2.
      if (stop != 0) return p + (std::countr_zero(stop) >> 3);
      p += 8;
    }
  }
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// U+FFFD in UTF-8, which ScanString puts in for one invalid byte at a time.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Accepts both letter cases and gives -1 for other characters, so one call both tests and
// converts.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int Hex4(const char* p) noexcept {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    // The first digit ends up highest: "00e9" runs through 0, 0, 14 to 14 * 16 + 9 = 233.
    v = v * 16 + h;
  }
  return v;
}

// Puts a byte into an error message. Printable ASCII stands as it is and the single quote gets a
// backslash. Other bytes become hex, so a raw line feed shows as '\x0a' and cannot break the
// message's line.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (U8(c) >= 0x20 && U8(c) < 0x7F) return std::string("'") + c + "'";
  std::string s = "'\\x";
  s += kHex[U8(c) >> 4];
  s += kHex[U8(c) & 0xF];
  s += '\'';
  return s;
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Reader -------------------------------------------------------------------------------------

bool Reader::Fail(std::string message) {
  // The first failure wins: errors raised while callers unwind do not replace the message that
  // names the real place. The result is false in both cases, so callers can write return
  // Fail(...).
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

// Copies the message and leaves the reader failed, so a second call gives the same error.
Error Reader::TakeError() const { return failed_ ? Error::New(message_) : Error(); }

bool Reader::SyntaxError(std::string_view context) {
  // At the end of input the context is dropped, which is why callers that have just seen p_ ==
  // end_ pass "". Otherwise p_ must stand on the offending byte, since both the character and the
  // offset are taken from there.
  if (p_ >= end_) return Fail("json: unexpected end of JSON input");
  return Fail(
      Sprintf("json: invalid character %s %s at offset %d", QuoteChar(*p_), context, Offset()));
}

std::string Reader::FoundName() {
  switch (Peek()) {
    case Token::kObject:
      return "object";
    case Token::kArray:
      return "array";
    case Token::kString:
      return "string";
    case Token::kTrue:
    case Token::kFalse:
      return "bool";
    case Token::kNull:
      return "null";
    case Token::kNumber: {
      // The scan below is just for the message, so the position is put back to the start of the
      // number afterwards.
      const char* save = p_;
      std::string_view text;
      std::string name = "number";
      // With ctx.secret set the digits stay out of the message. A malformed number makes
      // ScanNumber record its own syntax error, which then stands in place of the type mismatch
      // that TypeMismatch is about to report.
      if (!ctx.secret && ScanNumber(text)) name += " " + std::string(text);
      p_ = save;
      return name;
    }
    default:
      return "value";
  }
}

bool Reader::TypeMismatch(std::string_view type_name) {
  // Syntax goes before type: a byte that cannot begin a value is reported as such and not as a
  // value of the wrong type.
  const Token t = Peek();
  if (t == Token::kEnd || t == Token::kInvalid)
    return SyntaxError("looking for beginning of value");
  if (failed_) return false;
  const std::string found = FoundName();
  // An empty ctx.record means the value belongs to no field, as with a wrong top-level value, so
  // the message names the type alone.
  if (ctx.record.empty()) {
    return Fail(Sprintf("json: cannot decode %s into value of type %s", found, type_name));
  }
  return Fail(Sprintf("json: cannot decode %s into field %s.%s of type %s", found, ctx.record,
                      ctx.key, type_name));
}

// For a value of the right JSON kind whose content is refused, for example a string that is not
// base64. The message names the field and gives no offset in the document.
bool Reader::FieldError(std::string_view detail) {
  if (ctx.record.empty()) return Fail(Sprintf("json: cannot decode value: %s", detail));
  return Fail(Sprintf("json: cannot decode field %s.%s: %s", ctx.record, ctx.key, detail));
}

bool Reader::Enter() {
  // depth_ counts containers opened through Begin and stack_ those ReadRaw is inside, so both ways
  // of reading share one limit. The test comes before the increment: with a limit of 3, the third
  // container is accepted and the fourth fails.
  if (depth_ + static_cast<int>(stack_.size()) >= max_depth_) {
    return Fail("json: exceeded max depth");
  }
  ++depth_;
  return true;
}

bool Reader::Begin(char open, std::string_view type_name) {
  SkipSpace();
  if (p_ == end_ || *p_ != open) return TypeMismatch(type_name);
  if (!Enter()) return false;
  ++p_;
  // Tells NextItem that no comma is due before the first item.
  first_ = true;
  return true;
}

// Steps to the next item of the innermost open container. False means either that the container
// was closed or that the read failed, so a caller's loop must look at the failure state once it
// ends.
bool Reader::NextItem(char close, std::string_view after_item) {
  if (failed_) return false;
  SkipSpace();
  if (p_ == end_) return SyntaxError("");
  if (*p_ == close) {
    ++p_;
    --depth_;
    // first_ is shared by all nesting levels. The container just closed was itself an item of the
    // outer one, so the outer one now needs a comma before its next item.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') return SyntaxError(after_item);
    // After a comma an item has to follow. A closing bracket here is not looked for, so "[1,]"
    // fails when the element is read and "{"a":1,}" fails in NextKey.
    ++p_;
  }
  first_ = false;
  return true;
}

bool Reader::BeginObject() { return Begin('{', "object"); }
bool Reader::BeginArray() { return Begin('[', "array"); }
bool Reader::NextElement() { return NextItem(']', "after array element"); }

// The key is a view into the input, or into key_buf_ when it had to be unescaped. The next key
// that needs unescaping overwrites that buffer, even one in a nested object, so use the key before
// reading the value.
bool Reader::NextKey(std::string_view& key) {
  if (!NextItem('}', "after object key:value pair")) return false;
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return SyntaxError("looking for beginning of object key string");
  const char* s = p_ + 1;
  // p_ stays on the opening quote until the quick path succeeds, because ScanString starts from
  // there. Keys with an escape or a byte from 0x80 up stop here early and take the slower path.
  const char* q = SkipPlain(s, end_);
  if (q != end_ && *q == '"') {
    key = std::string_view(s, static_cast<std::size_t>(q - s));
    p_ = q + 1;
  } else {
    if (!ScanString(&key_buf_)) return false;
    key = key_buf_;
  }
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return SyntaxError("after object key");
  ++p_;
  return true;
}

bool Reader::ScanString(std::string* out) {
  // p_ must be on the opening quote; that is not checked. A null out means the string is only
  // validated. A failed read may leave part of the text in out.
  ++p_;  // the opening quote
  if (out != nullptr) out->clear();
  // Start of the stretch not copied yet. Plain text is appended in one piece when an escape, an
  // invalid byte or the closing quote ends it: in "ab\ncd" the pieces are "ab", the line feed and
  // "cd".
  const char* run = p_;
  for (;;) {
    p_ = SkipPlain(p_, end_);
    if (p_ == end_) return SyntaxError("");
    const char c = *p_;
    if (c == '"') {
      if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      if (p_ == end_) return SyntaxError("");
      const char e = *p_;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return SyntaxError("in string escape code");
      }
      ++p_;
      if (e != 'u') {
        if (out != nullptr) *out += plain;
      } else {
        // Digits are tested one by one so that p_ rests on the bad one for the message. After the
        // loop four valid digits lie before p_, so Hex4 cannot return -1 below.
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return SyntaxError("");
          if (HexValue(*p_) < 0) return SyntaxError("in \\u hexadecimal character escape");
        }
        std::uint32_t cp = static_cast<std::uint32_t>(Hex4(p_ - 4));
        if (cp >= 0xD800 && cp < 0xE000) {
          // A surrogate stands for a character only as a high one followed by an escaped low one;
          // anything else is replaced, and what follows is read on its own.
          std::uint32_t combined = 0;
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const int low = Hex4(p_ + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A pair yields
              // at least 0x10000, so 0 can mean that there was none.
              combined =
                  0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
              p_ += 6;
            }
          }
          cp = combined != 0 ? combined : 0xFFFD;
        }
        if (out != nullptr) plain::AppendUtf8(*out, cp);
      }
      run = p_;
    } else if (U8(c) < 0x20) {
      return SyntaxError("in string literal");
    } else {
      const int n = Utf8Length(p_, end_);
      // A valid sequence stays in the current run and is copied with it. Otherwise one byte is
      // replaced and the scan goes on at the next, so C0 AF becomes two replacement characters.
      if (n > 0) {
        p_ += n;
      } else {
        if (out != nullptr) {
          out->append(run, static_cast<std::size_t>(p_ - run));
          out->append(kReplacement);
        }
        ++p_;
        run = p_;
      }
    }
  }
}

// Checks the JSON number grammar and gives the literal as a view into the input, without
// converting it. What follows is not looked at: in "01" the number is "0", and the "1" is refused
// by whoever reads on.
bool Reader::ScanNumber(std::string_view& text) {
  const char* s = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_) return SyntaxError("");
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  } else {
    return SyntaxError("in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) return SyntaxError("");
    if (!IsDigit(*p_)) return SyntaxError("after decimal point in numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return SyntaxError("");
    if (!IsDigit(*p_)) return SyntaxError("in exponent of numeric literal");
    while (p_ != end_ && IsDigit(*p_)) ++p_;
  }
  text = std::string_view(s, static_cast<std::size_t>(p_ - s));
  return true;
}

bool Reader::ScanLiteral(std::string_view word) {
  // Going byte by byte leaves p_ on the first wrong one, so "tru}" is reported at the brace.
  for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) return SyntaxError("");
    if (*p_ != word[i]) return SyntaxError(Sprintf("in literal %s", word));
  }
  return true;
}

bool Reader::ReadString(std::string& out) {
  if (Peek() != Token::kString) return TypeMismatch("string");
  return ScanString(&out);
}

bool Reader::ReadBool(bool& out) {
  switch (Peek()) {
    case Token::kTrue:
      // Set before the literal is checked, so a failed read may still have changed out.
      out = true;
      return ScanLiteral("true");
    case Token::kFalse:
      out = false;
      return ScanLiteral("false");
    default:
      return TypeMismatch("bool");
  }
}

bool Reader::ReadNull() {
  if (Peek() != Token::kNull) return TypeMismatch("null");
  return ScanLiteral("null");
}

bool Reader::ReadNumberText(std::string_view& text) {
  if (Peek() != Token::kNumber) return TypeMismatch("number");
  return ScanNumber(text);
}

namespace {
// Magnitude of an integer literal ("-12" gives 12 and negative); false for fractions, exponents and
// values past 2^64 - 1.
bool IntegerMagnitude(std::string_view text, std::uint64_t& magnitude, bool& negative) {
  negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // from_chars stops at the first character that is not a digit, so "1.5" and "1e3" are refused by
  // the comparison with the end of the text. Values too large for 64 bits are refused through ec.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  return ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

bool Reader::ReadInt(std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view type_name) {
  if (Peek() != Token::kNumber) return TypeMismatch(type_name);
  const char* start = p_;
  std::string_view text;
  if (!ScanNumber(text)) return false;
  std::uint64_t magnitude = 0;
  bool negative = false;
  if (IntegerMagnitude(text, magnitude, negative)) {
    // Negating INT64_MIN directly would overflow. -(min + 1) is 2^63 - 1, and adding 1 as unsigned
    // gives 2^63. A literal without a minus sign is compared with max alone, so min must be zero
    // or below and max zero or above.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    if (magnitude <= limit) {
      out = negative ? static_cast<std::int64_t>(0 - magnitude)
                     : static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  // Back to the start of the number, so that the mismatch message can quote it.
  p_ = start;
  return TypeMismatch(type_name);
}

bool Reader::ReadUint(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
  if (Peek() != Token::kNumber) return TypeMismatch(type_name);
  const char* start = p_;
  std::string_view text;
  if (!ScanNumber(text)) return false;
  std::uint64_t magnitude = 0;
  bool negative = false;
  // "-0" is accepted as zero; other negative literals are a type mismatch.
  if (IntegerMagnitude(text, magnitude, negative) && (!negative || magnitude == 0) &&
      magnitude <= max) {
    out = magnitude;
    return true;
  }
  p_ = start;
  return TypeMismatch(type_name);
}

// Validates one value of whatever kind and gives its exact span in the input. Nesting is tracked
// in stack_ and not by recursion, so deep input costs one byte a level and no call stack.
bool Reader::ReadRaw(std::string_view& span) {
  if (failed_) return false;
  SkipSpace();
  const char* start = p_;
  stack_.clear();
  // kValue wants a value, kKey a key with its colon, and kAfter decides what a finished value
  // leads to: a comma, a closing bracket or the end.
  enum class State : std::uint8_t { kValue, kKey, kAfter } state = State::kValue;
  for (;;) {
    switch (state) {
      case State::kValue: {
        SkipSpace();
        if (p_ == end_) return SyntaxError("");
        const char c = *p_;
        if (c == '{' || c == '[') {
          if (depth_ + static_cast<int>(stack_.size()) >= max_depth_) {
            return Fail("json: exceeded max depth");
          }
          stack_ += c;
          ++p_;
          SkipSpace();
          // Empty containers are closed here, because after a comma a closing bracket is an error:
          // "[]" passes and "[1,]" does not.
          if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
            ++p_;
            stack_.pop_back();
            state = State::kAfter;
          } else {
            state = c == '{' ? State::kKey : State::kValue;
          }
          break;
        }
        bool ok = false;
        if (c == '"') {
          ok = ScanString(nullptr);
        } else if (c == 't') {
          ok = ScanLiteral("true");
        } else if (c == 'f') {
          ok = ScanLiteral("false");
        } else if (c == 'n') {
          ok = ScanLiteral("null");
        } else if (c == '-' || IsDigit(c)) {
          std::string_view ignored;
          ok = ScanNumber(ignored);
        } else {
          return SyntaxError("looking for beginning of value");
        }
        if (!ok) return false;
        state = State::kAfter;
        break;
      }
      case State::kKey:
        SkipSpace();
        if (p_ == end_ || *p_ != '"')
          return SyntaxError("looking for beginning of object key string");
        if (!ScanString(nullptr)) return false;
        SkipSpace();
        if (p_ == end_ || *p_ != ':') return SyntaxError("after object key");
        ++p_;
        state = State::kValue;
        break;
      case State::kAfter:
        // Tested before skipping space, so the span ends at the last byte of the value.
        if (stack_.empty()) {
          span = std::string_view(start, static_cast<std::size_t>(p_ - start));
          return true;
        }
        SkipSpace();
        if (p_ == end_) return SyntaxError("");
        if (stack_.back() == '{') {
          if (*p_ == ',') {
            ++p_;
            state = State::kKey;
          } else if (*p_ == '}') {
            ++p_;
            // The state stays kAfter, since the container just closed is a finished value of the
            // one around it.
            stack_.pop_back();
          } else {
            return SyntaxError("after object key:value pair");
          }
        } else {
          if (*p_ == ',') {
            ++p_;
            state = State::kValue;
          } else if (*p_ == ']') {
            ++p_;
            stack_.pop_back();
          } else {
            return SyntaxError("after array element");
          }
        }
        break;
    }
  }
}

namespace {

// The first '"' or '\\' from `p` on (or `end`), eight bytes at a time as in SkipPlain.
inline const char* FindQuoteOrSlash(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t slash = x ^ (kOnes * '\\');
      // Control characters and bytes from 0x80 up are no stops here, as the callers look for the
      // end of a string and do not check its content.
      const std::uint64_t stop = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
      if (stop != 0) return p + (std::countr_zero(stop) >> 3);
      p += 8;
    }
  }
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Past the closing quote of the string whose opening quote is at p[-1]; nullptr at the end.
inline const char* PassString(const char* p, const char* end) noexcept {
  for (;;) {
    p = FindQuoteOrSlash(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    // A backslash as the last byte has nothing after it, and stepping two bytes would pass the
    // end.
    if (end - p < 2) return nullptr;
    p += 2;  // an escape: its second byte is never the closing quote
  }
}

}  // namespace

// Finds the end of a value from quotes and brackets alone. Literals, numbers, commas and the
// pairing of bracket kinds are not checked, so the place found is meaningful just for valid JSON.
bool Reader::SkipTrusted() {
  if (failed_) return false;
  SkipSpace();
  if (p_ == end_) return SyntaxError("");
  const char* p = p_;
  if (*p == '"') {
    p = PassString(p + 1, end_);
    if (p == nullptr) {
      // SyntaxError reports an unexpected end of input because p_ stands there.
      p_ = end_;
      return SyntaxError("");
    }
    p_ = p;
    return true;
  }
  if (*p != '{' && *p != '[') {
    while (p != end_ && *p != ',' && *p != '}' && *p != ']' && !IsSpace(*p)) ++p;
    p_ = p;
    return true;
  }
  // A counter is enough, as bracket kinds are not compared. The first byte read is the opening
  // bracket, so depth is at least 1 before a closing one takes it down.
  std::size_t depth = 0;
  while (p != end_) {
    const char c = *p++;
    if (c == '"') {
      p = PassString(p, end_);
      if (p == nullptr) break;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      p_ = p;
      return true;
    }
  }
  p_ = end_;
  return SyntaxError("");
}

bool Reader::Finish() {
  if (failed_) return false;
  SkipSpace();
  // Only white space may follow the document.
  if (p_ != end_) return SyntaxError("after top-level value");
  return true;
}

// ---- documents ----------------------------------------------------------------------------------

namespace detail {

Error Decode(std::string_view text, void* v, ReadFn read) {
  Reader r(text);
  // Finish runs just when the value was read, so the first error is the one reported.
  if (!read(r, v) || !r.Finish()) {
    if (Error err = r.TakeError()) return err;
    // Covers a read that returned false without recording a failure, which would otherwise come
    // back as success.
    return Error::New("json: cannot decode value");
  }
  return {};
}

}  // namespace detail

// ---- base64 -------------------------------------------------------------------------------------

bool DecodeBase64(std::string_view text, std::string& out, std::size_t& bad_offset) {
  // Standard alphabet with padding; line breaks are ignored, as the reference decoder does.
  std::string s;
  // Offsets reported through bad_offset count in this copy without line breaks, not in the text
  // passed in.
  s.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  out.clear();
  out.reserve(s.size() / 4 * 3);
  if (s.size() % 4 != 0) {
    // Points at the incomplete last group: five characters give 4.
    bad_offset = s.size() / 4 * 4;
    return false;
  }
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts in the last group alone. An '=' elsewhere goes to value(), which refuses it.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t acc = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = value(s[i + static_cast<std::size_t>(k)]);
      if (v < 0) {
        bad_offset = i + static_cast<std::size_t>(k);
        return false;
      }
      // Four characters of six bits fill 24 bits from the top. "AP8Q" has the values 0, 15, 60 and
      // 16, which make 0x00FF10 and so the bytes 00 FF 10.
      acc |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out += static_cast<char>((acc >> 16) & 0xFF);
    // Two padding characters leave one byte of output, one leaves two.
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return true;
}

}  // namespace tessaly::record::json
