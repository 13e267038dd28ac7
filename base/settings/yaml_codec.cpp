// YAML documents: yaml-cpp reads them (its node tree is turned into JSON with the core schema's
// scalar types); our own emitter writes them, quoting every text that a reader could take for
// something else.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "base/settings/codec_internal.h"
#include "base/settings/text.h"
#include "utils/error/plain.h"

namespace tessaly::settings::codec {

namespace {

// Aliases let a small document name the same node many times; stop expanding well before memory
// runs out.
constexpr std::size_t kMaxValues = 1'000'000;

// Serves bases 2, 8, 10 and 16; for 8 the bound is '0' + 8, so '8' is refused. An empty text is no
// number, which is what rejects a bare "0x" and an exponent without digits.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // One digit on either side of the dot is enough: "1." and ".5" pass, "." and "e5" do not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!IsDigits(s.substr(i), 10)) return false;
    return true;
  }
  return i == s.size();
}

// Gives nullopt for what is no integer, and ResolvePlain then tries the text as a float. The sign
// comes off before the prefix, so "-0x10" is -16; "010" has no prefix and is decimal 10.
std::optional<json> ResolveInt(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
  } else if (digits.starts_with("0o")) {
    base = 8;
  } else if (digits.starts_with("0b")) {
    base = 2;
  }
  if (base != 10) digits.remove_prefix(2);
  if (!IsDigits(digits, base)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    // Too large for 64 bits: a decimal one reads as a float, like any number that big.
    if (base != 10) return std::nullopt;
    // strtod gets the whole text with its sign. "18446744073709551616", one past the 64-bit range,
    // becomes a double here, while a number past the double range gives infinity and is refused.
    const double d = std::strtod(std::string(s).c_str(), nullptr);
    if (!std::isfinite(d)) return std::nullopt;
    return json(d);
  }
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return json(static_cast<std::int64_t>(magnitude));
    }
    return json(magnitude);
  }
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    // Subtracting in unsigned arithmetic wraps instead of overflowing: for "-5", 0 - 5 is 2^64 -
    // 5, which converts to -5. It also covers -2^63, whose magnitude has no signed form.
    return json(static_cast<std::int64_t>(0 - magnitude));
  }
  return json(-static_cast<double>(magnitude));
}

