/*
 * Compiles a JSON schema into a flat vector of nodes that name each other by index, and walks
 * documents against those nodes to collect failures. Compilation has a fixed order: the tree of
 * subschemas, then the references, which may add nodes, then the cost check, which needs the
 * finished graph. Validation recurses through Run and Check with a path, a depth and a step
 * budget; quiet sub-runs share the budget but report nothing. A failure is a finding about the
 * document, while an error means that no verdict was reached. Compile keeps schemas of limited
 * size in a process-wide cache.
 */
#include "utils/jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "utils/conv/cut.h"
#include "utils/conv/raw_json.h"

namespace tessaly::jsonschema {

using json = nlohmann::json;

namespace {

// One bit per type, so a node's allowed types form a set in one unsigned: ["string","null"] is
// kString | kNull.
enum TypeBit : unsigned {
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kInteger = 1u << 5,
  kString = 1u << 6,
};

struct TypeName {
  std::string_view name;
  unsigned bit;
};
constexpr TypeName kTypeNames[] = {{"null", kNull},    {"boolean", kBoolean}, {"object", kObject},
                                   {"array", kArray},  {"number", kNumber},   {"integer", kInteger},
                                   {"string", kString}};

// A float without a fraction counts as an integer: 3.0 does, 2.5 does not. Infinity has to be
// ruled out first, because its floor equals itself.
bool IsIntegral(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// The type as a failure names it. It follows IsIntegral, so 3.0 reads as "integer" and 2.5 as
// "number".
std::string_view TypeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return IsIntegral(v) ? "integer" : "number";
    default:
      return "unknown";
  }
}

bool HasType(unsigned types, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return types & kNull;
    case json::value_t::boolean:
      return types & kBoolean;
    case json::value_t::object:
      return types & kObject;
    case json::value_t::array:
      return types & kArray;
    case json::value_t::string:
      return types & kString;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // "number" takes every number, "integer" only a whole one: with kInteger alone 3 and 3.0
      // pass and 2.5 fails.
      return (types & kNumber) || ((types & kInteger) && IsIntegral(v));
    default:
      return false;
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per
// character: "ü" is C3 BC, and only C3 counts. The text must be UTF-8 for the number to mean
// characters.
std::size_t CodePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A number bound kept both ways, so integers beyond 2^53 compare exactly with integers.
struct Bound {
  double value = 0;
  // Comes from the boolean member beside the bound: with a minimum of 5, an exclusive bound
  // refuses 5 itself.
  bool exclusive = false;
  // The bound as JSON, for the failure text.
  std::string text;
};

// Takes effect only when the object holds the member `name`. A schema index of 0 or more selects
// the schema form; otherwise `names` applies, and it may be empty.
struct Dependency {
  std::string name;
  std::vector<std::string> names;  // the members it requires, or
  int schema = -1;                 // the schema the whole object must satisfy
};

// The compiled form of one subschema. Other subschemas are indexes into Impl::nodes, with -1 for
// none; pointers would break, since the vector grows while the tree is compiled. The defaults
// describe a schema without keywords, which accepts any value.
struct Node {
  int ref = -1;  // a reference: nothing else of the node counts
  // Where the subschema stands in the document, without the leading "#"; the root has the empty
  // pointer.
  std::string pointer;
  // Lets null pass the whole node, whatever its other keywords say.
  bool nullable = false;
  unsigned types = 0;  // 0: any type
  std::string type_text;
  std::optional<std::vector<json>> enumeration;
  std::string enumeration_text;  // the allowed values as the failure names them
  std::optional<Bound> minimum, maximum;
  std::optional<double> multiple_of;
  std::string multiple_of_text;
  std::optional<std::uint64_t> min_length, max_length, min_items, max_items, min_properties,
      max_properties;
  // Shared, because an RE2 object cannot be copied.
  std::shared_ptr<const RE2> pattern;
  std::string pattern_text;
  int items = -1;                // one schema for every item, or
  std::vector<int> tuple_items;  // a schema per position
  // Set for an "items" list even when the list is empty, which tells "items": [] from no "items"
  // at all. The additional_items members count only when it is set.
  bool tuple = false;
  bool additional_items = true;
  int additional_items_schema = -1;
  bool unique_items = false;
  // Check finds a member here by binary search, so the order has to hold.
  std::vector<std::pair<std::string, int>> properties;  // sorted by name
  std::vector<std::pair<std::shared_ptr<const RE2>, int>> pattern_properties;
  // Concerns members that neither `properties` nor a pattern matched; a schema in the next field
  // takes the place of the flag.
  bool additional_properties = true;
  int additional_properties_schema = -1;
  std::vector<std::string> required;
  std::vector<Dependency> dependencies;
  std::vector<int> all_of, any_of, one_of;
  int not_schema = -1;
};

// The field of a failure: members and indexes from the root.
struct PathSegment {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

// Member a, index 2, member b gives "a[2].b". A dot goes only between steps, so a path that starts
// with an index reads "[0].a".
std::string FieldText(const std::vector<PathSegment>& path) {
  if (path.empty()) return "(root)";
  std::string out;
  for (const PathSegment& s : path) {
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

// The allowed values of an enumeration as JSON, joined by ", ": the first ten, and at most about
// 200 bytes of them, then "...".
std::string AllowedText(const std::vector<json>& values) {
  constexpr std::size_t kMaxValues = 10;
  constexpr std::size_t kMaxBytes = 200;
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The size is looked at before a value is added, so the value that crosses the mark still
    // appears, up to its own cut.
    if (i == kMaxValues || out.size() > kMaxBytes) return out + ", ...";
    if (i > 0) out += ", ";
    // The replace handler keeps dump from throwing on a string that is not valid UTF-8.
    std::string text = values[i].dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kMaxBytes) text = std::string(conv::CutUtf8(text, kMaxBytes)) + "...";
    out += text;
  }
  return out;
}

// For messages only: quotes and backslashes get a backslash, other characters, line breaks among
// them, go through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Makes a member name one step of a JSON pointer: "a/b" becomes "a~1b" and "m~n" becomes "m~0n".
// Without it, two different places could share one key in by_pointer_.
std::string EscapePointerToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// The value 0 to 15 of a hex digit, or -1, which the caller uses to leave a "%" without two digits
// as plain text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

struct Schema::Impl {
  // References are looked up in this copy, so it has to be in place before compiling starts.
  json document;
  std::vector<Node> nodes;
  int root = 0;
};

namespace {

// Fills an Impl in three calls that must come in this order: Compile on the root,
// ResolveReferences, CheckCost. They share the pointer table and the list of open references, so
// one Compiler serves one schema. After an error the Impl is half built and has to be dropped.
class Compiler {
 public:
  explicit Compiler(Schema::Impl& impl) : impl_(impl) {}

  Result<int> Compile(const json& schema, const std::string& pointer, int depth) {
    // Each place is compiled once. A reference to a subschema that already has a node gets that
    // node's index, which is also how a recursive schema comes to point back at itself.
    if (auto it = by_pointer_.find(pointer); it != by_pointer_.end()) return it->second;
    // Bounds the recursion through Sub and Fill, and with it the use of the stack.
    if (depth > kMaxDocumentDepth) {
      return Fail(
          Error::Wrap(Sprintf("schema at %s nests too deep", PointerText(pointer)), {ErrTooDeep}));
    }
    if (!schema.is_object()) {
      return Fail(Errorf("schema at %s is not an object", PointerText(pointer)));
    }
    // The index is taken and registered before the children are compiled: they append nodes of
    // their own, and Fill looks this pointer up when it meets a "$ref".
    const int index = static_cast<int>(impl_.nodes.size());
    impl_.nodes.emplace_back();
    impl_.nodes[index].pointer = pointer;
    by_pointer_.emplace(pointer, index);
    // Filled as a local and moved in at the end, because compiling children can reallocate the
    // vector and a reference into it would dangle.
    Node node;
    node.pointer = pointer;
    if (Error err = Fill(schema, pointer, depth, node)) return Fail(std::move(err));
    impl_.nodes[index] = std::move(node);
    return index;
  }

  // Every reference resolves; a chain of references that returns to itself is refused.
  Error ResolveReferences() {
    // New nodes may be added while resolving (a reference into a part that is not itself a
    // subschema position), so walk by index.
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      // Copied out of the list, since ResolvePointer can append to it and move its storage.
      auto [node, target] = pending_[i];
      auto resolved = ResolvePointer(target);
      if (!resolved) return resolved.error();
      impl_.nodes[node].ref = *resolved;
    }
    // Follows the reference links from each node. A chain without a repeat has fewer links than
    // there are nodes, so more steps than nodes prove a loop: with three nodes, two of them
    // pointing at each other, the fourth step gives the error. A recursion through "properties" or
    // "items" passes, since it moves on to another value.
    for (std::size_t i = 0; i < impl_.nodes.size(); ++i) {
      int at = static_cast<int>(i);
      std::size_t steps = 0;
      while (impl_.nodes[at].ref >= 0) {
        at = impl_.nodes[at].ref;
        if (++steps > impl_.nodes.size()) {
          return Errorf("reference loop at %s", PointerText(impl_.nodes[i].pointer));
        }
      }
    }
    return {};
  }

  // The steps the validation of one value takes at most at each node, without descending into the
  // value's members or items: the node itself and every subschema applied to the same value,
  // through references, allOf, anyOf, oneOf, not and schema dependencies. A node above the budget
  // can validate no value, so the schema is refused. A loop among them counts once (the
  // validation's depth limit ends it); the counts saturate just above the budget.
  Error CheckCost() {
    // Both vectors live across the calls of Cost, so a node reached from many places is worked out
    // once.
    std::vector<std::uint64_t> cost(impl_.nodes.size(), 0);
    std::vector<unsigned char> state(impl_.nodes.size(), 0);  // 0 new, 1 on the walk, 2 done
    // Each node is checked, not only the root, because the root's cost leaves out the schemas of
    // members and items.
    for (std::size_t i = 0; i < impl_.nodes.size(); ++i) {
      if (Cost(static_cast<int>(i), cost, state) > kMaxValidationSteps) {
        return Error::Wrap(Sprintf("schema at %s is too complex: validating one value takes more "
                                   "than %d steps",
                                   PointerText(impl_.nodes[i].pointer), kMaxValidationSteps),
                           {ErrTooComplex});
      }
    }
    return {};
  }

 private:
  // Iterative, so that a long chain of references cannot exhaust the stack.
  std::uint64_t Cost(int start, std::vector<std::uint64_t>& cost,
                     std::vector<unsigned char>& state) const {
    // One above the limit is enough to tell that the limit is passed, and capping there keeps the
    // sums from overflowing.
    constexpr std::uint64_t kCap = kMaxValidationSteps + 1;
    if (state[start] == 2) return cost[start];
    std::vector<std::pair<int, std::vector<int>>> stack;
    // Stacks the node with the list of children still to visit. The list is used up during the
    // walk, so the sum below asks for the children again.
    const auto push = [&](int n) {
      state[n] = 1;
      stack.emplace_back(n, SameValueChildren(impl_.nodes[n]));
    };
    push(start);
    while (!stack.empty()) {
      // A reference into the stack: push can move the stack's storage, so after it the loop has to
      // start over and not touch `n` or `children`.
      auto& [n, children] = stack.back();
      if (!children.empty()) {
        const int c = children.back();
        children.pop_back();
        if (state[c] == 0) push(c);
        continue;
      }
      std::uint64_t sum = 1;
      // One for the node plus the cost of each child, a child named twice counting twice. When
      // each level holds an allOf of two references to the next, the costs run 1, 5, 13, 29, about
      // doubling per level, although the schema grows by only a few nodes.
      for (int c : SameValueChildren(impl_.nodes[n])) {
        // A child still on the walk closes a loop and adds nothing.
        if (state[c] == 2) sum = std::min(kCap, sum + cost[c]);
      }
      cost[n] = sum;
      state[n] = 2;
      stack.pop_back();
    }
    return cost[start];
  }

  // Must list what Check applies to the value itself. A reference stands alone, as Check goes
  // straight to its target; properties and items are left out, since they apply to other values.
  static std::vector<int> SameValueChildren(const Node& node) {
    if (node.ref >= 0) return {node.ref};
    std::vector<int> out;
    out.insert(out.end(), node.all_of.begin(), node.all_of.end());
    out.insert(out.end(), node.any_of.begin(), node.any_of.end());
    out.insert(out.end(), node.one_of.begin(), node.one_of.end());
    if (node.not_schema >= 0) out.push_back(node.not_schema);
    for (const Dependency& d : node.dependencies) {
      if (d.schema >= 0) out.push_back(d.schema);
    }
    return out;
  }

  static std::string PointerText(const std::string& pointer) { return "#" + pointer; }

  Error KeywordError(const std::string& pointer, std::string_view keyword, std::string_view want) {
    return Errorf("schema at %s: %s must be %s", PointerText(pointer), keyword, want);
  }

  // Takes 3 and 3.0 alike; a negative number, a fraction or another type is an error.
  Result<std::uint64_t> Count(const json& v, const std::string& pointer, std::string_view key) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    // The upper limit keeps the cast inside 64 bits: 2^64 is about 1.845e19, and converting a
    // larger double would be undefined.
    if (v.is_number_float() && IsIntegral(v) && v.get<double>() >= 0 && v.get<double>() < 1.8e19) {
      return static_cast<std::uint64_t>(v.get<double>());
    }
    return Fail(KeywordError(pointer, key, "a non-negative integer"));
  }

  // RE2 has no lookahead and no backreferences, so a pattern that uses them ends here. It reports
  // a bad pattern through ok() instead of throwing, and the wrapped ErrPatternNotSupported lets a
  // caller tell this case from other schema errors.
  Result<std::shared_ptr<const RE2>> Pattern(const std::string& text, const std::string& pointer) {
    RE2::Options options;
    options.set_log_errors(false);
    // Bounds the memory that one compiled pattern may take.
    options.set_max_mem(kPatternMemoryBudget);
    auto re = std::make_shared<const RE2>(text, options);
    if (!re->ok()) {
      return Fail(Error::Wrap(Sprintf("schema at %s: pattern %s is not supported: %s",
                                      PointerText(pointer), Quote(text), re->error()),
                              {ErrPatternNotSupported}));
    }
    return std::shared_ptr<const RE2>(std::move(re));
  }

  Result<int> Sub(const json& schema, const std::string& pointer, int depth) {
    return Compile(schema, pointer, depth + 1);
  }

  // Compiles the members of allOf, anyOf or oneOf in order; the second one under the root's allOf
  // gets the pointer "/allOf/1". An empty list is refused.
  Error SubList(const json& list, const std::string& pointer, std::string_view key, int depth,
                std::vector<int>& out) {
    if (!list.is_array() || list.empty()) return KeywordError(pointer, key, "a non-empty list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto sub = Sub(list[i], pointer + "/" + std::string(key) + "/" + std::to_string(i), depth);
      if (!sub) return sub.error();
      out.push_back(*sub);
    }
    return {};
  }

  // Turns the keywords of one schema object into fields of `node`, compiling subschemas on the
  // way. The first malformed keyword ends the compilation.
  Error Fill(const json& s, const std::string& pointer, int depth, Node& node) {
    if (auto it = s.find("$ref"); it != s.end()) {
      // Only noted down, because the target may not have a node yet. Definitions beside the
      // reference are not compiled here; ResolvePointer does so if something points at them.
      if (!it->is_string()) return KeywordError(pointer, "$ref", "a text");
      // The siblings of a reference do not count.
      pending_.emplace_back(by_pointer_.at(pointer), it->get<std::string>());
      return {};
    }
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& key = it.key();
      const json& v = it.value();
      // Built with the same escaping as the canonical pointer in ResolvePointer; if the two
      // differed, a reference would compile its target a second time.
      const std::string at = pointer + "/" + EscapePointerToken(key);
      if (key == "type") {
        std::vector<std::string> names;
        if (v.is_string())
          names.push_back(v.get<std::string>());
        else if (v.is_array() && !v.empty()) {
          for (const json& n : v) {
            if (!n.is_string()) return KeywordError(pointer, key, "a type name or a list of them");
            names.push_back(n.get<std::string>());
          }
        } else {
          return KeywordError(pointer, key, "a type name or a list of them");
        }
        for (const std::string& n : names) {
          auto t = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                [&](const TypeName& tn) { return tn.name == n; });
          if (t == std::end(kTypeNames)) {
            return Errorf("schema at %s: unknown type %s", PointerText(pointer), Quote(n));
          }
          // ["string","null"] sets two bits and gives the text "string or null" for the failure.
          node.types |= t->bit;
          if (!node.type_text.empty()) node.type_text += " or ";
          node.type_text += n;
        }
      } else if (key == "nullable") {
        if (!v.is_boolean()) return KeywordError(pointer, key, "true or false");
        node.nullable = v.get<bool>();
      } else if (key == "enum") {
        if (!v.is_array() || v.empty()) return KeywordError(pointer, key, "a non-empty list");
        node.enumeration.emplace(v.begin(), v.end());
        node.enumeration_text = AllowedText(*node.enumeration);
      } else if (key == "minimum" || key == "maximum") {
        if (!v.is_number()) return KeywordError(pointer, key, "a number");
        Bound b{.value = v.get<double>(), .exclusive = false, .text = v.dump()};
        std::string_view flag = key == "minimum" ? "exclusiveMinimum" : "exclusiveMaximum";
        // The flag is read together with its bound, so the order of the two members does not
        // matter.
        if (auto e = s.find(flag); e != s.end()) {
          if (!e->is_boolean()) return KeywordError(pointer, flag, "true or false");
          b.exclusive = e->get<bool>();
        }
        (key == "minimum" ? node.minimum : node.maximum) = std::move(b);
      } else if (key == "exclusiveMinimum" || key == "exclusiveMaximum") {
        // Only the type is checked here; a flag without its bound has no effect.
        if (!v.is_boolean()) return KeywordError(pointer, key, "true or false");
      } else if (key == "multipleOf") {
        // Zero and negative numbers are refused, so the validation can divide by this value.
        if (!v.is_number() || v.get<double>() <= 0) {
          return KeywordError(pointer, key, "a number greater than 0");
        }
        node.multiple_of = v.get<double>();
        node.multiple_of_text = v.dump();
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" ||
                 key == "maxItems" || key == "minProperties" || key == "maxProperties") {
        auto n = Count(v, pointer, key);
        if (!n) return n.error();
        if (key == "minLength")
          node.min_length = *n;
        else if (key == "maxLength")
          node.max_length = *n;
        else if (key == "minItems")
          node.min_items = *n;
        else if (key == "maxItems")
          node.max_items = *n;
        else if (key == "minProperties")
          node.min_properties = *n;
        else
          node.max_properties = *n;
      } else if (key == "pattern") {
        if (!v.is_string()) return KeywordError(pointer, key, "a text");
        auto re = Pattern(v.get<std::string>(), pointer);
        if (!re) return re.error();
        node.pattern = std::move(*re);
        node.pattern_text = v.get<std::string>();
      } else if (key == "items") {
        if (v.is_array()) {
          // A list gives one schema per position, an object one schema for all items.
          node.tuple = true;
          for (std::size_t i = 0; i < v.size(); ++i) {
            auto sub = Sub(v[i], at + "/" + std::to_string(i), depth);
            if (!sub) return sub.error();
            node.tuple_items.push_back(*sub);
          }
        } else {
          auto sub = Sub(v, at, depth);
          if (!sub) return sub.error();
          node.items = *sub;
        }
      } else if (key == "additionalItems") {
        if (v.is_boolean()) {
          node.additional_items = v.get<bool>();
        } else {
          auto sub = Sub(v, at, depth);
          if (!sub) return sub.error();
          node.additional_items_schema = *sub;
        }
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) return KeywordError(pointer, key, "true or false");
        node.unique_items = v.get<bool>();
      } else if (key == "properties" || key == "patternProperties" || key == "definitions") {
        // "definitions" leaves nothing in the node. Its schemas are compiled all the same, so a
        // malformed one is refused even when nothing refers to it, and references find their nodes
        // ready.
        if (!v.is_object()) return KeywordError(pointer, key, "an object");
        for (auto p = v.begin(); p != v.end(); ++p) {
          auto sub = Sub(p.value(), at + "/" + EscapePointerToken(p.key()), depth);
          if (!sub) return sub.error();
          if (key == "properties") {
            node.properties.emplace_back(p.key(), *sub);
          } else if (key == "patternProperties") {
            // The member name is itself the regular expression.
            auto re = Pattern(p.key(), at);
            if (!re) return re.error();
            node.pattern_properties.emplace_back(std::move(*re), *sub);
          }
        }
      } else if (key == "additionalProperties") {
        if (v.is_boolean()) {
          node.additional_properties = v.get<bool>();
        } else {
          auto sub = Sub(v, at, depth);
          if (!sub) return sub.error();
          node.additional_properties_schema = *sub;
        }
      } else if (key == "required") {
        // Unlike allOf and its kin, an empty list is accepted and requires nothing.
        if (!v.is_array()) return KeywordError(pointer, key, "a list of member names");
        for (const json& n : v) {
          if (!n.is_string()) return KeywordError(pointer, key, "a list of member names");
          node.required.push_back(n.get<std::string>());
        }
      } else if (key == "dependencies") {
        if (!v.is_object()) return KeywordError(pointer, key, "an object");
        for (auto d = v.begin(); d != v.end(); ++d) {
          Dependency dep{.name = d.key(), .names = {}, .schema = -1};
          // A list names further members that must be present; any other value is compiled as a
          // schema for the whole object.
          if (d.value().is_array()) {
            for (const json& n : d.value()) {
              if (!n.is_string())
                return KeywordError(pointer, key, "lists of member names or schemas");
              dep.names.push_back(n.get<std::string>());
            }
          } else {
            auto sub = Sub(d.value(), at + "/" + EscapePointerToken(d.key()), depth);
            if (!sub) return sub.error();
            dep.schema = *sub;
          }
          node.dependencies.push_back(std::move(dep));
        }
      } else if (key == "allOf") {
        if (Error err = SubList(v, pointer, key, depth, node.all_of)) return err;
      } else if (key == "anyOf") {
        if (Error err = SubList(v, pointer, key, depth, node.any_of)) return err;
      } else if (key == "oneOf") {
        if (Error err = SubList(v, pointer, key, depth, node.one_of)) return err;
      } else if (key == "not") {
        auto sub = Sub(v, at, depth);
        if (!sub) return sub.error();
        node.not_schema = *sub;
      }
      // Any other member (format, default, title, description, id, $schema, vendor keywords) is
      // read over.
    }
    // Sorted by the same string order that the binary search in Check uses.
    std::sort(node.properties.begin(), node.properties.end());
    return {};
  }

  // "#" or "#/a/b" (percent-encoded, "~0" and "~1" escapes) into the same document.
  Result<int> ResolvePointer(const std::string& ref) {
    // A reference that does not start with "#" would need another document, and nothing is loaded
    // from elsewhere.
    if (ref.empty() || ref[0] != '#') {
      return Fail(
          Errorf("reference %s leaves the schema: only references into the same schema "
                 "(\"#/...\") are followed",
                 Quote(ref)));
    }
    std::string decoded;
    // Percent escapes are undone before the text is split at "/", so "%2F" separates steps while
    // "~1" puts a slash inside one. "#/definitions/a%20b" gives the steps "definitions" and "a b".
    for (std::size_t i = 1; i < ref.size(); ++i) {
      if (ref[i] == '%' && i + 2 < ref.size() && HexValue(ref[i + 1]) >= 0 &&
          HexValue(ref[i + 2]) >= 0) {
        decoded += static_cast<char>(HexValue(ref[i + 1]) * 16 + HexValue(ref[i + 2]));
        i += 2;
      } else {
        decoded += ref[i];
      }
    }
    if (!decoded.empty() && decoded[0] != '/') {
      return Fail(Errorf("reference %s is no JSON pointer", Quote(ref)));
    }
    const json* at = &impl_.document;
    std::string canonical;
    std::size_t pos = 0;
    int steps = 0;
    // `pos` stands on the slash before the next step. For "#" alone the loop does not run and the
    // result is the root; "#/" has one empty step and looks for the member "".
    while (pos < decoded.size()) {
      std::size_t next = decoded.find('/', pos + 1);
      std::string raw =
          decoded.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      std::string token;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // One pass over the step, so "~01" becomes "~1" and is not decoded again into a slash.
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else if (raw[i] == '~') {
          return Fail(Errorf("reference %s is no JSON pointer", Quote(ref)));
        } else {
          token += raw[i];
        }
      }
      if (at->is_object()) {
        auto it = at->find(token);
        if (it == at->end()) return Fail(Errorf("reference %s points to nothing", Quote(ref)));
        at = &*it;
      } else if (at->is_array()) {
        std::size_t index = 0;
        // The whole step must be a number inside the list: "", "-1", "1x" and an index at or past
        // the size all point to nothing.
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
        if (ec != std::errc{} || end != token.data() + token.size() || token.empty() ||
            index >= at->size()) {
          return Fail(Errorf("reference %s points to nothing", Quote(ref)));
        }
        at = &(*at)[index];
      } else {
        return Fail(Errorf("reference %s points to nothing", Quote(ref)));
      }
      // Escaped again from the decoded step, so different spellings of one reference lead to the
      // same entry in by_pointer_.
      canonical += "/" + EscapePointerToken(token);
      ++steps;
      pos = next == std::string::npos ? decoded.size() : next;
    }
    // Gives the existing node or compiles the place now, which can add open references that the
    // loop in ResolveReferences still reaches. The number of steps stands in for the depth.
    return Compile(*at, canonical, steps);
  }

  Schema::Impl& impl_;
  // From canonical pointer to node index; it also holds nodes that are still being filled.
  std::unordered_map<std::string, int> by_pointer_;
  // The node that holds each reference and the reference text, in the order they were met.
  std::vector<std::pair<int, std::string>> pending_;
};

