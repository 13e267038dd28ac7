// HCL and tfvars documents, the subset that configuration files use: attributes ("key = value" or
// "key: value"), blocks with optional labels (log { ... }, service "a" { ... }), objects, lists,
// double-quoted strings with escapes, numbers, booleans, null and the three comment forms. Blocks
// become nested objects; a repeated block merges into the earlier one.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/settings/codec_internal.h"
#include "base/settings/text.h"

namespace tessaly::settings::codec {

namespace {

// The cast is needed because the cctype calls are undefined for a negative char, which a byte of
// UTF-8 text can be.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A recursive-descent reader over one shared cursor: Document calls Body, Body calls Item for each
// entry, and Item calls Value, which goes back to Body for an object or on to List. The first
// error ends the parse. doc_ is a view, so the text must outlive the parser, and pos_ is not
// reset, so one parser serves one document.
class Parser {
 public:
  explicit Parser(std::string_view doc) : doc_(doc) {}

  Result<json> Document() {
    json out = json::object();
    if (Error err = Body(out, false)) return Fail(err);
    return out;
  }

 private:
  Error Fault(std::string_view message) const { return text::At(doc_, pos_, message); }
  Error Fault(std::size_t at, std::string_view message) const {
    return text::At(doc_, at, message);
  }
  bool AtEnd() const { return pos_ >= doc_.size(); }
  // The zero at the end lets callers compare the next character without a bounds check. A zero
  // byte inside the document looks the same, so code that must know the end asks AtEnd.
  char Peek() const { return AtEnd() ? '\0' : doc_[pos_]; }

  Error SkipSpace() {
    while (!AtEnd()) {
      const char c = doc_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && doc_.substr(pos_, 2) == "//")) {
        while (!AtEnd() && doc_[pos_] != '\n') ++pos_;
      } else if (c == '/' && doc_.substr(pos_, 2) == "/*") {
        const auto end = doc_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fault("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Caps the recursion through Body and List, so that deep nesting gives an error and does not
  // exhaust the stack. Callers take the level back on success alone; after an error the parse is
  // over and the count no longer matters.
  Error Enter() {
    if (++depth_ > text::kMaxDepth) {
      return Fault("nested deeper than " + std::to_string(text::kMaxDepth) + " levels");
    }
    return {};
  }

  // The attributes and blocks up to the end of the document or, when `nested`, a closing brace.
  Error Body(json& out, bool nested) {
    for (;;) {
      if (Error err = SkipSpace()) return err;
      if (AtEnd()) return nested ? Fault("missing closing brace") : Error();
      if (nested && Peek() == '}') {
        ++pos_;
        return {};
      }
      if (Error err = Item(out)) return err;
      if (Error err = SkipSpace()) return err;
      // Commas between entries are optional, so one loop reads both `{ a = 1, b = 2 }` and entries
      // on separate lines.
      if (Peek() == ',') ++pos_;
    }
  }

  Result<std::string> Name() {
    if (Peek() == '"') return text::Unquote(doc_, &pos_, text::QuoteStyle::kHcl, false);
    if (!IsIdentStart(Peek())) return Fail(Fault("expected a name"));
    const std::size_t start = pos_;
    while (!AtEnd() && IsIdentChar(doc_[pos_])) ++pos_;
    return std::string(doc_.substr(start, pos_ - start));
  }

  Error Item(json& out) {
    auto key = Name();
    if (!key) return key.error();
    if (Error err = SkipSpace()) return err;
    if (Peek() == '=' || Peek() == ':') {
      ++pos_;
      auto value = Value();
      if (!value) return value.error();
      // A repeated attribute replaces the earlier value, even one built from blocks, whereas the
      // blocks below merge.
      out[*key] = std::move(*value);
      return {};
    }
    // A block: labels, then a body in braces; each label is one more level of nesting.
    std::vector<std::string> path{*key};
    while (Peek() != '{') {
      if (Peek() != '"' && !IsIdentStart(Peek())) return Fault("expected '=' or '{' after a name");
      auto label = Name();
      if (!label) return label.error();
      path.push_back(std::move(*label));
      if (Error err = SkipSpace()) return err;
    }
    if (Error err = Enter()) return err;
    ++pos_;
    json body = json::object();
    if (Error err = Body(body, true)) return err;
    --depth_;
    // Wraps the body from the last label outwards and stops before the block's own name. For
    // `service "a" "b" { x = 1 }` the path is service, a, b: the body {x: 1} becomes {b: {x: 1}},
    // then {a: {b: {x: 1}}}, which is merged under service.
    for (auto it = path.rbegin(); it + 1 != path.rend(); ++it) body = json{{*it, std::move(body)}};
    MergeInto(out[path.front()], std::move(body));
    return {};
  }

  Result<json> Value() {
    if (Error err = SkipSpace()) return Fail(err);
    const char c = Peek();
    if (c == '"') {
      auto s = text::Unquote(doc_, &pos_, text::QuoteStyle::kHcl, false);
      if (!s) return Fail(s.error());
      return json(std::move(*s));
    }
    if (c == '[') return List();
    if (c == '{') {
      if (Error err = Enter()) return Fail(err);
      ++pos_;
      json body = json::object();
      if (Error err = Body(body, true)) return Fail(err);
      --depth_;
      return body;
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return Number();
    if (c == '<' && doc_.substr(pos_, 2) == "<<")
      return Fail(Fault("heredoc strings are not supported"));
    if (IsIdentStart(c)) {
      // Name moves the cursor past the word, so its start is kept for the error. The whole word is
      // compared: `true-ish` is one name and thus an unsupported expression, not true.
      const std::size_t start = pos_;
      auto word = Name();
      if (!word) return Fail(word.error());
      if (*word == "true") return json(true);
      if (*word == "false") return json(false);
      if (*word == "null") return json(nullptr);
      return Fail(Fault(start, "unsupported expression " + text::Quote(*word)));
    }
    if (AtEnd()) return Fail(Fault("expected a value, found the end of the file"));
    return Fail(Fault("expected a value"));
  }

  Result<json> List() {
    if (Error err = Enter()) return Fail(err);
    ++pos_;
    json out = json::array();
    for (;;) {
      if (Error err = SkipSpace()) return Fail(err);
      // Checking for the bracket before each value admits both an empty list and a trailing comma,
      // as in `[1, 2,]`.
      if (Peek() == ']') {
        ++pos_;
        break;
      }
      auto value = Value();
      if (!value) return value;
      out.push_back(std::move(*value));
      if (Error err = SkipSpace()) return Fail(err);
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() != ']') {
        return Fail(Fault("expected ',' or ']' in a list"));
      }
    }
    --depth_;
    return out;
  }

  Result<json> Number() {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // The magnitude is parsed unsigned and the sign applied afterwards: -0x10 gives 16, then -16.
    // A magnitude above 9223372036854775807 is refused, so neither the cast nor the negation can
    // overflow.
    if (doc_.substr(pos_, 2) == "0x") {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(doc_.data() + digits, doc_.data() + pos_, v, 16);
      if (digits == pos_ || ec != std::errc() ||
          v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail(Fault(start, "invalid hexadecimal number"));
      }
      const auto i = static_cast<std::int64_t>(v);
      return json(doc_[start] == '-' ? -i : i);
    }
    bool is_float = false;
    // Consumes a run of digits and tells whether there was one. A run is required before the dot,
    // after it and in the exponent, so "1." and "1e" are errors.
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(doc_[pos_]))) ++pos_;
      return pos_ > from;
    };
    if (!digits()) return Fail(Fault(start, "invalid number"));
    if (Peek() == '.') {
      ++pos_;
      is_float = true;
      if (!digits()) return Fail(Fault(start, "invalid number"));
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      is_float = true;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!digits()) return Fail(Fault(start, "invalid number"));
    }
    const std::string number(doc_.substr(start, pos_ - start));
    // An integer that does not fit 64 bits falls through and becomes a double: 9223372036854775808
    // is read as about 9.22e18. A dot or an exponent makes a double even of a whole value, so 1e3
    // is 1000.0.
    if (!is_float) {
      std::int64_t i = 0;
      auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), i);
      if (ec == std::errc()) return json(i);
    }
    const double d = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(d)) return Fail(Fault(start, "number out of range"));
    return json(d);
  }

  std::string_view doc_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Stricter than the parser's own names: a key with a dot is quoted, and so are true, false and