// A plain scalar's value under the core schema: null, booleans, integers, floats, else text. A
// number too large for a double stays text.
json ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto i = ResolveInt(s)) return *i;
  if (IsFloatText(s)) {
    // strtod sets errno on failure but does not clear it, so an older ERANGE would be mistaken for
    // this number's.
    errno = 0;
    const double d = std::strtod(s.c_str(), nullptr);
    // ERANGE also reports underflow. "1e-400" comes back near zero and is accepted as a float,
    // while "1e400" comes back as infinity and remains text.
    if (errno != ERANGE || std::abs(d) < 1) return d;
    return s;
  }
  std::string_view v = s;
  const bool neg = v.starts_with('-');
  if (neg || v.starts_with('+')) v.remove_prefix(1);
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Compared with s, not v: a signed ".nan" is text, unlike a signed ".inf".
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// Turns one yaml-cpp tree into JSON by recursion, returning the first failure unchanged. count_
// runs over the whole document, so each document needs a new object.
class Converter {
 public:
  Result<json> Convert(const YAML::Node& node, int depth) {
    // Counted on each visit, not per distinct node: a list of ten aliases to one list of 100
    // scalars counts 1,011 values, the outer list, ten inner lists and 1,000 scalars.
    if (++count_ > kMaxValues) {
      return Fail(Errorf("the document expands to more than %d values", kMaxValues));
    }
    // This limit also ends the recursion when an alias leads back to a node that contains it.
    if (depth > text::kMaxDepth) {
      return Fail(At(node, "nested deeper than " + std::to_string(text::kMaxDepth) + " levels"));
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json(nullptr);
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        json out = json::array();
        for (const auto& element : node) {
          auto v = Convert(element, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar() && !entry.first.IsNull()) {
            return Fail(At(entry.first, "a mapping key must be a scalar"));
          }
          auto v = Convert(entry.second, depth + 1);
          if (!v) return v;
          // Keys are taken as written, without ResolvePlain, so the key 1 is "1"; a null key
          // becomes the empty key. Assignment means a later entry with the same key replaces the
          // earlier one.
          out[entry.first.IsScalar() ? entry.first.Scalar() : std::string()] = std::move(*v);
        }
        return out;
      }
    }
    return json(nullptr);
  }

 private:
  static Error At(const YAML::Node& node, std::string_view message) {
    // yaml-cpp counts lines and columns from 0, while AtLine is given them from 1. A node without
    // a mark gets the bare message.
    const YAML::Mark mark = node.Mark();
    if (mark.is_null()) return Error::New(std::string(message));
    return text::AtLine(static_cast<std::size_t>(mark.line) + 1,
                        static_cast<std::size_t>(mark.column) + 1, message);
  }

  static Result<json> Scalar(const YAML::Node& node) {
    const std::string& s = node.Scalar();
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return json(s);  // quoted or marked text
    if (tag.empty() || tag == "?") return ResolvePlain(s);
    // From here on the tag is explicit. The text is resolved as if it were plain and the tag then
    // checks the result: !!int 12 gives 12, !!int 1.5 is an error.
    json resolved = ResolvePlain(s);
    const auto expect = [&](bool ok, const char* what) -> Result<json> {
      if (ok) return resolved;
      return Fail(At(node, "the value " + text::Quote(s) + " is not " + what));
    };
    if (tag == "tag:yaml.org,2002:int") return expect(resolved.is_number_integer(), "an integer");
    if (tag == "tag:yaml.org,2002:float") {
      if (resolved.is_number()) return json(resolved.get<double>());
      return expect(false, "a float");
    }
    if (tag == "tag:yaml.org,2002:bool") return expect(resolved.is_boolean(), "a boolean");
    if (tag == "tag:yaml.org,2002:null") return expect(resolved.is_null(), "null");
    return resolved;  // application tags carry no meaning here
  }

  std::size_t count_ = 0;
};

// Emitter.

bool IsReserved(std::string_view s) {
  static constexpr std::string_view kWords[] = {"true", "false", "yes",  "no",  "on", "off",
                                                "y",    "n",     "null", "nan", "inf"};
  const std::string lower = text::AsciiLower(s);
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Whether a text can stand unquoted and read back as the same text: a letter, "_" or "/" first,
// then letters, digits, "_", ".", "/", "-" and single inner blanks; no word that reads as a boolean
// or null in any YAML version.
bool IsPlainSafe(std::string_view s) {
  if (s.empty() || IsReserved(s)) return false;
  const auto c0 = static_cast<unsigned char>(s[0]);
  // Refusing a digit, sign or dot here keeps texts like "12" and ".inf" from being written bare.
  // ":" and "#" are outside the set below, so no text can turn into a mapping or a comment.
  if (!std::isalpha(c0) && c0 != '_' && c0 != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-') continue;
    // A blank needs a non-blank after it: "a b" passes, a doubled or trailing blank gets the text
    // quoted.
    if (c == ' ' && i + 1 < s.size() && s[i + 1] != ' ') continue;
    return false;
  }
  return true;
}

// Runs of digits compare by numeric value (leading zeros first break no tie: "007" and "7" are
// equal runs, and the longer text follows), everything else by byte value.
bool NaturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && a[is] == '0') ++is;  // the run's value without leading zeros
      while (js + 1 < je && b[js] == '0') ++js;
      const std::string_view ra = a.substr(is, ie - is);
      const std::string_view rb = b.substr(js, je - js);
      // With leading zeros gone the longer run is the larger number, and runs of one length
      // compare by bytes. Nothing is converted, so long runs cannot overflow. "item2" against
      // "item10": one digit against two, so "item2" comes first.
      if (ra.size() != rb.size()) return ra.size() < rb.size();
      if (ra != rb) return ra < rb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One text is used up here, and the one with less left comes first: "7" before "007b".
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;  // equal runs in other spellings ("007" against "7"): a fixed order all the same
}

