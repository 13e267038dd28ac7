/*
 * Runs a small subset of the jq language on JSON values, to query a document or to cut parts out
 * of it. Lex turns the query into tokens, Parser turns those into a tree of Node, and Evaluator
 * walks the tree. It does so in two modes: Eval and Run yield copies of the results, while Paths
 * yields where they lie so that DeletePaths can remove them. Both modes share the first-error
 * state in Evaluator::err, which must be checked before outputs are used. A query can give several
 * outputs or none; the entry points return the last one, or null.
 */
#include "utils/jq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apis/record/json.h"
#include "utils/error/plain.h"

namespace tessaly::utils {

using nlohmann::json;

namespace {

// ---- lexer --------------------------------------------------------------------------------------

enum class Tok {
  // Lex appends it as the last token, so the parser can look at the current token without a bounds
  // check.
  kEnd,
  kDot,     // "."
  kField,   // ".name"
  kIdent,   // a word: keyword or function name
  kString,  // "..."
  kNumber,  // digits
  kPipe,    // "|"
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kEq,  // "=="
  kNe,  // "!="
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // field name, word, unescaped string, digits
  // Byte offset of the token's first character in the query, counted from 0; used for error
  // messages.
  std::size_t pos = 0;
};

// ASCII only, whatever the locale. A member name with other characters, such as a hyphen, has to
// be written in quotes after the dot.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

Error ParseError(std::string_view what, std::size_t pos) {
  return Errorf("jq: parse error: %s at position %d", what, pos);
}

// Splits the query into tokens, skipping blanks between them, and fails at the first byte that
// starts none. Escapes in strings are resolved here, so the parser sees final text.
Result<std::vector<Token>> Lex(std::string_view q) {
  std::vector<Token> out;
  std::size_t i = 0;
  // Reads exactly four hex digits at `at` into `v`. Returns false when the query ends too early or
  // a character is not a hex digit; `v` is then not to be used.
  auto hex = [&](std::size_t at, unsigned& v) {
    if (at + 4 > q.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = q[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  };
  while (i < q.size()) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    t.pos = i;
    if (c == '.') {
      // The name must touch the dot: ".then" is a member, while ". then" is a dot and a word,
      // which is what lets "if . then" work.
      if (i + 1 < q.size() && IsIdentStart(q[i + 1])) {
        std::size_t j = i + 1;
        while (j < q.size() && IsIdentChar(q[j])) ++j;
        t.kind = Tok::kField;
        t.text.assign(q.substr(i + 1, j - i - 1));
        i = j;
      } else {
        t.kind = Tok::kDot;
        ++i;
      }
    } else if (IsIdentStart(c)) {
      std::size_t j = i;
      while (j < q.size() && IsIdentChar(q[j])) ++j;
      t.kind = Tok::kIdent;
      t.text.assign(q.substr(i, j - i));
      i = j;
    } else if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < q.size() && q[j] >= '0' && q[j] <= '9') ++j;
      // Refuses "1.5" and "1e5". A letter after the '.' or 'e' is let through, so "1else" still
      // lexes as the number 1 followed by a word.
      if (j < q.size() && (q[j] == '.' || q[j] == 'e' || q[j] == 'E') && j + 1 < q.size() &&
          !IsIdentStart(q[j + 1])) {
        return Fail(ParseError("only integer numbers are supported", i));
      }
      t.kind = Tok::kNumber;
      t.text.assign(q.substr(i, j - i));
      i = j;
    } else if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < q.size()) {
        const char d = q[j];
        if (d == '"') {
          closed = true;
          ++j;
          break;
        }
        if (d != '\\') {
          t.text += d;
          ++j;
          continue;
        }
        // A backslash as the last byte leaves `closed` false and is reported below as an
        // unterminated string.
        if (j + 1 >= q.size()) break;
        const char e = q[j + 1];
        j += 2;
        switch (e) {
          case '"':
            t.text += '"';
            break;
          case '\\':
            t.text += '\\';
            break;
          case '/':
            t.text += '/';
            break;
          case 'b':
            t.text += '\b';
            break;
          case 'f':
            t.text += '\f';
            break;
          case 'n':
            t.text += '\n';
            break;
          case 'r':
            t.text += '\r';
            break;
          case 't':
            t.text += '\t';
            break;
          case 'u': {
            unsigned cp = 0;
            if (!hex(j, cp)) return Fail(ParseError("invalid \\u escape", j - 2));
            j += 4;
            // Characters above U+FFFF arrive as two escapes, a high surrogate and then a low one,
            // and have to be joined before they are written as UTF-8.
            if (cp >= 0xD800 && cp < 0xDC00) {
              unsigned lo = 0;
              if (j + 6 <= q.size() && q[j] == '\\' && q[j + 1] == 'u' && hex(j + 2, lo) &&
                  lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                j += 6;
              } else {
                // A high half without its partner becomes the replacement character. `j` is not
                // advanced, so whatever follows is read on its own.
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            plain::AppendUtf8(t.text, static_cast<char32_t>(cp));
            break;
          }
          case '(':
            return Fail(ParseError("string interpolation is not supported", j - 2));
          default:
            return Fail(ParseError("invalid escape in string", j - 2));
        }
      }
      if (!closed) return Fail(ParseError("unterminated string", i));
      t.kind = Tok::kString;
      i = j;
    } else if (c == '|') {
      t.kind = Tok::kPipe;
      ++i;
    } else if (c == '(') {
      t.kind = Tok::kLParen;
      ++i;
    } else if (c == ')') {
      t.kind = Tok::kRParen;
      ++i;
    } else if (c == '[') {
      t.kind = Tok::kLBracket;
      ++i;
    } else if (c == ']') {
      t.kind = Tok::kRBracket;
      ++i;
    } else if (c == '=' && i + 1 < q.size() && q[i + 1] == '=') {
      t.kind = Tok::kEq;
      i += 2;
    } else if (c == '!' && i + 1 < q.size() && q[i + 1] == '=') {
      t.kind = Tok::kNe;
      i += 2;
    } else {
      // A single '=' or '!' ends up here, and so does '-', so the language has no negative
      // literals.
      return Fail(ParseError("unexpected character", i));
    }
    out.push_back(std::move(t));
  }
  out.push_back(Token{Tok::kEnd, {}, q.size()});
  return out;
}

// ---- syntax tree and parser ---------------------------------------------------------------------

struct Node;
using NodePtr = std::unique_ptr<Node>;

enum class Op {
  kIdentity,
  kField,
  kIterate,
  kPipe,
  kEq,
  kNe,
  kLiteral,
  kLength,
  kDel,
  kSelect,
  kIf
};

// One operation of the query. Children are owned, and which of them are set depends on `op`; the
// evaluator dereferences them unchecked, so the parser must fill each one that the operation uses.
struct Node {
  Op op = Op::kIdentity;
  std::string name;  // kField
  json value;        // kLiteral
  NodePtr a;         // target (kField, kIterate), left (kPipe, compare), argument, condition
  NodePtr b;         // right side, then-branch
  NodePtr c;         // else-branch
};

// Builds a node that takes over its children. `name`, `value` and the else-branch are left for the
// caller to fill in.
NodePtr Make(Op op, NodePtr a = nullptr, NodePtr b = nullptr) {
  auto n = std::make_unique<Node>();
  n->op = op;
  n->a = std::move(a);
  n->b = std::move(b);
  return n;
}

// Recursive descent with one method per binding level: Pipe is loosest, then Compare, then
// Postfix, then Primary. So ".a == 1 | .b" groups as "(.a == 1) | .b". Errors travel in `err_` and
// not in return values: a method that fails returns nullptr, and callers test `err_` before they
// go on.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Parses one whole query. Tokens left over after a complete expression are an error, as in ".
  // .", where the second dot continues nothing.
  Result<NodePtr> ParseProgram() {
    NodePtr n = Pipe();
    if (err_) return Fail(err_);
    if (Peek().kind != Tok::kEnd) return Fail(ParseError("unexpected token", Peek().pos));
    return n;
  }

