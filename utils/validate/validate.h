// Validation of definition specs: every failure of a spec at once, each under the path of its field
// (".spec.clusters[0].name: cannot be blank"), in the order the checks run.
//
// Partial mode holds for any definition, also one that still inherits parts from the definitions
// it includes or extends; complete mode adds what only a finished, merged definition must pass. A
// spec marked `onlyinclude` is always checked in partial mode. The rule functions below check one
// part of a definition each, under the path they are given; the spec-level entry is DefinitionSpec.
//
// Nothing here keeps state between calls: the webhook's request threads and the reconcilers'
// workers call it concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apis/service/v1/definition.h"
#include "apis/service/v1/definition_webhook.h"
#include "utils/error/error.h"

namespace tessaly::validate {

namespace v1 = ::tessaly::service::v1;
using record::Opt;

// The elements of a field's path: JSON field names, map keys, and list fields written "clusters[]"
// until localpath gives them their index.
using Path = std::vector<std::string>;

// "already defined"
inline const Error ErrAlreadyDefined = Error::New("already defined");

// The payload of a rule's failure: its code ("validation_required", ...) and its message, which is
// also the error's text.
struct RuleFailure {
  std::string code;
  std::string message;
};

// The code of a rule failure found in `err`; empty when it carries none.
std::string_view CodeOf(const Error& err);

// "." followed by the elements joined by ".": .spec.clusters[0].name
std::string join(const Path& path);
// A copy of `path` whose last element has its first "[]" replaced by "[index]".
Path localpath(const Path& path, std::size_t index);
// `path` with `elements` appended.
Path Child(const Path& path, std::initializer_list<std::string_view> elements);

// What a rule looks at: the emptiness and plain text of one field's value.
struct Value {
  enum class Kind : unsigned char { kText, kList, kRaw, kNumber, kReference };
  Kind kind = Kind::kText;
  std::string_view text;  // kText
  std::size_t size = 0;   // kList: entries; kRaw: bytes; kNumber: the number is not 0
  bool present = false;   // kReference