std::string Scalar(const json& v, const YamlOptions& options) {
  // Tested before BasicLiteral and the float case, so with this option integers, nan and
  // infinities are also written by AppendDouble.
  if (options.numbers_as_doubles && v.is_number()) {
    std::string out;
    plain::AppendDouble(out, v.get<double>());
    return out;
  }
  if (auto literal = BasicLiteral(v)) return *literal;
  switch (v.type()) {
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return text::FloatLiteral(d);
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return IsPlainSafe(s) ? s : text::Quote(s);
    }
    case json::value_t::array:
      // Only empty containers get here, since IsBlock sends the others to Block.
      return "[]";
    case json::value_t::object:
      return "{}";
    default:
      return "null";
  }
}

// An empty container is not a block: a key with nothing beneath it would read back as null.
bool IsBlock(const json& v) { return v.is_structured() && !v.empty(); }

// Block calls itself for nested containers and all calls append to one out_; Take moves the text
// out, so it is called last.
class Emitter {
 public:
  explicit Emitter(const YamlOptions& options) : options_(options) {}

  // Writes a non-empty mapping or sequence whose entries start at `column`; when `inline_first`
  // the first entry continues a line already begun (after "- ").
  void Block(const json& v, int column, bool inline_first) {
    bool first = true;
    auto start_line = [&] {
      if (!(first && inline_first)) out_.append(static_cast<std::size_t>(column), ' ');
      first = false;
    };
    auto entry = [&](const std::string& key, const json& value) {
      start_line();
      // Keys follow the same quoting rule as texts, so a key "yes" is quoted.
      out_ += Scalar(json(key), options_);
      if (IsBlock(value)) {
        out_ += ":\n";
        Block(value, column + options_.indent, false);
      } else {
        out_ += ": ";
        out_ += Scalar(value, options_);
        out_ += '\n';
      }
    };
    if (v.is_object()) {
      if (options_.natural_key_order) {
        std::vector<const std::string*> keys;
        keys.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
        std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
          return NaturalLess(*a, *b);
        });
        for (const std::string* key : keys) entry(*key, v.at(*key));
      } else {
        for (const auto& [key, value] : v.items()) entry(key, value);
      }
      return;
    }
    for (const auto& element : v) {
      start_line();
      if (IsBlock(element)) {
        out_ += "- ";
        // The 2 is the width of "- ", whatever options_.indent says: [{"a":1,"b":2}] gives "- a:
        // 1" and below it "b: 2" indented by two.
        Block(element, column + 2, true);
      } else {
        out_ += "- ";
        out_ += Scalar(element, options_);
        out_ += '\n';
      }
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  YamlOptions options_;
  std::string out_;
};

}  // namespace

Result<json> ParseYaml(std::string_view doc) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(doc));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Error::New(text::ValidUtf8(e.msg)));
    return Fail(text::AtLine(static_cast<std::size_t>(e.mark.line) + 1,
                             static_cast<std::size_t>(e.mark.column) + 1, e.msg));
  }
  // An empty or null document counts as settings with nothing set, not as an error.
  if (root.IsNull() || !root.IsDefined()) return json::object();
  if (!root.IsMap()) return Fail(Error::New("the document is not a mapping"));
  try {
    return Converter().Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(text::ValidUtf8(e.msg)));
  }
}

// Block takes only non-empty containers, so a scalar, [] or {} is written directly as one line.
std::string EncodeYamlValue(const json& value, const YamlOptions& options) {
  if (!IsBlock(value)) return Scalar(value, options) + "\n";
  Emitter emitter(options);
  emitter.Block(value, 0, false);
  return emitter.Take();
}

}  // namespace tessaly::settings::codec