 private:
  // Limits how many Pipe and If calls may be open at once, since each one recurses. Parentheses
  // count, and so do the stages of a long pipeline, because each right side is parsed inside the
  // call for its left side.
  static constexpr int kMaxNesting = 200;

  const Token& Peek() const { return t_[i_]; }
  // Stays on the last token instead of running past it, so Peek remains valid at the end of the
  // query.
  const Token& Next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  bool Accept(Tok kind) {
    if (Peek().kind != kind) return false;
    ++i_;
    return true;
  }
  bool AcceptWord(std::string_view word) {
    if (Peek().kind != Tok::kIdent || Peek().text != word) return false;
    ++i_;
    return true;
  }
  NodePtr Error(std::string_view what) {
    // The first error wins; later ones are mere consequences of it. Returning nullptr lets callers
    // write "return Error(...)".
    if (!err_) err_ = ParseError(what, Peek().pos);
    return nullptr;
  }
  void Expect(Tok kind, std::string_view what) {
    if (!err_ && !Accept(kind)) Error(what);
  }
  void ExpectWord(std::string_view word) {
    if (!err_ && !AcceptWord(word)) Error(std::string("expected ") + std::string(word));
  }

  NodePtr Pipe() {
    // The early return skips the decrement below, which does no harm because the error ends the
    // parse.
    if (++depth_ > kMaxNesting) return Error("query nested too deep");
    NodePtr left = Compare();
    // The right side is again a Pipe, so "a | b | c" becomes a | (b | c).
    if (!err_ && Accept(Tok::kPipe)) left = Make(Op::kPipe, std::move(left), Pipe());
    --depth_;
    return err_ ? nullptr : std::move(left);
  }