// The steps of one validation, shared by the quiet sub-validations.
struct Budget {
  std::stop_token stop;
  std::uint64_t steps = 0;

  // Counts `n` steps; fails past the budget, and when a stop was requested (looked at every few
  // thousand steps).
  Error Take(std::uint64_t n = 1) {
    const std::uint64_t before = steps;
    steps += n;
    // The count stays above the limit after the error, so later calls on the same budget fail too.
    if (steps > kMaxValidationSteps) {
      return Error::Wrap(Sprintf("schema too complex: validating the document takes more than %d "
                                 "steps",
                                 kMaxValidationSteps),
                         {ErrTooComplex});
    }
    // Bits above the lowest 12 change when the count passes a multiple of 4096. Comparing before
    // and after also catches a jump: from 4090 by 10 to 4100 the shifted value goes from 0 to 1.
    if ((before >> 12) != (steps >> 12) && stop.stop_requested()) return ErrStopped;
    return {};
  }
};

// One walk over one value. With `out` set, it collects every failure it comes to; with a null
// `out`, it is quiet and stops at the first. Quiet or not, it returns false for a failure and an
// error for a walk that could not finish.
class Validator {
 public:
  Validator(const Schema::Impl& impl, std::vector<Failure>* out, Budget& budget)
      : impl_(impl), out_(out), budget_(budget) {}

