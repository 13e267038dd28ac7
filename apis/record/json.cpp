/*
 * Reads and writes the JSON of records straight from and to text, building a tree only for callers
 * that ask for one. A Reader moves one cursor over the input and keeps its first error; the Begin
 * and Next calls walk containers, and Finish refuses text left over after the value. A Writer
 * appends to the caller's string and likewise keeps its first failure. JSON-valued members are
 * checked when read and kept as text, so CheckJson has to accept exactly what ReadJson can later
 * build, and IsWrittenForm has to agree with WriteJson.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "apis/record/json_impl.h"

namespace tessaly::record::json {

namespace {

// Bytes a string can hold without any attention: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  // The loop includes 0x7F, which JSON allows unescaped; bytes from 0x80 on stay false because
  // they need the UTF-8 check.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Bytes the writer copies as they are: kPlain less the characters written as \u escapes.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t = MakePlainTable();
  // U+2028 and U+2029 need no entry here: their bytes are above 0x7F, so they are false already
  // and the writer looks at them separately.
  t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();

// The first byte from `p` on that kPlain does not hold (or `end`). Eight bytes at a time where the
// byte order allows: a word is passed over whole when none of its bytes is '"', '\\', a control
// character or one of 0x80 and up; a borrow in the tests can only mark bytes after a true stop, so
// the lowest marked byte is the first stop.
inline const char* SkipPlain(const char* p, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    // Whole words are read only while eight bytes remain, so the load never passes the end; the
    // byte loop below handles the tail, and the whole range on big-endian machines.
    while (end - p >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t slash = x ^ (kOnes * '\\');
      // XOR turns a matching byte into zero, and (b - 1) & ~b has its high bit set when b is zero.
      // The same subtraction with 0x20 marks control characters, and x itself marks bytes of 0x80
      // and up. The mask keeps just the high bit of each byte.
      const std::uint64_t stop = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                  ((x - kOnes * 0x20) & ~x) | x) &
                                 kHigh;
      // In little-endian order the lowest byte is the first in the text. A stop in the third byte
      // sets bit 23, and 23 >> 3 gives the offset 2.
      if (stop != 0) return p + (std::countr_zero(stop) >> 3);
      p += 8;
    }
  }
  while (p != end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

inline unsigned char U8(char c) noexcept { return static_cast<unsigned char>(c); }

// Length of the valid UTF-8 sequence that starts at p (a byte of 0x80 or more), or 0 when the bytes
// there are not one (overlong forms, surrogates, values past U+10FFFF and cut sequences included).
int Utf8Length(const char* p, const char* end) noexcept {
  const unsigned c = U8(p[0]);
  // Checks that byte i exists and lies in the given range. The bound is tested first, so a
  // sequence cut off by the end is refused without reading past it.
  auto cont = [&](int i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + i < end && U8(p[i]) >= lo && U8(p[i]) <= hi;
  };
  // C0 and C1 could only begin overlong forms, so they fall through to the final 0, as do stray
  // continuation bytes and F5 and up.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower ranges for the second byte keep out what the lead byte alone would let in: after
  // E0 overlong forms, after ED the surrogates (ED A0 80 would be U+D800), after F0 overlong forms
  // again, and after F4 values above U+10FFFF.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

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
    v = v * 16 + h;
  }
  return v;
}

// Gives a byte in a form that can be read in an error message: a newline becomes '\x0a' and a
// single quote '\''. Bytes above 0x7E are shown in hex too, so a message never holds half of a
// UTF-8 sequence.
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

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- Reader -------------------------------------------------------------------------------------

bool Reader::Fail(std::string message) {
  // The first failure is kept, since later ones are usually raised by callers on the way out and
  // know less. Returning false lets a caller write "return Fail(...)".
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

Error Reader::TakeError() const { return failed_ ? Error::New(message_) : Error(); }

bool Reader::SyntaxError(std::string_view context) {
  // The end of the input takes precedence over the context, which is why callers that have found
  // the end pass an empty one. Otherwise the cursor must stand on the offending byte, because the
  // message quotes it and gives its offset.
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
      // Scanning moves the cursor, so it is put back and naming a value has no effect on the
      // position. If the number is itself malformed, the scan records that syntax error and the
      // caller's mismatch no longer replaces it. With ctx.secret set, the digits stay out of the
      // message.
      const char* save = p_;
      std::string_view text;
      std::string name = "number";
      if (!ctx.secret && ScanNumber(text)) name += " " + std::string(text);
      p_ = save;
      return name;
    }
    default:
      return "value";
  }
}

bool Reader::TypeMismatch(std::string_view type_name) {
  const Token t = Peek();
  // Something that is no JSON value at all is a syntax error, not a mismatch of types.
  if (t == Token::kEnd || t == Token::kInvalid)
    return SyntaxError("looking for beginning of value");
  if (failed_) return false;
  const std::string found = FoundName();
  // An empty record name means the value is not a member of a record. Otherwise the message names
  // both, as in "json: cannot decode number 1 into field OperationStatus.phase of type
  // OperationPhase".
  if (ctx.record.empty()) {
    return Fail(Sprintf("json: cannot decode %s into value of type %s", found, type_name));
  }
  return Fail(Sprintf("json: cannot decode %s into field %s.%s of type %s", found, ctx.record,
                      ctx.key, type_name));
}

bool Reader::FieldError(std::string_view detail) {
  if (ctx.record.empty()) return Fail(Sprintf("json: cannot decode value: %s", detail));
  return Fail(Sprintf("json: cannot decode field %s.%s: %s", ctx.record, ctx.key, detail));
}

bool Reader::Enter() {
  // depth_ counts the containers opened through Begin and stack_ those open inside a ReadRaw, so
  // the limit covers both kinds of nesting together and bounds the recursion of callers.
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
  // Tells NextItem that no comma may stand before the first item.
  first_ = true;
  return true;
}

bool Reader::NextItem(char close, std::string_view after_item) {
  // False means either the closing bracket or a failure, so a loop over items must look at
  // Failed() once it ends.
  if (failed_) return false;
  SkipSpace();
  if (p_ == end_) return SyntaxError("");
  if (*p_ == close) {
    ++p_;
    --depth_;
    // The flag is shared by all levels. After a nested container closes, its parent has at least
    // this one item, so a comma is due there next.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') return SyntaxError(after_item);
    ++p_;
  }
  // True promises only that an item must follow, not that one is there. In [1,] the comma is taken
  // and the element read then fails on the bracket.
  first_ = false;
  return true;
}

bool Reader::BeginObject() { return Begin('{', "object"); }
bool Reader::BeginArray() { return Begin('[', "array"); }
bool Reader::NextElement() { return NextItem(']', "after array element"); }

bool Reader::NextKey(std::string_view& key) {
  if (!NextItem('}', "after object key:value pair")) return false;
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return SyntaxError("looking for beginning of object key string");
  const char* s = p_ + 1;
  // A key without escapes or non-ASCII bytes is returned as a view of the input with no copy. Any
  // other key is decoded from its opening quote into key_buf_, which a later call overwrites, so
  // callers must copy a key they want to keep past the next NextKey, nested ones included.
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
  // The cursor must be on the opening quote. With a null out the string is checked in the same
  // way, but nothing is stored.
  ++p_;  // the opening quote
  if (out != nullptr) out->clear();
  // Start of the bytes not yet copied. They are appended in one go before an escape, a replaced
  // byte or the closing quote, so plain stretches are not copied byte by byte.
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
        // Checking the digits one at a time leaves the cursor on the bad one for the error
        // message, and means Hex4 below cannot fail.
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return SyntaxError("");
          if (HexValue(*p_) < 0) return SyntaxError("in \\u hexadecimal character escape");
        }
        std::uint32_t cp = static_cast<std::uint32_t>(Hex4(p_ - 4));
        if (cp >= 0xD800 && cp < 0xE000) {
          // A surrogate stands for a character only as a high one followed by an escaped low one;
          // anything else is replaced, and what follows is read on its own.
          std::uint32_t combined = 0;
          // If the second escape has bad digits, Hex4 gives -1 and nothing is consumed here; the
          // next round of the loop reads that escape and reports it.
          if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const int low = Hex4(p_ + 2);
            if (low >= 0xDC00 && low < 0xE000) {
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
      // Valid sequences stay part of the pending run. An invalid byte becomes U+FFFD on its own
      // and the scan moves on by just one, so FF FE gives two replacements and a good character
      // right after a bad byte survives.
      const int n = Utf8Length(p_, end_);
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

bool Reader::ScanNumber(std::string_view& text) {
  const char* s = p_;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_) return SyntaxError("");
  // A leading zero ends the integer part. For 01 the scan stops after the 0, and the caller's next
  // check refuses the 1 that is left.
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
  // The result is a view of the input, valid as long as that text is.
  text = std::string_view(s, static_cast<std::size_t>(p_ - s));
  return true;
}

bool Reader::ScanLiteral(std::string_view word) {
  // Compares byte by byte so that an error points at the first wrong letter. What follows the word
  // is left to the next check.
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
      // The output is set before the word is checked, so it counts only when the call returns
      // true.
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
  // from_chars takes no minus sign for an unsigned type, hence the sign removed above. It must
  // also use up the whole text: for 1.0 it stops at the point and the answer is false.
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
    // The magnitude of min is worked out without negating min itself, which would overflow for the
    // lowest 64-bit value. With min = -128 it is -(-127) + 1 = 128.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
    if (magnitude <= limit) {
      // Subtracting from 0 in unsigned arithmetic also covers 2^63, which becomes the lowest
      // 64-bit value.
      out = negative ? static_cast<std::int64_t>(0 - magnitude)
                     : static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  // Back to the start of the number, so that the mismatch can read it again and name it in the
  // message.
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
  // A minus sign is accepted for zero alone, so -0 reads as 0 and -1 is a mismatch.
  if (IntegerMagnitude(text, magnitude, negative) && (!negative || magnitude == 0) &&
      magnitude <= max) {
    out = magnitude;
    return true;
  }
  p_ = start;
  return TypeMismatch(type_name);
}

bool Reader::ReadRaw(std::string_view& span) {
  if (failed_) return false;
  SkipSpace();
  const char* start = p_;
  // Holds one bracket for each container open in this value. It replaces recursion, so deep input
  // uses this string and not the call stack.
  stack_.clear();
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
          // An empty container is recognised here and nowhere else. After a comma the states kKey
          // and kValue therefore refuse a closing bracket, which is what makes [1,] and {"a":1,}
          // errors.
          SkipSpace();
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
        // Tested before any space is skipped, so the span ends with the last byte of the value;
        // the skip before start keeps leading space out as well.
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
      // Stops only at quotes and backslashes. Control characters and UTF-8 are passed over
      // unchecked, which is enough to find where a string ends.
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t slash = x ^ (kOnes * '\\');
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
    // A backslash as the last byte has no partner, so the string is unfinished.
    if (end - p < 2) return nullptr;
    p += 2;  // an escape: its second byte is never the closing quote
  }
}

}  // namespace

// Finds the end of a value from its quotes and brackets alone. Words, numbers, commas and the
// pairing of bracket kinds are not looked at, so success does not mean that the value is valid;
// ReadRaw is the checking counterpart.
bool Reader::SkipTrusted() {
  if (failed_) return false;
  SkipSpace();
  if (p_ == end_) return SyntaxError("");
  const char* p = p_;
  if (*p == '"') {
    p = PassString(p + 1, end_);
    if (p == nullptr) {
      p_ = end_;
      return SyntaxError("");
    }
    p_ = p;
    return true;
  }
  // A number or word runs up to the next separator or space, whatever it contains.
  if (*p != '{' && *p != '[') {
    while (p != end_ && *p != ',' && *p != '}' && *p != ']' && !IsSpace(*p)) ++p;
    p_ = p;
    return true;
  }
  std::size_t depth = 0;
  // Both bracket kinds share one count, and the value ends when it returns to zero. Strings are
  // passed as a whole, so the bracket in ["]"] does not count.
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
  // Moving to the end makes the error read as unexpected end of input, for an open container and
  // an open string alike.
  p_ = end_;
  return SyntaxError("");
}

bool Reader::Finish() {
  if (failed_) return false;
  SkipSpace();
  if (p_ != end_) return SyntaxError("after top-level value");
  return true;
}

// ---- Writer -------------------------------------------------------------------------------------

bool Writer::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

Error Writer::TakeError() const { return failed_ ? Error::New(message_) : Error(); }

void Writer::String(std::string_view s) {
  out_ += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the bytes still to be copied. Each branch that writes something else appends the run
  // first and restarts it behind the character.
  const char* run = p;
  while (p != end) {
    const unsigned char c = U8(*p);
    if (kSafe[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const int n = Utf8Length(p, end);
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, valid UTF-8 but written as escapes. Reading
      // p[1] and p[2] is in bounds because n is 3.
      if (n == 3 && c == 0xE2 && U8(p[1]) == 0x80 && (U8(p[2]) == 0xA8 || U8(p[2]) == 0xA9)) {
        out_.append(run, static_cast<std::size_t>(p - run));
        out_ += U8(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
        run = p;
      } else if (n > 0) {
        p += n;
      } else {
        out_.append(run, static_cast<std::size_t>(p - run));
        // An invalid byte is written as an escaped U+FFFD and one byte is passed, so the output is
        // valid JSON whatever the input held.
        out_ += "\\ufffd";
        ++p;
        run = p;
      }
      continue;
    }
    out_.append(run, static_cast<std::size_t>(p - run));
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
    ++p;
    run = p;
  }
  out_.append(run, static_cast<std::size_t>(p - run));
  out_ += '"';
}

void Writer::Int(std::int64_t v) {
  // The longest 64-bit integers take 20 characters with their sign, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::Base64(std::string_view bytes) {
  out_ += '"';
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (U8(bytes[i]) << 16) | (U8(bytes[i + 1]) << 8) | U8(bytes[i + 2]);
    out_ += kBase64[(v >> 18) & 63];
    out_ += kBase64[(v >> 12) & 63];
    out_ += kBase64[(v >> 6) & 63];
    out_ += kBase64[v & 63];
  }
  // One byte left over gives two characters and two pads: "M" is 0x4D, its top six bits are 19
  // (T), the other two followed by zeros are 16 (Q), so the text is TQ==. Two bytes left over give
  // three characters and one pad.
  if (n - i == 1) {
    const std::uint32_t v = U8(bytes[i]) << 16;
    out_ += kBase64[(v >> 18) & 63];
    out_ += kBase64[(v >> 12) & 63];
    out_ += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (U8(bytes[i]) << 16) | (U8(bytes[i + 1]) << 8);
    out_ += kBase64[(v >> 18) & 63];
    out_ += kBase64[(v >> 12) & 63];
    out_ += kBase64[(v >> 6) & 63];
    out_ += '=';
  }
  out_ += '"';
}

bool Writer::Raw(std::string_view raw) {
  // The value is checked in full before the first byte is appended, so a refused value leaves the
  // output as it was. The copying loop also relies on this check when it reads the byte after a
  // backslash.
  Reader check(raw);
  if (!check.Skip() || !check.Finish()) {
    std::string detail = check.TakeError().Message();
    // Drops the inner "json: " so that the prefix does not appear twice in the combined message.
    if (detail.starts_with("json: ")) detail.erase(0, 6);
    if (ctx.record.empty()) return Fail(Sprintf("json: invalid raw value: %s", detail));
    return Fail(Sprintf("json: invalid raw value in field %s.%s: %s", ctx.record, ctx.key, detail));
  }
  // Compact: drop the whitespace between tokens; inside strings escape <, >, & and U+2028/U+2029 as
  // String() does and copy everything else as it stands.
  bool in_string = false;
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p != end) {
    const char c = *p;
    if (!in_string) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out_ += c;
      if (c == '"') in_string = true;
      ++p;
      continue;
    }
    if (c == '\\') {
      out_ += c;
      out_ += p[1];  // valid JSON: an escape is never the last byte
      p += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out_ += "\\u00";
      out_ += kHex[U8(c) >> 4];
      out_ += kHex[U8(c) & 0xF];
      ++p;
      continue;
    } else if (U8(c) == 0xE2 && end - p >= 3 && U8(p[1]) == 0x80 &&
               (U8(p[2]) == 0xA8 || U8(p[2]) == 0xA9)) {
      out_ += U8(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      continue;
    }
    out_ += c;
    ++p;
  }
  return true;
}

// ---- documents ----------------------------------------------------------------------------------

namespace detail {

Error Decode(std::string_view text, void* v, ReadFn read) {
  Reader r(text);
  // Finish runs after a successful read, so text behind the value fails the decoding too. The
  // target may already be partly filled by then.
  if (!read(r, v) || !r.Finish()) {
    if (Error err = r.TakeError()) return err;
    // Covers a read function that returned false without recording an error; the caller must not
    // take that for success.
    return Error::New("json: cannot decode value");
  }
  return {};
}

Error Encode(std::string& out, const void* v, WriteFn write) {
  // The text is appended to what the caller already has. On failure the string is cut back to this
  // length, so no half-written value stays behind.
  const std::size_t mark = out.size();
  Writer w(out);
  write(w, v);
  if (w.Failed()) {
    out.resize(mark);
    return w.TakeError();
  }
  return {};
}

}  // namespace detail

// ---- base64 -------------------------------------------------------------------------------------

bool DecodeBase64(std::string_view text, std::string& out, std::size_t& bad_offset) {
  // Standard alphabet with padding; line breaks are ignored, as the reference decoder does.
  std::string s;
  s.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  out.clear();
  out.reserve(s.size() / 4 * 3);
  // Characters come in groups of four. With six of them the offset reported is 4, the start of the
  // incomplete group. Offsets count the text without its line breaks.
  if (s.size() % 4 != 0) {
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
    // Pads are accepted only at the end of the last group. A = anywhere else has no value in the
    // alphabet and is reported as a bad character.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    std::uint32_t acc = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int v = value(s[i + static_cast<std::size_t>(k)]);
      if (v < 0) {
        bad_offset = i + static_cast<std::size_t>(k);
        return false;
      }
      // Four characters fill 24 bits from the top, with shifts of 18, 12, 6 and 0. For TQ== that
      // is 19 << 18 | 16 << 12 = 0x4D0000, and with two pads only the first byte, "M", is written.
      acc |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out += static_cast<char>((acc >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return true;
}

// ---- decoded JSON values ------------------------------------------------------------------------

namespace {

bool ReadJson(Reader& r, nlohmann::json& out) {
  switch (r.Peek()) {
    case Reader::Token::kObject: {
      if (!r.BeginObject()) return false;
      out = nlohmann::json::object();
      std::string_view key;
      while (r.NextKey(key)) {
        // Copied before the child is read, since a nested NextKey may overwrite the buffer the key
        // points into.
        std::string name(key);
        nlohmann::json child;
        if (!ReadJson(r, child)) return false;
        // Assigning by name lets a repeated key replace the earlier value, so the last one counts,
        // as it does in FindMember.
        out[std::move(name)] = std::move(child);
      }
      return !r.Failed();
    }
    case Reader::Token::kArray: {
      if (!r.BeginArray()) return false;
      out = nlohmann::json::array();
      while (r.NextElement()) {
        nlohmann::json child;
        if (!ReadJson(r, child)) return false;
        out.push_back(std::move(child));
      }
      return !r.Failed();
    }
    case Reader::Token::kString: {
      std::string s;
      if (!r.ReadString(s)) return false;
      out = std::move(s);
      return true;
    }
    case Reader::Token::kNumber: {
      std::string_view text;
      if (!r.ReadNumberText(text)) return false;
      const char* b = text.data();
      const char* e = b + text.size();
      // Whole numbers try the signed type first and the unsigned one next: 9223372036854775808 is
      // just too large for the first and fits the second. Beyond both they become a double, as
      // does any number with a point or exponent, 1.0 included.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        if (auto res = std::from_chars(b, e, i); res.ec == std::errc() && res.ptr == e) {
          out = i;
          return true;
        }
        std::uint64_t u = 0;
        if (auto res = std::from_chars(b, e, u); res.ec == std::errc() && res.ptr == e) {
          out = u;
          return true;
        }
      }
      double d = 0;
      const auto res = std::from_chars(b, e, d);
      // A number such as 1e400 has no finite double and is refused; its digits stay out of the
      // message when ctx.secret is set.
      if (res.ec != std::errc() || res.ptr != e || !std::isfinite(d)) {
        return r.FieldError(r.ctx.secret ? std::string("number out of range")
                                         : Sprintf("number %s out of range", text));
      }
      out = d;
      return true;
    }
    case Reader::Token::kTrue:
    case Reader::Token::kFalse: {
      bool b = false;
      if (!r.ReadBool(b)) return false;
      out = b;
      return true;
    }
    case Reader::Token::kNull:
      out = nullptr;
      return r.ReadNull();
    default:
      return r.TypeMismatch("value");
  }
}

// A JSON number as ReadJson takes it: an integer of 64 bits, else a finite double.
bool NumberFits(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  // Must go through the same steps as the number case of ReadJson. If the two drift apart, a value
  // accepted on reading could fail when it is built later.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i = 0;
    if (auto res = std::from_chars(b, e, i); res.ec == std::errc() && res.ptr == e) return true;
    std::uint64_t u = 0;
    if (auto res = std::from_chars(b, e, u); res.ec == std::errc() && res.ptr == e) return true;
  }
  double d = 0;
  const auto res = std::from_chars(b, e, d);
  return res.ec == std::errc() && res.ptr == e && std::isfinite(d);
}

// Checks the next value as ReadJson reads it (the same failures, at the same places) without
// building anything, so that a value decoded later from its text can not fail.
bool CheckJson(Reader& r) {
  switch (r.Peek()) {
    case Reader::Token::kObject: {
      // Uses the same Begin and Next calls as ReadJson, so the depth limit and the offsets of
      // errors agree.
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextKey(key)) {
        if (!CheckJson(r)) return false;
      }
      return !r.Failed();
    }
    case Reader::Token::kArray: {
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        if (!CheckJson(r)) return false;
      }
      return !r.Failed();
    }
    case Reader::Token::kString: {
      std::string_view span;
      // ReadRaw checks the string and its escapes without decoding it.
      return r.ReadRaw(span);
    }
    case Reader::Token::kNumber: {
      std::string_view text;
      if (!r.ReadNumberText(text)) return false;
      if (!NumberFits(text)) {
        return r.FieldError(r.ctx.secret ? std::string("number out of range")
                                         : Sprintf("number %s out of range", text));
      }
      return true;
    }
    case Reader::Token::kTrue:
    case Reader::Token::kFalse: {
      bool b = false;
      return r.ReadBool(b);
    }
    case Reader::Token::kNull:
      return r.ReadNull();
    default:
      return r.TypeMismatch("value");
  }
}

void AppendFloat(std::string& out, double v) {
  // Shortest text that reads back to the same number; exponent form below 1e-6 and from 1e21 on,
  // with the exponent's leading zero dropped ("1e-7").
  const double a = std::fabs(v);
  // Zero is ruled out first, as it would otherwise count as below 1e-6 and be written with an
  // exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (exp) {
    const std::size_t n = s.size();
    // to_chars writes at least two exponent digits: 1e-07 is cut to "1e-" and gets its 7 back,
    // while 1e-10 and 1e+21 stay as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
  }
  out.append(s);
}

void WriteJson(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      w.BeginObject();
      bool first = true;
      // The members come in the order of the value's map, sorted by key bytes; IsWrittenForm
      // depends on this order.
      for (const auto& [key, child] : v.items()) {
        if (!first) w.Comma();
        first = false;
        w.Key(key);
        WriteJson(w, child);
      }
      w.EndObject();
      return;
    }
    case nlohmann::json::value_t::array: {
      w.BeginArray();
      bool first = true;
      for (const auto& child : v) {
        if (!first) w.Comma();
        first = false;
        WriteJson(w, child);
      }
      w.EndArray();
      return;
    }
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        // Writing goes on with the siblings after this, so the output is usable only if Failed()
        // is false at the end.
        w.Fail("json: unsupported value: non-finite number");
        return;
      }
      AppendFloat(w.out(), d);
      return;
    }
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      w.Base64(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      return;
    }
    default:
      w.Null();
      return;
  }
}

}  // namespace

// Whether the checked JSON `text` is exactly what WriteJson writes of the value it stands for, so
// that writing the value may copy it: no whitespace; object keys unique and in ascending byte
// order (the order of the built value's map); strings without escapes, of bytes the writer
// copies as they are (valid UTF-8 other than U+2028 and U+2029); numbers integers of 64 bits
// in their one form. Anything else is written from the built value, as before.
bool IsWrittenForm(std::string_view text) {
  // One entry for each open container. last_key is a view into text and is used for objects alone,
  // to compare each key with the one before it.
  struct Level {
    bool object;
    bool expect_key;
    std::string_view last_key;
  };
  std::vector<Level> levels;
  levels.reserve(16);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    switch (*p) {
      case '{':
        levels.push_back({true, true, {}});
        ++p;
        continue;
      case '[':
        levels.push_back({false, false, {}});
        ++p;
        continue;
      case '}':
      case ']':
        if (levels.empty()) return false;
        levels.pop_back();
        ++p;
        continue;
      case ',':
        // In an object the next string after a comma is a key; in an array the flag stays false,
        // so its strings are never compared.
        if (!levels.empty() && levels.back().object) levels.back().expect_key = true;
        ++p;
        continue;
      case ':':
        ++p;
        continue;
      case '"': {
        const char* const begin = ++p;
        while (p < end && *p != '"') {
          const unsigned char c = U8(*p);
          if (c < 0x80) {
            // A backslash is not in kSafe, so a string with any escape is refused, even one the
            // writer would produce itself.
            if (!kSafe[c]) return false;
            ++p;
            continue;
          }
          const int n = Utf8Length(p, end);
          if (n <= 0) return false;
          if (n == 3 && c == 0xE2 && U8(p[1]) == 0x80 && (U8(p[2]) == 0xA8 || U8(p[2]) == 0xA9)) {
            return false;
          }
          p += n;
        }
        if (p == end) return false;
        const std::string_view string(begin, static_cast<std::size_t>(p - begin));
        ++p;
        if (!levels.empty() && levels.back().expect_key) {
          Level& level = levels.back();
          // No last key yet (a null view) for the first key of an object.
          if (level.last_key.data() != nullptr && !(level.last_key < string)) return false;
          level.last_key = string;
          level.expect_key = false;
        }
        continue;
      }
      case 't':
      case 'n':
        // Skips true or null by length without comparing letters, which holds only because the
        // text was checked beforehand.
        p += 4;
        continue;
      case 'f':
        p += 5;
        continue;
      default: {
        const char* const begin = p;
        if (*p == '-') ++p;
        if (p == end || *p < '0' || *p > '9') return false;  // whitespace, or no number
        if (*p == '0') {
          if (p != begin) return false;  // "-0" is written "0"
          ++p;
        } else {
          while (p < end && *p >= '0' && *p <= '9') ++p;
        }
        // Fractions and exponents have several spellings of one value, such as 1.0 and 1e0, so
        // these are left to AppendFloat.
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        const auto fits = [&](auto number) {
          const std::from_chars_result r = std::from_chars(begin, p, number);
          return r.ec == std::errc() && r.ptr == p;
        };
        // Beyond 64 bits it is built as a double.
        if (!fits(std::int64_t{0}) && !fits(std::uint64_t{0})) return false;
        continue;
      }
    }
  }
  return levels.empty();
}

bool Codec<JsonValue>::Read(Reader& r, JsonValue& v) {
  if (r.Peek() == Reader::Token::kNull) {
    v.Reset();
    return r.ReadNull();
  }
  // Peek has passed the leading space, so the text kept below runs from the first to the last byte
  // of the value.
  const std::size_t start = r.Offset();
  // The check happens now and the tree is built later, if at all, so bad input is reported while
  // its position is still known.
  if (!CheckJson(r)) return false;
  v.SetText(std::string(r.Since(start)));
  return true;
}

void Codec<JsonValue>::Write(Writer& w, const JsonValue& v) {
  // When the value can give its written text, that is copied as it is; otherwise the value is
  // built and written anew.
  if (const std::string* text = v.WrittenText()) {
    w.out() += *text;
  } else if (v.IsNull()) {
    w.Null();
  } else {
    WriteJson(w, v.Get());
  }
}

bool Codec<JsonObject>::Read(Reader& r, JsonObject& v) {
  const Reader::Token t = r.Peek();
  if (t == Reader::Token::kNull) return r.ReadNull();  // like a record: null changes nothing
  if (t != Reader::Token::kObject) return r.TypeMismatch("object");
  const std::size_t start = r.Offset();
  if (!CheckJson(r)) return false;
  v.SetText(std::string(r.Since(start)));
  return true;
}

void Codec<JsonObject>::Write(Writer& w, const JsonObject& v) {
  if (const std::string* text = v.WrittenText()) {
    w.out() += *text;
  } else if (v.IsNull()) {
    // A null JsonObject is written as an empty object, where a null JsonValue is written as null.
    w.out() += "{}";
  } else {
    WriteJson(w, v.Get());
  }
}

Error ParseJsonValue(std::string_view text, nlohmann::json& out, int max_depth) {
  Reader r(text, max_depth);
  // On an error the output may hold a partly read value, so callers should use it only after
  // success.
  if (!ReadJson(r, out) || !r.Finish()) return r.TakeError();
  return {};
}

bool FindMember(std::string_view text, std::string_view key, std::string_view& value) {
  // A plain key that stands nowhere in a text without escapes (nothing else could spell it) is no
  // member.
  const bool plain =
      !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return kPlain[U8(c)]; });
  // Saves the walk for an absent member. Without a backslash in the text a key has one spelling
  // only, so if its bytes are nowhere, it cannot be a member; a hit may still lie in a value or a
  // nested object and needs the walk.
  if (plain && text.find(key) == std::string_view::npos &&
      text.find('\\') == std::string_view::npos) {
    return false;
  }
  Reader r(text);
  if (r.Peek() != Reader::Token::kObject || !r.BeginObject()) return false;
  bool found = false;
  std::string_view name;
  while (r.NextKey(name)) {
    const bool match = name == key;
    if (r.Peek() == Reader::Token::kEnd) return false;
    const std::size_t start = r.Offset();
    if (!r.SkipTrusted()) return false;
    if (match) {
      // The walk goes on after a match, so a repeated key yields its last value: {"a":1,"a":2}
      // gives 2 for "a". It also means that an object broken further on returns false although
      // value was already set.
      value = r.Since(start);
      found = true;
    }
  }
  return found && !r.Failed();
}

bool ReadStringValue(std::string_view value, std::string& out) {
  Reader r(value);
  // Only the string at the front is decoded. Finish is not called, so text behind it goes
  // unnoticed.
  return r.Peek() == Reader::Token::kString && r.ReadString(out);
}

Result<std::string> WriteJsonValue(const nlohmann::json& value) {
  std::string out;
  Writer w(out);
  WriteJson(w, value);
  if (w.Failed()) return Fail(w.TakeError());
  return out;
}

}  // namespace tessaly::record::json