  NodePtr Compare() {
    NodePtr left = Postfix();
    if (err_) return nullptr;
    if (Peek().kind == Tok::kEq || Peek().kind == Tok::kNe) {
      const Op op = Next().kind == Tok::kEq ? Op::kEq : Op::kNe;
      NodePtr right = Postfix();
      if (err_) return nullptr;
      // Checked here to give a clear message; otherwise "1 == 1 == 1" would fail later as an
      // unexpected token.
      if (Peek().kind == Tok::kEq || Peek().kind == Tok::kNe)
        return Error("comparisons do not chain");
      return Make(op, std::move(left), std::move(right));
    }
    return left;
  }

  // Wraps the primary value in one node per suffix, so the last step is the outermost: ".a.b[]"
  // becomes Iterate(Field b(Field a(Identity))).
  NodePtr Postfix() {
    NodePtr n = Primary();
    while (!err_) {
      if (Peek().kind == Tok::kField) {
        auto f = Make(Op::kField, std::move(n));
        f->name = Next().text;
        n = std::move(f);
      } else if (Peek().kind == Tok::kDot && t_[i_ + 1].kind == Tok::kString) {
        // Skips the dot of a quoted member such as the second step in `.a."b c"`. Looking one
        // token ahead is in range because a dot is never the last token; kEnd is.
        ++i_;
        auto f = Make(Op::kField, std::move(n));
        f->name = Next().text;
        n = std::move(f);
      } else if (Peek().kind == Tok::kLBracket) {
        ++i_;
        Expect(Tok::kRBracket, "only [] is supported after a value");
        n = Make(Op::kIterate, std::move(n));
      } else {
        break;
      }
    }
    return err_ ? nullptr : std::move(n);
  }

