/*
 * Merges the values computed for a Provision into the owner-tagged maps of its Config, then copies
 * the merged result back over the computed values, so both arguments are input and output. The
 * entry points take the same path: reject null pointers, remember which side was absent, build the
 * expected entries under the system owner, merge, copy back, restore absence. What the merge
 * leaves in the Config therefore decides the final value, including for keys that were never
 * computed. A failed merge returns before anything is copied back. No state is kept between calls.
 */
#include "controllers/service/provision_influence.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "apis/meta/v1/quantity.h"
#include "apis/record/json.h"
#include "structmerge/structmerge.h"
#include "utils/merge/rules.h"

namespace tessaly::controllers::service {

namespace {

// Wraps ErrUnableToInfluence, so a caller can match a null argument and a target of the wrong JSON
// type by the same error.
Error nilValue() { return Errorf("%w with nil value", ErrUnableToInfluence); }

// The owner set here is what lets a later merge take the entry out again once it is no longer
// computed.
v1::OwnedValue systemValue(v1::RawJson value) {
  return v1::OwnedValue{
      .value = std::move(value), .owner = std::string(v1::kSystemOwner), .reason = {}};
}

// A present map, so that merging it removes the system's entries it lacks even when it is empty.
v1::OwnedValueMap expectedMap() {
  v1::OwnedValueMap expected;
  expected.MarkPresent();
  return expected;
}

// Changes `cnf` in place and only reads `expected`, so callers must read the result from `cnf`.
Error mergeOwned(v1::OwnedValueMap& cnf, const v1::OwnedValueMap& expected) {
  return structmerge::Merge(&cnf, expected, &merge::MergeOptions);
}

// Stores JSON text, not plain text: the string abc becomes "abc" with its quotes, so whoever reads
// the entry has to decode it.
Result<v1::RawJson> encode(const nlohmann::json& value) {
  Result<std::string> text = record::json::WriteJsonValue(value);
  if (!text) return Fail(text.error());
  return v1::RawJson(std::move(*text));
}

// A map that was absent and ends empty is absent again; one that was present stays present.
template <class M>
void restoreAbsence(M& map, bool was_absent) {
  if (!was_absent) {
    map.MarkPresent();
  } else if (map.empty()) {
    map.Reset();
  }
}

}  // namespace

namespace {

// A credential as the Instance carries it: a string its text, null and an empty entry the empty
// text, any other value the JSON text the Config holds (numbers exactly as written, objects and
// lists as JSON). Nothing of a credential is rounded or dropped on its way.
std::string credentialText(const v1::Opt<v1::OwnedValue>& entry) {
  if (!entry.has_value() || entry->value.empty()) return {};
  const std::string_view raw = entry->value.view();
  // Only the four JSON whitespace characters are trimmed; an entry made of nothing else counts as
  // empty.
  const auto first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = raw.find_last_not_of(" \t\r\n");
  const std::string_view text = raw.substr(first, last - first + 1);
  nlohmann::json value;
  // A parse error is no failure here: text that is not JSON is passed on as it stands, trimmed.
  if (record::json::ParseJsonValue(text, value)) return std::string(text);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  // Returns the source text, not the parsed value written out again, which could turn 1.50 into
  // 1.5.
  return std::string(text);
}

// Shared body of the two string-map variants, which differ only in `text_of`, the function that
// turns a merged entry back into text.
Error influenceTexts(v1::OwnedValueMap* cnf, record::Map<std::string>* target,
                     std::string (*text_of)(const v1::Opt<v1::OwnedValue>&)) {
  if (cnf == nullptr || target == nullptr) return nilValue();
  const bool cnf_absent = cnf->absent();
  const bool target_absent = target->absent();
  v1::OwnedValueMap expected = expectedMap();
  for (const auto& [key, text] : *target) {
    Result<v1::RawJson> raw = encode(nlohmann::json(text));
    if (!raw) return raw.error();
    expected[key] = systemValue(std::move(*raw));
  }
  if (Error err = mergeOwned(*cnf, expected)) return err;
  // Walks the Config, not the target, so keys found only in the Config are added to the target
  // too.
  for (const auto& [key, entry] : *cnf) (*target)[key] = text_of(entry);
  restoreAbsence(*cnf, cnf_absent);
  restoreAbsence(*target, target_absent);
  return {};
}

}  // namespace

Error influenceMapStrStr(v1::OwnedValueMap* cnf, record::Map<std::string>* target) {
  return influenceTexts(cnf, target, &v1::OwnedValueText);
}

// With credentialText as the decoder, an entry holding the number 5432 reaches the target as the
// text 5432, and an object as its JSON text.
Error influenceCredentials(v1::OwnedValueMap* cnf, record::Map<std::string>* target) {
  return influenceTexts(cnf, target, &credentialText);
}

Error influenceMapStrIntf(v1::OwnedValueMap* cnf, nlohmann::json* target) {
  if (cnf == nullptr || target == nullptr) return nilValue();
  if (!target->is_null() && !target->is_object()) {
    return Errorf("%w: the values are no JSON object", ErrUnableToInfluence);
  }
  const bool cnf_absent = cnf->absent();
  // JSON has no absent mark, so null stands for it. An empty object counts as present and is still
  // an object at the end, while a null target that gains no key goes back to null.
  const bool target_absent = target->is_null();
  if (target_absent) *target = nlohmann::json::object();
  v1::OwnedValueMap expected = expectedMap();
  for (const auto& [key, value] : target->items()) {
    Result<v1::RawJson> raw = encode(value);
    if (!raw) return raw.error();
    expected[key] = systemValue(std::move(*raw));
  }
  if (Error err = mergeOwned(*cnf, expected)) return err;
  for (const auto& [key, entry] : *cnf) {
    nlohmann::json value;  // null when there is no JSON to decode
    if (entry.has_value() && !entry->value.empty() &&
        record::json::ParseJsonValue(entry->value.view(), value)) {
      // Drops whatever the failed parse left behind, so the key is kept with a null value.
      value = nullptr;
    }
    (*target)[key] = std::move(value);
  }
  restoreAbsence(*cnf, cnf_absent);
  if (target_absent && target->empty()) *target = nullptr;
  return {};
}

// The Config has no place for a flag's `to`, so it is kept aside by key and joined again after the
// merge. The list is rebuilt as a whole: null flags vanish and repeated keys collapse into one.
Error influenceNodeFlags(v1::OwnedValueMap* cnf, record::List<v1::Opt<v1::NodeFlag>>* target) {
  if (cnf == nullptr || target == nullptr) return nilValue();
  const bool cnf_absent = cnf->absent();
  const bool target_absent = target->absent();
  v1::OwnedValueMap expected = expectedMap();
  std::map<std::string, v1::FlagTo> to;  // the `to` of the last flag of each key
  for (const v1::Opt<v1::NodeFlag>& flag : *target) {
    if (!flag.has_value()) continue;
    // The last of several flags with one key wins: given a=1 and then a=2, only 2 goes into the
    // merge, with the `to` of that second flag.
    expected[flag->key] = systemValue(flag->value);
    to[flag->key] = flag->to;
  }
  if (Error err = mergeOwned(*cnf, expected)) return err;
  // The Config map is ordered by key in byte order, so the rebuilt list is sorted.
  record::List<v1::Opt<v1::NodeFlag>> flags;
  for (const auto& [key, entry] : *cnf) {
    v1::NodeFlag flag;
    flag.key = key;
    if (entry.has_value()) flag.value = entry->value;
    auto it = to.find(key);
    // A key known only to the Config has no recorded `to` and becomes an annotation.
    flag.to = it != to.end() ? it->second : v1::FlagToAnnotation;
    flags.push_back(std::move(flag));
  }
  if (!target_absent || !flags.empty()) flags.MarkPresent();
  *target = std::move(flags);
  restoreAbsence(*cnf, cnf_absent);
  return {};
}

Error influenceLimits(v1::OwnedValueMap* cnf, v1::Opt<v1::Limits>* target) {
  if (cnf == nullptr || target == nullptr) return nilValue();
  const bool cnf_absent = cnf->absent();
  const bool target_absent = !target->has_value();
  // Creates the limits if there are none, so that the merged values have somewhere to go; the end
  // of the function removes them again if all three stay unset.
  v1::Limits& limits = target->Ensure();
  v1::OwnedValueMap expected = expectedMap();
  const auto add = [&](const char* key, const v1::Opt<meta::v1::Quantity>& q) -> Error {
    // An unset limit is left out of the expected map instead of being written as zero.
    if (!q.has_value()) return {};
    Result<v1::RawJson> raw = encode(nlohmann::json(q->String()));
    if (!raw) return raw.error();
    expected[key] = systemValue(std::move(*raw));
    return {};
  };
  if (Error err = add("cpu", limits.cpu)) return err;
  if (Error err = add("ram", limits.ram)) return err;
  if (Error err = add("rootfs", limits.root_fs)) return err;
  if (Error err = mergeOwned(*cnf, expected)) return err;
  for (const auto& [key, entry] : *cnf) {
    // Parsing comes before the key is looked at, so an entry under an unknown key is ignored only
    // if its text is a valid quantity; otherwise the whole call fails.
    Result<meta::v1::Quantity> q = meta::v1::Quantity::Parse(v1::OwnedValueText(entry));
    if (!q) return Errorf("limits %s: %w", key, q.error());
    if (key == "cpu") {
      limits.cpu = std::move(*q);
    } else if (key == "ram") {
      limits.ram = std::move(*q);
    } else if (key == "rootfs") {
      limits.root_fs = std::move(*q);
    }
  }
  restoreAbsence(*cnf, cnf_absent);
  if (target_absent && !limits.cpu && !limits.ram && !limits.root_fs) target->reset();
  return {};
}

// Works on two levels: extension names are matched here, and the values inside each go through the
// owned-value merge. The expected set is completed before the Config is changed, since the merge
// loop inserts into the map that the second loop walks.
Error influenceExtensions(record::Map<v1::Opt<v1::ConfigExtension>>* cnf,
                          record::Map<v1::Opt<v1::ExtensionEntry>>* target) {
  if (cnf == nullptr || target == nullptr) return nilValue();
  const bool cnf_absent = cnf->absent();
  const bool target_absent = target->absent();
  std::map<std::string, v1::ConfigExtension> expected;
  for (const auto& [name, entry] : *target) {
    v1::ConfigExtension& extension = expected[name];
    if (!entry.has_value() || entry->values.absent()) continue;  // one without values
    extension.values.MarkPresent();
    // The values are already raw JSON and go in without being encoded again.
    for (const auto& [key, raw] : entry->values) extension.values[key] = systemValue(raw);
  }
  for (const auto& [name, extension] : *cnf) {
    // No longer computed: an empty present map takes the system's values out.
    if (!target->contains(name)) expected[name].values = expectedMap();
  }
  // Merged name by name, as the shared rules merge maps, each extension's values by the owned-value
  // rule.
  for (auto& [name, extension] : expected) {
    // Indexing creates an empty entry for a new name; that one, like an existing null entry, takes
    // the expected extension whole, with nothing to merge.
    v1::Opt<v1::ConfigExtension>& recorded = (*cnf)[name];
    if (!recorded.has_value()) {
      recorded = std::move(extension);
      continue;
    }
    if (Error err = mergeOwned(recorded->values, extension.values)) return err;
  }
  // Names no longer computed come back into the target as well, with the values that the merge
  // left them.
  for (const auto& [name, extension] : *cnf) {
    if (!extension.has_value()) continue;
    v1::ExtensionEntry entry;
    if (extension->values.present()) {
      entry.values.MarkPresent();
      for (const auto& [key, owned] : extension->values) {
        // A null entry keeps its key and gets an empty raw value.
        entry.values[key] = owned.has_value() ? owned->value : v1::RawJson();
      }
    }
    (*target)[name] = std::move(entry);
  }
  restoreAbsence(*cnf, cnf_absent);
  restoreAbsence(*target, target_absent);
  return {};
}

}  // namespace tessaly::controllers::service