// null, although the parser would take them bare in the place of a name.
bool IsBareName(std::string_view key) {
  if (key.empty() || !IsIdentStart(key[0])) return false;
  if (key == "true" || key == "false" || key == "null") return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string Name(std::string_view key) {
  return IsBareName(key) ? std::string(key) : text::Quote(key, text::QuoteStyle::kHcl);
}

std::string Inline(const json& v) {
  if (auto literal = BasicLiteral(v)) return *literal;
  switch (v.type()) {
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // HCL has no literal for NaN or infinity: those are written as their text.
      if (!std::isfinite(d)) return text::Quote(text::ShortestDouble(d));
      return text::FloatLiteral(d);
    }
    case json::value_t::string:
      return text::Quote(v.get_ref<const std::string&>(), text::QuoteStyle::kHcl);
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += Inline(v[i]);
      }
      return out + "]";
    }
    case json::value_t::object: {
      if (v.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += Name(key) + " = " + Inline(value);
      }
      return out + " }";
    }
    default:
      return "null";
  }
}

// Writes one entry per line. A non-empty object opens a brace and indents its entries by two more
// spaces, while lists, and objects inside them, stay on one line through Inline. Objects are
// written as attributes, `log = {`, not as blocks; the parser's Value reads them back as nested
// objects.
void Body(const json& object, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const auto& [key, value] : object.items()) {
    out += pad + Name(key) + " = ";
    if (value.is_object() && !value.empty()) {
      out += "{\n";
      Body(value, indent + 2, out);
      out += pad + "}\n";
    } else {
      out += Inline(value) + "\n";
    }
  }
}

}  // namespace

Result<json> ParseHcl(std::string_view doc) { return Parser(doc).Document(); }

std::string EncodeHcl(const json& settings) {
  std::string out;
  Body(settings, 0, out);
  return out;
}

}  // namespace tessaly::settings::codec