  // Parses a value without suffixes. A leading member such as ".a" becomes a Field on Identity,
  // the same shape that Postfix builds for later steps.
  NodePtr Primary() {
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kDot: {
        ++i_;
        if (Peek().kind == Tok::kString) {
          auto f = Make(Op::kField, Make(Op::kIdentity));
          f->name = Next().text;
          return f;
        }
        return Make(Op::kIdentity);
      }
      case Tok::kField: {
        auto f = Make(Op::kField, Make(Op::kIdentity));
        f->name = Next().text;
        return f;
      }
      case Tok::kString: {
        auto n = Make(Op::kLiteral);
        n->value = Next().text;
        return n;
      }
      case Tok::kNumber: {
        auto n = Make(Op::kLiteral);
        const std::string digits = Next().text;
        // Up to 15 digits fit a 64-bit integer with room to spare. Longer literals become floating
        // point, so stoll cannot throw on overflow, at the price of exactness for very large
        // numbers.
        if (digits.size() <= 15) {
          n->value = std::stoll(digits);
        } else {
          n->value = std::strtod(digits.c_str(), nullptr);
        }
        return n;
      }
      case Tok::kLParen: {
        ++i_;
        NodePtr inner = Pipe();
        Expect(Tok::kRParen, "expected )");
        return err_ ? nullptr : std::move(inner);
      }
      case Tok::kIdent:
        return Word();
      default:
        return Error("unexpected token");
    }
  }

  // Handles bare words: constants, functions and "if". Words such as "then" or "end" are not known
  // here, so one in the place of a value gives the "unknown function" error.
  NodePtr Word() {
    const std::string word = Next().text;
    if (word == "null" || word == "true" || word == "false") {
      auto n = Make(Op::kLiteral);
      n->value = word == "null" ? json(nullptr) : json(word == "true");
      return n;
    }
    if (word == "length") return Make(Op::kLength);
    if (word == "del" || word == "select") {
      Expect(Tok::kLParen, "expected (");
      NodePtr arg = err_ ? nullptr : Pipe();
      Expect(Tok::kRParen, "expected )");
      if (err_) return nullptr;
      return Make(word == "del" ? Op::kDel : Op::kSelect, std::move(arg));
    }
    if (word == "if") return If();
    return Error("unknown function " + word);
  }

  // Called with "if" or "elif" already consumed. The else-branch is mandatory, so a finished kIf
  // node has all three children.
  NodePtr If() {
    if (++depth_ > kMaxNesting) return Error("query nested too deep");
    NodePtr cond = Pipe();
    ExpectWord("then");
    NodePtr then = err_ ? nullptr : Pipe();
    NodePtr otherwise;
    if (!err_ && AcceptWord("elif")) {
      // The nested call consumes the closing "end", so this level must not expect another: "if a
      // then b elif c then d else e end" has just one.
      otherwise = If();  // the rest of the chain, with its own end
    } else if (!err_) {
      ExpectWord("else");
      otherwise = err_ ? nullptr : Pipe();
      ExpectWord("end");
    }
    --depth_;
    if (err_) return nullptr;
    auto n = Make(Op::kIf, std::move(cond), std::move(then));
    n->c = std::move(otherwise);
    return n;
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // Qualified because the member function Error hides the type's name inside this class.
  tessaly::Error err_;
};

// ---- evaluation ---------------------------------------------------------------------------------

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// The value as jq's messages show it: compact, cut after 11 bytes.
std::string Shown(const json& v) {
  Result<std::string> text = record::json::WriteJsonValue(v);
  std::string s = text ? *text : std::string("?");
  if (s.size() > 11) {
    // When byte 11 is in the middle of a UTF-8 character, the cut moves back to the start of that
    // character. A two-byte character at bytes 10 and 11 is dropped whole, leaving 10 bytes before
    // the dots.
    std::size_t cut = 11;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole chars
    s = s.substr(0, cut) + "...";
  }
  return s;
}

// Only null and false count as false; 0, the empty string and empty lists are true.
bool Truthy(const json& v) { return !(v.is_null() || (v.is_boolean() && !v.get<bool>())); }

using PathStep = std::variant<std::size_t, std::string>;  // list index or member name
using Path = std::vector<PathStep>;

// A place in a document. `value` points into that document and does not own it, so it is good only
// while the document lives unchanged.
struct Located {
  Path path;
  const json* value;  // the value at the path, nullptr for a missing one (null)
};

// Stands in for a missing value where a reference is needed; being a constant at namespace scope,
// it outlives each evaluation.
const json kNull = nullptr;

// Evaluates one query. `err` is never cleared, so an instance that has failed yields nothing more
// and a new query needs a new instance.
class Evaluator {
 public:
  // Check this after each call: when it is set, the outputs returned may be incomplete.
  Error err;

  // Every output of `n` on `in`, in order; stops at the first error.
  std::vector<json> Eval(const Node& n, const json& in) {
    std::vector<json> out;
    Run(n, in, out);
    return out;
  }