  // Validates `v` against node `n`; false once a failure was found (the failures go to out_ when
  // it is set, else the walk stops at the first). An error ends the whole validation.
  Result<bool> Run(int n, const json& v) {
    if (Error err = budget_.Take()) return Fail(std::move(err));
    // Bounds the recursion for deep documents and for schemas that apply themselves to the same
    // value. The depth is not taken back on this error, because the error ends the whole
    // validation.
    if (++depth_ > kMaxEvaluationDepth) {
      return Fail(Errorf("validation nests deeper than %d levels (a reference loop?)",
                         kMaxEvaluationDepth));
    }
    auto r = Check(n, v);
    --depth_;
    return r;
  }

 private:
  // With `child`, the failure is placed on a member that has no step on the path, such as a
  // missing one: at path a with child b the text starts "a.b: ". In a quiet walk nothing is built.
  void Report(std::string description, std::string_view child = {}) {
    if (!out_) return;
    if (!child.empty()) path_.push_back(PathSegment{.key = child});
    std::string field = FieldText(path_);
    if (!child.empty()) path_.pop_back();
    // Built before `field` is moved away on the next line.
    std::string text = field + ": " + description;
    out_->push_back(Failure{std::move(field), std::move(text)});
  }

  // Whether `v` satisfies node `n`, looked at in a quiet sub-validation (for anyOf, oneOf, not).
  Result<bool> Quiet(int n, const json& v) {
    // The sub-validation starts with an empty path, which nobody reads. It takes over the depth
    // and shares the budget, so nesting anyOf, oneOf or not cannot start either limit afresh.
    Validator sub(impl_, nullptr, budget_);
    sub.depth_ = depth_;
    return sub.Run(n, v);
  }

// For use inside Check, where `ok` is in reach. A quiet walk returns before the arguments are
// evaluated, so it builds no message. As it can return, it must not stand between a push on path_
// and its pop.
#define TESSALY_FAIL(...)    \
  do {                       \
    ok = false;              \
    if (!out_) return false; \
    Report(__VA_ARGS__);     \
  } while (0)
// Applies a subschema to the same value at the same path: an error leaves Check, a failure is
// remembered in `ok`, and a quiet walk stops.
#define TESSALY_SUB(n, value)         \
  do {                                \
    auto r_ = Run((n), (value));      \
    if (!r_) return Fail(r_.error()); \
    if (!*r_) {                       \
      ok = false;                     \
      if (!out_) return false;        \
    }                                 \
  } while (0)

