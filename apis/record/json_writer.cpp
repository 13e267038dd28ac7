// The appending writer of the record JSON engine (json_io.h): strings, numbers, base64 and raw
// JSON copied after a check; encoding a document.
#include <charconv>

#include "apis/record/json_impl.h"
#include "apis/record/json_internal.h"

namespace tessaly::record::json {

using internal::kHex;
using internal::kSafe;
using internal::U8;
using internal::Utf8Length;

namespace {

// Indexed by a six-bit value: each index is masked with 63, so the terminating NUL at index 64 is
// not reached.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---- Writer -------------------------------------------------------------------------------------

bool Writer::Fail(std::string message) {
  // The first failure keeps its message and later ones are dropped. The result is false either
  // way, so a caller can end with `return Fail(...)`.
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
  }
  return false;
}

Error Writer::TakeError() const { return failed_ ? Error::New(message_) : Error(); }

// Bytes that need no escape are not copied one at a time: `run` marks where the pending stretch
// starts. A branch that writes an escape must first append `run` up to `p`, then move `run` past
// the escaped bytes, or text is lost or written twice.
void Writer::String(std::string_view s) {
  out_ += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p != end) {
    const unsigned char c = U8(*p);
    if (kSafe[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const int n = Utf8Length(p, end);
      // Testing n == 3 first keeps the reads of p[1] and p[2] inside the text.
      if (n == 3 && c == 0xE2 && U8(p[1]) == 0x80 && (U8(p[2]) == 0xA8 || U8(p[2]) == 0xA9)) {
        out_.append(run, static_cast<std::size_t>(p - run));
        out_ += U8(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
        run = p;
      } else if (n > 0) {
        p += n;
      } else {
        out_.append(run, static_cast<std::size_t>(p - run));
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
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator; the length comes from r.ptr.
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
    // Three bytes make 24 bits, cut into four six-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    const std::uint32_t v = (U8(bytes[i]) << 16) | (U8(bytes[i + 1]) << 8) | U8(bytes[i + 2]);
    out_ += kBase64[(v >> 18) & 63];
    out_ += kBase64[(v >> 12) & 63];
    out_ += kBase64[(v >> 6) & 63];
    out_ += kBase64[v & 63];
  }
  // Leftover bytes are padded with zero bits on the right, and '=' fills the group to four: "M"
  // gives "TQ==", "Ma" gives "TWE=".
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
  // The whole text is checked before anything is appended, so a refused value leaves the output as
  // it was. The loop below relies on this check for paired quotes and complete escapes.
  Reader check(raw);
  if (!check.Skip() || !check.Finish()) {
    std::string detail = check.TakeError().Message();
    // The message built below starts with its own "json: ".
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
      // Both bytes are copied together so that the quote in \" does not end the string.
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

Error Encode(std::string& out, const void* v, WriteFn write) {
  // A failed write may already have appended part of the document; cutting back to this size
  // removes it and keeps what the caller had in `out` before.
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

}  // namespace tessaly::record::json
