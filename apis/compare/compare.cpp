/*
 * Spells out the differences a Differ saves and compares decoded JSON trees for the engine.
 * CompareJson first looks at the texts both values hold and asks for the trees when those do not
 * settle it. CompareJsonValue then walks the two trees together, pushing a step before it looks at
 * a child and popping it afterwards. The Differ handed down carries the path, the secret depth and
 * the list of differences, and the loops stop once that list is full.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "apis/compare/compare_impl.h"
#include "utils/error/plain_json.h"

namespace tessaly::compare {

std::string Differ::Path() const {
  std::string path;
  for (const Step& step : steps_) {
    if (!path.empty()) path += '.';
    if (step.index == kField) {
      path += step.text;
    } else if (step.index == kKey) {
      path += "map[";
      path += step.text;
      path += ']';
    } else {
      path += "slice[";
      path += std::to_string(step.index);
      path += ']';
    }
  }
  return path;
}

void Differ::Save(std::string a, std::string b) {
  if (Full()) return;
  if (Masked()) {
    // The markers stay readable inside a secret, so the line still tells that a side is absent:
    // "<masked> != <nil pointer>".
    if (a != kNoValue && a != kNilPointer) a = textform::kMasked;
    if (b != kNoValue && b != kNilPointer) b = textform::kMasked;
  }
  std::string text = Path();
  if (!text.empty()) text += ": ";
  text += a;
  text += " != ";
  text += b;
  diffs_.push_back(std::move(text));
}

namespace detail {

std::vector<std::string> WithNothing(std::string text) {
  text += " != ";
  text += kNilPointer;
  return {std::move(text)};
}

}  // namespace detail

namespace impl {
namespace {

using nlohmann::json;

// null, {} and [] stand for a value that is not there.
bool IsNothing(const json& v) { return v.is_null() || (v.is_structured() && v.empty()); }

std::string Plain(const json& v) { return PlainText(v); }

void CompareJsonValue(Differ& d, const json& a, const json& b) {
  if (IsNothing(a) && IsNothing(b)) return;
  if (a.is_object() && b.is_object()) {
    auto ia = a.begin();
    auto ib = b.begin();
    while ((ia != a.end() || ib != b.end()) && !d.Full()) {
      // nlohmann::json iterates an object in ascending key order, so one merge pass finds the lone
      // keys and pairs the others. With {a,c} against {b,c}, a is lone on the left, b on the
      // right, and c is compared.
      if (ib == b.end() || (ia != a.end() && ia.key() < ib.key())) {
        d.PushKey(ia.key());
        if (!IsNothing(*ia)) d.Save(Plain(*ia), std::string(kNoValue));
        ++ia;
      } else if (ia == a.end() || ib.key() < ia.key()) {
        d.PushKey(ib.key());
        if (!IsNothing(*ib)) d.Save(std::string(kNoValue), Plain(*ib));
        ++ib;
      } else {
        d.PushKey(ia.key());
        CompareJsonValue(d, *ia, *ib);
        ++ia;
        ++ib;
      }
      d.Pop();
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n && !d.Full(); ++i) {
      d.PushIndex(i);
      if (i < a.size() && i < b.size()) {
        CompareJsonValue(d, a[i], b[i]);
      } else if (i < a.size()) {
        // Unlike a lone object key, a lone element is reported even when it is null or empty.
        d.Save(Plain(a[i]), std::string(kNoValue));
      } else {
        d.Save(std::string(kNoValue), Plain(b[i]));
      }
      d.Pop();
    }
    return;
  }
  // Differing types, such as an object against a number, end here too and are shown whole.
  if (a != b) d.Save(Plain(a), Plain(b));
}

}  // namespace

void CompareJson(Differ& d, const record::JsonValue& a, const record::JsonValue& b) {
  // Two values that stand for the same checked text are equal: neither is built to be compared
  // (a record read and the copy a pass lays over it mostly hold the same text).
  const std::string* text_a = a.HeldText();
  const std::string* text_b = b.HeldText();
  // Differing texts prove nothing, as blanks or key order may differ, so those go on to the trees.
  if (text_a != nullptr && text_b != nullptr && *text_a == *text_b) return;
  CompareJsonValue(d, a.Get(), b.Get());
}

}  // namespace impl
}  // namespace tessaly::compare