 private:
  // Value mode: appends the outputs of `n` on `in` to `out`. It returns at once when an error is
  // already set, which lets nested calls follow one another without a check in between.
  void Run(const Node& n, const json& in, std::vector<json>& out) {
    if (err) return;
    switch (n.op) {
      case Op::kIdentity:
        out.push_back(in);
        return;
      case Op::kLiteral:
        out.push_back(n.value);
        return;
      case Op::kField: {
        if (IsChain(n)) {  // the common case: member steps from the input, no copies on the way
          const json* v = Chain(n, in);
          if (!err) out.push_back(v != nullptr ? *v : json(nullptr));
          return;
        }
        for (const json& t : Eval(*n.a, in)) {
          const json* v = Index(t, n.name);
          if (err) return;
          out.push_back(v != nullptr ? *v : json(nullptr));
        }
        return;
      }
      case Op::kIterate:
        for (const json& t : Eval(*n.a, in)) {
          if (!CanIterate(t)) return;
          for (const json& e : t) out.push_back(e);
        }
        return;
      case Op::kPipe:
        // Each output of the left side goes through the whole right side before the next one, so
        // results keep the order of the left side.
        for (const json& mid : Eval(*n.a, in)) {
          Run(*n.b, mid, out);
          if (err) return;
        }
        return;
      case Op::kEq:
      case Op::kNe: {
        const std::vector<json> left = Eval(*n.a, in);
        const std::vector<json> right = Eval(*n.b, in);
        // Every pairing is compared, with the right side in the outer loop: left outputs 1, 2
        // against right outputs 1, 3 give true, false, false, false for "==".
        for (const json& r : right) {
          for (const json& l : left) out.push_back((l == r) == (n.op == Op::kEq));
        }
        return;
      }
      case Op::kLength:
        out.push_back(Length(in));
        return;
      case Op::kSelect:
        // The input is emitted once per true result, so a condition with two true outputs yields
        // it twice.
        for (const json& c : Eval(*n.a, in)) {
          if (Truthy(c)) out.push_back(in);
        }
        return;
      case Op::kIf:
        for (const json& c : Eval(*n.a, in)) {
          Run(Truthy(c) ? *n.b : *n.c, in, out);
          if (err) return;
        }
        return;
      case Op::kDel: {
        std::vector<Located> found;
        Paths(*n.a, Located{{}, &in}, found);
        if (err) return;
        // Deletion works on a copy because `in` is const and may still be needed by other parts of
        // the query.
        json result = in;
        DeletePaths(result, found);
        if (!err) out.push_back(std::move(result));
        return;
      }
    }
  }

  // True when the node is just member steps from the input. Such a query has exactly one output,
  // so a single pointer can describe its result.
  static bool IsChain(const Node& n) {
    return n.op == Op::kIdentity || (n.op == Op::kField && IsChain(*n.a));
  }
  // The value a chain of member steps reaches; nullptr for null or missing.
  const json* Chain(const Node& n, const json& in) {
    if (n.op == Op::kIdentity) return &in;
    const json* target = Chain(*n.a, in);
    if (err) return nullptr;
    // A missing member is carried on as null, so ".a.b" on an empty object gives null, while on
    // {"a":1} it fails because a number cannot be indexed.
    return Index(target != nullptr ? *target : kNull, n.name);
  }

  // The member `name` of `v`; nullptr for a missing member or a null value, an error for others.
  const json* Index(const json& v, const std::string& name) {
    if (v.is_null()) return nullptr;
    if (!v.is_object()) {
      err = Errorf("Cannot index %s with string \"%s\"", TypeName(v), name);
      return nullptr;
    }
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  }

  bool CanIterate(const json& v) {
    if (v.is_array() || v.is_object()) return true;
    err = Errorf("Cannot iterate over %s (%s)", TypeName(v), Shown(v));
    return false;
  }

  // Length by type: 0 for null, the absolute value for numbers, characters for strings, elements
  // or members for containers. A boolean sets `err`, and the null returned with it is only a
  // filler.
  json Length(const json& v) {
    switch (v.type()) {
      case json::value_t::null:
        return 0;
      case json::value_t::boolean:
        err = Errorf("boolean (%s) has no length", Shown(v));
        return nullptr;
      case json::value_t::number_integer: {
        const auto x = v.get<std::int64_t>();
        // The smallest 64-bit integer has no positive counterpart, and negating it would overflow,
        // so its magnitude is returned as a double.
        if (x == std::numeric_limits<std::int64_t>::min()) return std::fabs(static_cast<double>(x));
        return x < 0 ? -x : x;
      }
      case json::value_t::number_unsigned:
        return v;
      case json::value_t::number_float:
        return std::fabs(v.get<double>());
      case json::value_t::string: {
        std::size_t n = 0;
        for (char c : v.get_ref<const std::string&>()) {
          // Counts the bytes that are not UTF-8 continuation bytes, which gives code points: a
          // two-byte "é" adds 1.
          if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
        }
        return n;
      }
      default:
        return v.size();
    }
  }