  // Checks one value against one node. A wrong type does not end the check: the keywords for the
  // type the value does have still run, so one value can bring several failures.
  Result<bool> Check(int n, const json& v) {
    const Node& node = impl_.nodes[n];
    // Goes through Run, so each reference followed costs a step and a level of depth.
    if (node.ref >= 0) return Run(node.ref, v);
    if (node.nullable && v.is_null()) return true;
    bool ok = true;
    if (node.types != 0 && !HasType(node.types, v)) {
      TESSALY_FAIL("expected " + node.type_text + ", found " + std::string(TypeOf(v)));
    }
    if (node.enumeration) {
      const auto& e = *node.enumeration;
      // JSON equality takes numbers by value, so an enumeration with 1 also allows 1.0.
      if (std::find(e.begin(), e.end(), v) == e.end()) {
        TESSALY_FAIL("value is not one of the allowed values: " + node.enumeration_text);
      }
    }
    if (v.is_number()) {
      if (Error err = Number(node, v, ok)) return Fail(std::move(err));
      if (!ok && !out_) return false;
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // The text is counted only when a limit asks for it, in characters: "ü😀" has length 2.
      if (node.min_length || node.max_length) {
        std::size_t len = CodePoints(s);
        if (node.min_length && len < *node.min_length) {
          TESSALY_FAIL("must be at least " + std::to_string(*node.min_length) + " characters long");
        }
        if (node.max_length && len > *node.max_length) {
          TESSALY_FAIL("must be at most " + std::to_string(*node.max_length) + " characters long");
        }
      }
      if (node.pattern) {
        if (Error err = budget_.Take()) return Fail(std::move(err));
      }
      // The pattern may match anywhere in the text, so "b" accepts "abc"; matching the whole text
      // takes ^ and $.
      if (node.pattern && !RE2::PartialMatch(s, *node.pattern)) {
        TESSALY_FAIL("does not match the pattern " + Quote(node.pattern_text));
      }
    } else if (v.is_array()) {
      if (node.min_items && v.size() < *node.min_items) {
        TESSALY_FAIL("must hold at least " + std::to_string(*node.min_items) + " items");
      }
      if (node.max_items && v.size() > *node.max_items) {
        TESSALY_FAIL("must hold at most " + std::to_string(*node.max_items) + " items");
      }
      if (node.unique_items && v.size() > 1) {
        // Charged for the whole list before the sort, so a huge list meets the budget first.
        if (Error err = budget_.Take(v.size())) return Fail(std::move(err));
        if (auto pair = FirstEqualPair(v)) {
          TESSALY_FAIL("items " + std::to_string(pair->first) + " and " +
                       std::to_string(pair->second) + " are equal, all must be unique");
        }
      }
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The schema for this item: the common one, or with a tuple the one at its position and
        // then the one for additional items. For two positions and additionalItems false, the
        // third item gives the failure.
        int sub = node.items;
        if (node.tuple) {
          if (i < node.tuple_items.size()) {
            sub = node.tuple_items[i];
          } else if (node.additional_items_schema >= 0) {
            sub = node.additional_items_schema;
          } else if (!node.additional_items) {
            TESSALY_FAIL("must hold at most " + std::to_string(node.tuple_items.size()) + " items");
            // One failure speaks for all items past the tuple.
            break;
          } else {
            break;
          }
        }
        if (sub < 0) break;
        path_.push_back(PathSegment{.key = {}, .index = i, .is_index = true});
        auto r = Run(sub, v[i]);
        // Popped before the result is looked at, so each way out leaves the path as it was.
        path_.pop_back();
        if (!r) return Fail(r.error());
        if (!*r) {
          ok = false;
          if (!out_) return false;
        }
      }
    } else if (v.is_object()) {
      if (node.min_properties && v.size() < *node.min_properties) {
        TESSALY_FAIL("must hold at least " + std::to_string(*node.min_properties) + " members");
      }
      if (node.max_properties && v.size() > *node.max_properties) {
        TESSALY_FAIL("must hold at most " + std::to_string(*node.max_properties) + " members");
      }
      for (const std::string& r : node.required) {
        if (!v.contains(r)) TESSALY_FAIL("is required", r);
      }
      for (const Dependency& d : node.dependencies) {
        if (!v.contains(d.name)) continue;
        if (d.schema >= 0) {
          // The schema is applied to the whole object, not to the member that triggers it.
          TESSALY_SUB(d.schema, v);
          continue;
        }
        for (const std::string& m : d.names) {
          if (!v.contains(m)) TESSALY_FAIL("is required by member " + Quote(d.name), m);
        }
      }
      // Without one of these keywords no member can fail, so the walk over the object is spared.
      const bool members = !node.properties.empty() || !node.pattern_properties.empty() ||
                           !node.additional_properties || node.additional_properties_schema >= 0;
      if (members) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const std::string& key = it.key();
          bool matched = false;
          path_.push_back(PathSegment{.key = key});
          auto p = std::lower_bound(node.properties.begin(), node.properties.end(), key,
                                    [](const std::pair<std::string, int>& a, const std::string& k) {
                                      return a.first < k;
                                    });
          if (p != node.properties.end() && p->first == key) {
            matched = true;
            auto r = Run(p->second, it.value());
            if (!r) return Fail(r.error());
            if (!*r) ok = false;
          }
          // A member has to satisfy its entry in `properties` and the schema of each pattern that
          // matches its name. With property "a", pattern "^x" and additionalProperties false, "a"
          // and "x1" are let in and "b" is "not allowed here".
          for (const auto& [re, sub] : node.pattern_properties) {
            if (Error err = budget_.Take()) return Fail(std::move(err));
            if (!RE2::PartialMatch(key, *re)) continue;
            matched = true;
            auto r = Run(sub, it.value());
            if (!r) return Fail(r.error());
            if (!*r) ok = false;
          }
          if (!matched) {
            if (node.additional_properties_schema >= 0) {
              auto r = Run(node.additional_properties_schema, it.value());
              if (!r) return Fail(r.error());
              if (!*r) ok = false;
            } else if (!node.additional_properties) {
              // Spelled out instead of using TESSALY_FAIL, whose early return would skip the pop
              // below.
              ok = false;
              Report("is not allowed here");
            }
          }
          path_.pop_back();
          if (!ok && !out_) return false;
        }
      }
    }
    // These run in the open, so the failures of each subschema reach the result. The groups below
    // run quietly, since a branch that does not match is no failure in itself.
    for (int sub : node.all_of) TESSALY_SUB(sub, v);
    if (!node.any_of.empty()) {
      bool any = false;
      for (int sub : node.any_of) {
        auto r = Quiet(sub, v);
        if (!r) return Fail(r.error());
        if (*r) {
          any = true;
          // One match settles anyOf, so the remaining schemas cost no steps.
          break;
        }
      }
      if (!any) TESSALY_FAIL("matches none of the schemas it may match");
    }
    if (!node.one_of.empty()) {
      // All schemas are tried even after a second match, because the failure gives the number.
      int matches = 0;
      for (int sub : node.one_of) {
        auto r = Quiet(sub, v);
        if (!r) return Fail(r.error());
        matches += *r;
      }
      if (matches != 1) {
        TESSALY_FAIL("must match exactly one of its schemas, matches " + std::to_string(matches));
      }
    }
    if (node.not_schema >= 0) {
      auto r = Quiet(node.not_schema, v);
      if (!r) return Fail(r.error());
      if (*r) TESSALY_FAIL("must not match the schema it matches");
    }
    return ok;
  }

  // The first pair of equal items (i, j), i < j, by i and then j: what comparing every pair in
  // order finds first, in n log n comparisons.
  static std::optional<std::pair<std::size_t, std::size_t>> FirstEqualPair(const json& v) {
    // Sorts indexes instead of items: in ["b","a","b","a"] the order becomes 1, 3, 0, 2, which
    // puts equal items side by side. The pairs are (1, 3) and (0, 2), and the smaller first index
    // wins.
    std::vector<std::size_t> order(v.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps equal items in index order, on which the choice of the pair rests.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::less<>()(v[a], v[b]); });
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
      if (v[order[k]] != v[order[k + 1]]) continue;
      // Within a run of equal items the indexes ascend: its first two are its earliest pair.
      if (k > 0 && v[order[k - 1]] == v[order[k]]) continue;
      const std::pair<std::size_t, std::size_t> pair{order[k], order[k + 1]};
      if (!best || pair.first < best->first) best = pair;
    }
    return best;
  }

  // Reports through `ok` and Report instead of the macro, since it returns an Error and not a
  // verdict. After a failure in a quiet walk it returns early, and Check reads `ok`.
  Error Number(const Node& node, const json& v, bool& ok) {
    const bool integral_value = v.is_number_integer() || v.is_number_unsigned();
    const double d = v.get<double>();
    if (node.minimum) {
      const Bound& b = *node.minimum;
      // The comparisons are negated so that NaN, for which each of them is false, fails the bound.
      if (b.exclusive ? !(d > b.value) : !(d >= b.value)) {
        ok = false;
        Report((b.exclusive ? "must be greater than " : "must be at least ") + b.text);
        if (!out_) return {};
      }
    }
    if (node.maximum) {
      const Bound& b = *node.maximum;
      if (b.exclusive ? !(d < b.value) : !(d <= b.value)) {
        ok = false;
        Report((b.exclusive ? "must be less than " : "must be at most ") + b.text);
        if (!out_) return {};
      }
    }
    if (node.multiple_of) {
      const double m = *node.multiple_of;
      bool multiple;
      // Whole numbers use the exact remainder. The limit keeps the cast inside a signed 64-bit
      // integer, whose maximum is about 9.22e18, and a whole number above 0 is at least 1, so
      // there is no division by zero.
      if (integral_value && std::floor(m) == m && m < 9.2e18) {
        const auto mi = static_cast<std::int64_t>(m);
        if (v.is_number_unsigned()) {
          multiple = v.get<std::uint64_t>() % static_cast<std::uint64_t>(mi) == 0;
        } else {
          multiple = v.get<std::int64_t>() % mi == 0;
        }
      } else {
        // Fractions rarely divide exactly: 0.3 / 0.1 gives 2.9999999999999996, which is within the
        // tolerance of 3, while 0.35 / 0.1 is about 3.5 and fails. A quotient that overflows to
        // infinity counts as no multiple.
        const double q = d / m;
        multiple =
            std::isfinite(q) && std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
      }
      if (!multiple) {
        ok = false;
        Report("must be a multiple of " + node.multiple_of_text);
      }
    }
    return {};
  }

