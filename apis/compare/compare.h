// Deep comparison of records over their field tables, with the list of differences that the writes
// of the reconcilers log.
//
//   std::vector<std::string> d = compare::Diff(object, snapshot);   // empty when equal
//   std::vector<std::string> c = compare::Diff(object, nullptr);    // "&Kind{...} != <nil
//   pointer>"
//
// Each difference is "path: a != b": the path is the field names from the top down joined by "."
// (an embedded record by its type name), a map entry "map[key]", a list element "slice[i]"; a
// value is its plain value form, raw JSON its compact JSON text as in the text form (also inside a
// record on one side only, which shows in its text form). A map entry or list element that one
// side lacks shows as "<no value>", as does an empty raw value compared on its own, an absent
// optional value as "<nil pointer>". An absent map or list equals an empty one, absent bytes or raw
// value an empty one. At most kMaxDiff differences are reported. Values held as decoded JSON (pod
// and service templates) are compared as JSON: objects by key (a missing key equals null, {} or
// []), arrays by index, numbers by value.
//
// Secrets: values under a field whose table entry is marked `secret` print as "<masked>" (paths and
// map keys stay visible), as does any text form of a record printed here; the list is meant for
// logs. Options::mask_secrets = false prints them in the clear (tests and local debugging only).
//
// Instantiation: compare_impl.h holds the templates; a record's header says
// TESSALY_RECORD_COMPARE(T) and one .cpp, after including compare_impl.h, says
// TESSALY_RECORD_COMPARE_INSTANTIATE(T).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apis/record/reflect.h"
#include "apis/textform/textform.h"

namespace tessaly::compare {

using record::Record;

inline constexpr std::size_t kMaxDiff = 10;
inline constexpr std::string_view kNoValue = "<no value>";
inline constexpr std::string_view kNilPointer = "<nil pointer>";

struct Options {
  bool mask_secrets = true;
  std::size_t max_diff = kMaxDiff;
};

// The state of one comparison: where it is, what it found.
class Differ {
 public:
  explicit Differ(const Options& opts) : opts_(opts) { steps_.reserve(kSteps); }

  bool Full() const noexcept { return diffs_.size() >= opts_.max_diff; }
  // True while inside a secret field (and masking is on).
  bool Masked() const noexcept { return opts_.mask_secrets && secret_depth_ > 0; }
  bool MaskSecrets() const noexcept { return opts_.mask_secrets; }

  // Path components: a field name, "map[key]", "slice[i]". The texts are not copied: they must
  // outlive their Pop (field names and the keys of the values compared do). The path is spelt out
  // only for a difference saved, so that comparing equal values builds no text.
  void Push(std::string_view component) { steps_.push_back({component, kField}); }
  void PushKey(std::string_view key) { steps_.push_back({key, kKey}); }
  void PushIndex(std::size_t index) { steps_.push_back({{}, index}); }
  void Pop() { steps_.pop_back(); }
  void EnterSecret() noexcept { ++secret_depth_; }
  void LeaveSecret() noexcept { --secret_depth_; }

  // Records "path: a != b" (masked values when inside a secret); markers stay as they are.
  void Save(std::string a, std::string b);

  std::vector<std::string> Take() { return std::move(diffs_); }

 private:
  static constexpr std::size_t kSteps = 16;  // deeper than the records nest, mostly
  static constexpr std::size_t kField = static_cast<std::size_t>(-1);
  static constexpr std::size_t kKey = static_cast<std::size_t>(-2);
  struct Step {
    std::string_view text;  // the field name or the key
    std::size_t index;      // kField, kKey, or the index in a list
  };
  // "a.map[k].slice[2]" of the steps.
  std::string Path() const;

  Options opts_;
  std::vector<Step> steps_;
  std::vector<std::string> diffs_;
  int secret_depth_ = 0;
};

// The engine's per-record operation (compare_impl.h): adds the differences of a and b to d.
template <Record T>
void CompareRecord(Differ& d, const T& a, const T& b);

template <Record T>
std::vector<std::string> Diff(const T& a, const T& b, const Options& opts = {}) {
  Differ d(opts);
  CompareRecord(d, a, b);
  return d.Take();
}

template <Record T>
bool Equal(const T& a, const T& b) {
  Options opts;
  opts.max_diff = 1;
  return Diff(a, b, opts).empty();
}

namespace detail {
// "%v != <nil pointer>" of a record's text form.
std::vector<std::string> WithNothing(std::string text);
}  // namespace detail

// Comparing with nothing: the single text of the object's text form and "<nil pointer>".
template <Record T>
std::vector<std::string> Diff(const T& a, std::nullptr_t, const Options& opts = {}) {
  return detail::WithNothing(
      textform::String(a, textform::Options{.mask_secrets = opts.mask_secrets}));
}

}  // namespace tessaly::compare

// In a record's header, after its Reflect specialisation.
#define TESSALY_RECORD_COMPARE(T)                                                                  \
  extern template void ::tessaly::compare::CompareRecord<T>(::tessaly::compare::Differ&, const T&, \
                                                            const T&)

// In the record's .cpp, after including "apis/compare/compare_impl.h".
#define TESSALY_RECORD_COMPARE_INSTANTIATE(T)                                               \
  template void ::tessaly::compare::CompareRecord<T>(::tessaly::compare::Differ&, const T&, \
                                                     const T&)