 public:
  // Path mode: every path that `n` selects from `at`, with the value found there.
  void Paths(const Node& n, const Located& at, std::vector<Located>& out) {
    if (err) return;
    // Conditions need a real value to run on, so a missing one is evaluated as null.
    const json& v = at.value != nullptr ? *at.value : kNull;
    switch (n.op) {
      case Op::kIdentity:
        out.push_back(at);
        return;
      case Op::kField: {
        std::vector<Located> targets;
        Paths(*n.a, at, targets);
        for (const Located& t : targets) {
          // A missing member still gets a path, with a null pointer as its value; deleting that
          // path later finds nothing and changes nothing.
          const json* found = Index(t.value != nullptr ? *t.value : kNull, n.name);
          if (err) return;
          Located next{t.path, found};
          next.path.emplace_back(n.name);
          out.push_back(std::move(next));
        }
        return;
      }
      case Op::kIterate: {
        std::vector<Located> targets;
        Paths(*n.a, at, targets);
        for (const Located& t : targets) {
          const json& tv = t.value != nullptr ? *t.value : kNull;
          if (!CanIterate(tv)) return;
          if (tv.is_array()) {
            for (std::size_t i = 0; i < tv.size(); ++i) {
              Located next{t.path, &tv[i]};
              next.path.emplace_back(i);
              out.push_back(std::move(next));
            }
          } else {
            for (auto it = tv.begin(); it != tv.end(); ++it) {
              Located next{t.path, &*it};
              next.path.emplace_back(it.key());
              out.push_back(std::move(next));
            }
          }
        }
        return;
      }
      case Op::kPipe: {
        std::vector<Located> mids;
        Paths(*n.a, at, mids);
        for (const Located& m : mids) {
          // Starting the right side at `m` makes its steps extend the path found so far: ".a | .b"
          // selects the path a, b.
          Paths(*n.b, m, out);
          if (err) return;
        }
        return;
      }
      case Op::kSelect:
        // The condition runs in value mode, since only its truth matters; the path kept is the one
        // of the input.
        for (const json& c : Eval(*n.a, v)) {
          if (Truthy(c)) out.push_back(at);
        }
        return;
      case Op::kIf:
        for (const json& c : Eval(*n.a, v)) {
          Paths(Truthy(c) ? *n.b : *n.c, at, out);
          if (err) return;
        }
        return;
      default: {
        // Literals, comparisons, "length" and "del" compute values that have no place in the
        // document. They fail only if they output something: ".[] == 1" on an empty list selects
        // nothing and passes.
        std::vector<json> results = Eval(n, v);
        if (!err && !results.empty()) {
          err = Errorf("Invalid path expression with result %s", Shown(results.front()));
        }
        return;
      }
    }
  }

  // Deletes every path, the last in path order first, so that earlier list indexes stay valid.
  void DeletePaths(json& root, std::vector<Located>& found) {
    std::vector<Path> paths;
    paths.reserve(found.size());
    // Only the paths are kept. The value pointers in `found` may dangle once `root` changes, so
    // nothing below reads them, and `found` is of no use to the caller afterwards.
    for (Located& l : found) paths.push_back(std::move(l.path));
    std::sort(paths.begin(), paths.end());  // indexes before names, as jq orders them
    // A query can select the same place twice. Deleting list index 1 a second time would remove
    // the element that had moved into its place.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // With paths 0 and 2 on [1,2,3], removing 2 first gives [1,2], then 0 gives [2]. A path sorts
    // after its own prefix, so a member also goes before the container that holds it.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      DeletePath(root, *it);
      if (err) return;
    }
  }

 private:
  void DeletePath(json& root, const Path& path) {
    if (path.empty()) {
      // The empty path is the document itself, as in "del(.)"; it becomes null because there is no
      // parent to erase it from.
      root = nullptr;
      return;
    }
    json* cur = &root;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      cur = Step(*cur, path[i]);
      if (cur == nullptr) return;  // nothing there: nothing to delete
    }
    const PathStep& last = path.back();
    // Reached for "del(.a.b)" on {"a":null}: the member b was selected through a null, so there is
    // nothing to erase.
    if (cur->is_null()) return;
    if (const auto* name = std::get_if<std::string>(&last)) {
      if (!cur->is_object()) {
        err = Errorf("Cannot delete field at object index of %s", TypeName(*cur));
        return;
      }
      cur->erase(*name);
    } else {
      const std::size_t index = std::get<std::size_t>(last);
      if (!cur->is_array()) {
        err = Errorf("Cannot delete field at index of %s", TypeName(*cur));
        return;
      }
      if (index < cur->size()) cur->erase(index);
    }
  }

  // Goes one step down without creating anything; returns nullptr when the member or index does
  // not exist or the container is of another kind.
  json* Step(json& v, const PathStep& step) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (!v.is_object()) return nullptr;
      auto it = v.find(*name);
      return it == v.end() ? nullptr : &*it;
    }
    const std::size_t index = std::get<std::size_t>(step);
    if (!v.is_array() || index >= v.size()) return nullptr;
    return &v[index];
  }
};