  static Value Text(std::string_view t) { return {Kind::kText, t, 0, false}; }
  template <class L>
  static Value List(const L& list) {
    return {Kind::kList, {}, list.size(), false};
  }
  static Value Raw(const record::RawJson& raw) {
    return {Kind::kRaw, {}, raw.view().size(), false};
  }
  static Value Number(std::uint64_t n) { return {Kind::kNumber, {}, n != 0 ? 1u : 0u, false}; }
  static Value Reference(const void* p) { return {Kind::kReference, {}, 0, p != nullptr}; }
  bool Empty() const;
};

// The rule "one of": the allowed values.
struct InRuleStr {
  std::vector<std::string> elements;
  // No error for an empty value or one of the elements; else "must be a valid value (one of
  // label, annotation), got 'lable'".
  Error Validate(const Value& value) const;
};

// The plain texts of a list of named values, in order.
template <class L>
std::vector<std::string> mustTypedToStrings(const L& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(std::string_view(v));
  return out;
}

// One rule of a check.
struct Rule {
  enum class Kind : unsigned char { kRequired, kPresent, kBlank, kIn, kSemver };
  Kind kind = Kind::kRequired;
  bool when = true;               // kRequired: applies only while this holds
  const InRuleStr* in = nullptr;  // kIn
};
Rule Required();
Rule RequiredWhen(bool condition);
Rule Present();
Rule Blank();
Rule In(const InRuleStr& allowed);
Rule SemanticVersion();

// Applies the rules in order; the first that fails gives "<path>: <message>", which wraps the
// rule's failure (its code stays reachable).
Error inPath(const Path& path, const Value& value, std::initializer_list<Rule> rules);

// The names met so far in one list field: the position of the first entry of each name, and the
// number of entries met. Looked up by hash, so a list is checked in time linear in its length.
struct SeenNames {
  std::unordered_map<std::string_view, std::size_t> first;
  std::size_t entries = 0;
};

// Uniqueness of a name within one list field: the caller keeps `seen` for the list. A name seen
// before gives "<path> '<name>' already defined at index <first position>" (code
// "validation_is_unique", wrapping ErrAlreadyDefined). The entry is counted in `seen` either way.
Error unique(const Path& path, SeenNames& seen, std::string_view name);

// ---- the entry and the rule functions (no error: valid) ----------------------------------------

// Migrates the older sizing fields of the spec (its error is returned at once, unchanged), then
// checks it under `path`. An absent spec gives "<path>: is required".
Error DefinitionSpec(v1::DefinitionSpec* spec, const Path& path, bool partial);
// What DefinitionSpec changes in a spec before it checks it: the older sizing fields migrated. For
// a caller that knows the spec validated before and needs it as validation leaves it.
Error AsValidated(v1::DefinitionSpec* definition);

// The settings schemas (of the service, each cluster and each provided endpoint) that no
// Provision could be validated against: nested deeper than the validator decodes, with a pattern
// RE2 does not support (backreferences, look-around), or too complex for the validator's step
// budget. Checked in both modes, since no merge mends them. Each failure is under the path of
// the setting's schema.
Error SettingSchemas(const v1::DefinitionSpec& spec, const Path& path);

Error RuntimeDefinitionMeta(const v1::RuntimeDefinitionMeta& meta, const Path& path, bool partial);
Error DefinitionMeta(const v1::DefinitionMeta& meta, const Path& path, bool partial);
Error Limits(const v1::Limits* limits, const Path& path, bool partial);
Error PodSpec(const core::v1::PodSpec* pod_spec, const Path& path, bool partial);
// `path` ends in "flags[]".
Error AssignedFlags(const std::vector<Opt<v1::AssignedFlag>>& flags, const Path& path,
                    bool partial);
// The flag parts of a list of flags; `path` ends in "[]".
Error Flags(const std::vector<const v1::Flag*>& flags, const Path& path, bool partial);
// `path` ends in "[]".
Error KeyValues(const std::vector<Opt<v1::KeyValue>>& values, const Path& path, bool partial);
Error ServiceSetting(const v1::SettingDefinition& setting, const Path& path, bool partial);
Error RunDependency(const v1::RunDependency& dependency, const Path& path, bool partial);
// With `dependency` set nothing is checked; otherwise the name is required.
Error DefinitionReference(const v1::DefinitionReference& reference, const Path& path, bool partial,
                          bool dependency);
Error SettingOverride(const v1::SettingOverride& override_, const Path& path, bool partial);
Error ClusterDefinition(const v1::ClusterDefinition& cluster, const Path& path, bool partial);
Error ClusterSizing(const v1::ClusterSizing& sizing, const Path& path, bool partial);
Error SetupPredefinition(const v1::SetupPredefinition& setup, const Path& path, bool partial);
Error NodePredefinition(const v1::NodePredefinition& node, const Path& path, bool partial);
Error TopologyQuery(const v1::TopologyQuery& query, const Path& path, bool partial);
Error EndpointDefinition(const v1::EndpointDefinition& endpoint, const Path& path, bool partial);
Error EndpointAssignment(const v1::EndpointAssignment& assignment, const Path& path, bool partial);

// ---- what no merge can mend --------------------------------------------------------------------

// Run in both modes: a definition's own non-zero values win over what it includes or extends, so
// what these find stays in the merged result.

// The numbers a sizing sets, in order (0 is unset, left to the required checks of complete
// mode): the minimum no greater than the maximum ("<path>.minimum: must be no greater than the
// maximum 3, got 5"), else the initial number from the minimum to the maximum ("<path>.initial:
// must be no less than the minimum 2, got 1", "... no greater than the maximum 3, got 5"). Not
// for a spec marked `onlyinclude`, whose numbers the including definition may replace.
Error SizingBounds(const v1::SizingRange& sizing, const Path& path);
// Settings with the source "user" named "clusters" or "dependencies": those members of a
// Provision's settings hold the values of its clusters and dependencies, so the setting could
// never be given ("<path>.settings[1].name: must not be 'clusters', ...").
Error ReservedSettingNames(const v1::DefinitionMeta& meta, const Path& path);

// ---- what a complete definition must hold together
// -----------------------------------------------

// Run in complete mode alone (on a merged definition, or one that includes and extends nothing),
// since a merge may still bring what a part lacks. Each names what could never work:
// - a settings schema that does not compile, its references aside, which are judged with the
//   merged settings ("<path>.settings[0].schema: invalid schema: schema at #/properties/size:
//   unknown type \"integr\""), at every level, node templates included;
// - a flag whose value comes from a setting that its level does not declare
//   ("<path>.flags[0].setting: must name a setting of its level, got 'port'");
// - a consumed endpoint of a dependency the definition does not have
//   ("<path>.clusters[0].consumes[0].dependency: must name a dependency of the definition, got
//   'cache'").
Error CompleteSettingSchemas(const v1::DefinitionSpec& spec, const Path& path);
Error Coherent(const v1::DefinitionSpec& spec, const Path& path);

// ---- bounds -------------------------------------------------------------------------------------

// A Definition has at most this many clusters, a Provision as many cluster entries. A cluster is a
// role of the service (a handful in any real definition); each one is a Cluster object written in
// the same pass, an entry of the one Config object and of the Provision, so the bound keeps a first
// pass to seconds and both objects far below the API server's size limit.
inline constexpr std::size_t kMaxClusters = 100;

// The bounds of one definition, which cost nothing to check: more clusters than kMaxClusters give
// "<path>.clusters: <n> cluster entries exceed the limit of 100 cluster entries". No merge mends
// it: a definition's clusters are all in the merged result.
Error Bounds(const v1::DefinitionSpec& spec, const Path& path);

// ---- the validator of the Definition webhook ----------------------------------------------------

// Creates and updates are judged by the bounds of the new definition's spec under "spec", and
// only within them by its partial validation, so that whatever a request holds is answered at
// once; deletions are always accepted. No state: concurrent calls are fine.
class DefinitionValidator final : public v1::DefinitionValidator {
 public:
  Error Create(v1::Definition& definition) override;
  Error Update(v1::Definition& definition, const kube::Object& old) override;
  Error Delete(v1::Definition& definition) override;
};

// Installs the one DefinitionValidator into DefinitionValidatorInstance. Called once at program
// start, before anything serves requests.
void InstallDefinitionValidator();

}  // namespace tessaly::validate