#undef TESSALY_FAIL
#undef TESSALY_SUB

  const Schema::Impl& impl_;
  // Null in a quiet walk.
  std::vector<Failure>* out_;
  Budget& budget_;
  // The steps from the root to the value being checked; each push has its pop in the same block.
  std::vector<PathSegment> path_;
  int depth_ = 0;
};

Result<std::shared_ptr<const Schema>> CompileDocument(json document) {
  auto impl = std::make_unique<Schema::Impl>();
  // Moved in before the Compiler starts, because compiling and resolving both read this copy. The
  // Impl lives on the heap, so references to it hold until it is handed to the Schema.
  impl->document = std::move(document);
  Compiler compiler(*impl);
  auto root = compiler.Compile(impl->document, "", 0);
  if (!root) return Fail(Errorf("invalid schema: %w", root.error()));
  if (Error err = compiler.ResolveReferences()) return Fail(Errorf("invalid schema: %w", err));
  if (Error err = compiler.CheckCost()) return Fail(Errorf("invalid schema: %w", err));
  impl->root = *root;
  return std::make_shared<const Schema>(std::move(impl));
}

// The compiled schemas by text, the most recently used first.
class Cache {
 public:
  std::shared_ptr<const Schema> Find(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = index_.find(std::string(text));
    if (it == index_.end()) return nullptr;
    // Splicing moves the entry to the front without copying it, and the iterator kept in the index
    // stays valid. The caller gets its own share, so a schema in use outlives its removal from the
    // cache.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Put(std::string_view text, std::shared_ptr<const Schema> schema) {
    std::lock_guard lock(mu_);
    std::string key(text);
    // Two threads can miss on the same text and both compile it; the first entry stays, and the
    // second call only marks it as used.
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(schema));
    index_.emplace(std::move(key), order_.begin());
    while (order_.size() > kCacheEntries) {
      // The index entry goes first, because its key is read from the list entry that is then
      // removed.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  // A list, since the index holds iterators that must survive insertions and moves.
  std::list<std::pair<std::string, std::shared_ptr<const Schema>>> order_;
  std::unordered_map<std::string, decltype(order_)::iterator> index_;
};

Cache& TheCache() {
  static Cache* cache = new Cache();  // never destroyed: used from any thread until exit
  return *cache;
}

}  // namespace