// Turns query text into a tree. On success the pointer is not null, since the parser reports each
// failure as an error.
Result<NodePtr> Compile(std::string_view query) {
  Result<std::vector<Token>> tokens = Lex(query);
  if (!tokens) return Fail(tokens.error());
  return Parser(std::move(*tokens)).ParseProgram();
}

// Runs a compiled query and reduces its outputs to one value: ".[]" on [1,2,3] gives 3, and a
// query that selects nothing gives null.
Result<json> Run(const Node& program, const json& value) {
  Evaluator ev;
  std::vector<json> outputs = ev.Eval(program, value);
  if (ev.err) return Fail(ev.err);
  if (outputs.empty()) return json(nullptr);
  return std::move(outputs.back());
}

// The document decoded; null for an empty one or one that does not decode.
json Decode(std::string_view document, bool* decoded = nullptr) {
  json value;
  // ParseJsonValue reports through an error object that tests true on failure, hence the negation.
  const bool ok = !document.empty() && !record::json::ParseJsonValue(document, value);
  if (decoded != nullptr) *decoded = ok;
  return ok ? value : json(nullptr);
}

// Null becomes an empty string and not the text "null", matching Decode, which reads an empty
// document as null.
Result<std::string> Encode(const json& value) {
  if (value.is_null()) return std::string();
  return record::json::WriteJsonValue(value);
}

}  // namespace

// Compiles the query anew on each call; syntax errors are reported before the value is looked at.
Result<json> JqRun(const json& value, std::string_view query) {
  Result<NodePtr> program = Compile(query);
  if (!program) return Fail(program.error());
  return Run(**program, value);
}

// A document that does not decode is queried as null and is not an error by itself, so ".a" on one
// returns an empty string.
Result<std::string> JSONJqRun(std::string_view document, std::string_view query) {
  Result<json> result = JqRun(Decode(document), query);
  if (!result) return Fail(result.error());
  return Encode(*result);
}

// Returns what `path` selects and removes it from `document`. All selected places are deleted, but
// only the last value is returned: ".l[]" on {"l":[1,2]} returns 2 and leaves l empty. On an error
// `document` is unchanged.
Result<std::string> JSONPop(std::string& document, std::string_view path) {
  bool decoded = false;
  json root = Decode(document, &decoded);
  Result<NodePtr> program = Compile(path);
  if (!program) return Fail(program.error());
  Evaluator ev;
  // The values are copies taken before anything is deleted, so they stay intact when `root` is
  // changed below.
  std::vector<json> values = ev.Eval(**program, root);
  if (ev.err) return Fail(ev.err);
  // del(path) on the decoded document itself: the paths the query selects, deleted.
  std::vector<Located> found;
  // Fails for queries that compute instead of select, such as "length", even though their
  // evaluation above succeeded.
  ev.Paths(**program, Located{{}, &root}, found);
  if (!ev.err) ev.DeletePaths(root, found);
  if (ev.err) return Fail(ev.err);
  if (!decoded && !document.empty()) return std::string();  // keep what cannot be read
  // Both results are encoded before `document` is assigned, so a failure in either leaves the
  // caller's text as it was.
  Result<std::string> popped = Encode(values.empty() ? json(nullptr) : values.back());
  if (!popped) return popped;
  Result<std::string> remaining = Encode(root);
  if (!remaining) return Fail(remaining.error());
  // Popping "." deletes the root, so the document ends up as an empty string.
  document = std::move(*remaining);
  return popped;
}

// Quotes a member name for use after a dot in a query, so that names with blanks, dots or hyphens
// work: a"b becomes "a\"b". Lex undoes the escaping and gets the same bytes back.
std::string JqEscapeField(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling the backslash also keeps a name that contains "\(" from being read as string
    // interpolation, which Lex refuses.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      // Other bytes, control characters included, go in unchanged because Lex accepts them raw
      // inside a string.
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tessaly::utils