Schema::Schema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Schema::~Schema() = default;

Result<std::vector<Failure>> Schema::Validate(const json& document, std::stop_token stop) const {
  // An empty list means that the document is valid. Budget, path and failures belong to this call,
  // and the compiled schema is only read.
  std::vector<Failure> failures;
  Budget budget{.stop = std::move(stop)};
  Validator validator(*impl_, &failures, budget);
  auto r = validator.Run(impl_->root, document);
  if (!r) return Fail(r.error());
  return failures;
}

Result<std::vector<Failure>> Schema::ValidateText(std::string_view document,
                                                  std::stop_token stop) const {
  // The depth limit applies while decoding, before any node is looked at.
  auto decoded = conv::DecodeJson(document, kMaxDocumentDepth);
  if (!decoded) return Fail(Errorf("document: %w", decoded.error()));
  return Validate(*decoded, std::move(stop));
}

Result<std::shared_ptr<const Schema>> CompileValue(const json& schema) {
  // Works on a copy of `schema` and goes past the cache, which is keyed by text.
  return CompileDocument(schema);
}

Result<std::shared_ptr<const Schema>> CompileUncached(std::string_view text) {
  auto decoded = conv::DecodeJson(text, kMaxDocumentDepth);
  if (!decoded) return Fail(Errorf("invalid schema: %w", decoded.error()));
  return CompileDocument(std::move(*decoded));
}

Result<std::shared_ptr<const Schema>> Compile(std::string_view text) {
  // A long text would also be kept as a key, so schemas above the limit are compiled anew on each
  // call.
  if (text.size() > kMaxCachedSchemaSize) return CompileUncached(text);
  if (auto found = TheCache().Find(text)) return found;
  // Runs without the cache's lock, so a slow schema does not hold up other threads. A failed
  // compilation is not stored, and the same bad text is tried again next time.
  auto compiled = CompileUncached(text);
  if (!compiled) return compiled;
  TheCache().Put(text, *compiled);
  return compiled;
}

Result<std::vector<Failure>> Validate(std::string_view schema, std::string_view document,
                                      std::stop_token stop) {
  auto compiled = Compile(schema);
  if (!compiled) return Fail(compiled.error());
  // `compiled` holds a share of the schema for the whole validation, even if the cache drops the
  // entry meanwhile.
  return (*compiled)->ValidateText(document, std::move(stop));
}

}  // namespace tessaly::jsonschema
