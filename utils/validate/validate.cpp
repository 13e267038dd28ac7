/*
 * Judges the spec of a Definition and gathers its failures into one error, with the path of the
 * failing field in each text made here. DefinitionSpec migrates the spec in place first, then
 * walks it from metadata down to clusters, endpoints and node templates, handing down a growing
 * path and the partial flag. Each part function puts its results into a Collected and returns them
 * joined, so the caller can add them to its own. Single fields go through inPath, names in lists
 * through unique, and comparisons between fields through ValueFailure. The webhook's Create puts
 * the cluster bound before this walk and the coherence checks after it. The tables of rule errors
 * and allowed values are built on first use and then just read, which lets concurrent calls share
 * them.
 */
#include "utils/validate/validate.h"

#include <algorithm>
#include <span>
#include <vector>

#include "apis/record/named.h"
#include "errlist/errlist.h"
#include "utils/conv/join.h"
#include "utils/semver/semver.h"

namespace tessaly::validate {

namespace {

// The failure of each rule: one immutable value, shared by every check that fails by it.
Error RuleError(std::string code, std::string message) {
  // The text is copied before the call because the message itself is moved into the payload; the
  // order in which arguments are evaluated is not fixed.
  std::string text = message;
  return Error::WithPayload(std::move(text), RuleFailure{std::move(code), std::move(message)});
}
struct RuleErrors {
  Error required = RuleError("validation_required", "cannot be blank");
  Error not_nil = RuleError("validation_not_nil_required", "is required");
  Error empty = RuleError("validation_empty", "must be blank");
  Error semver = RuleError("validation_is_semver", "must be a valid semantic version");
};
// A function-local static: the language makes its first construction safe under concurrent calls,
// and the errors are handed out as const after that.
const RuleErrors& Failed() {
  static const RuleErrors errors;
  return errors;
}

// The allowed values of the "one of" checks, made once.
struct Allowed {
  // The order of the elements is also the order in which a failure message lists the allowed
  // values.
  InRuleStr flag_to{mustTypedToStrings(v1::FlagToValues)};
  InRuleStr flag_from{mustTypedToStrings(v1::FlagFromValues)};
  InRuleStr setting_from{mustTypedToStrings(v1::SettingFromValues)};
  InRuleStr dependency_setting_from{mustTypedToStrings(v1::DependencySettingFromValues)};
  InRuleStr network_mode{mustTypedToStrings(v1::NetworkModeValues)};
  InRuleStr topology_format{mustTypedToStrings(v1::TopologyFormatValues)};
};
// Rules made by In keep the address of one of these members, so the lists must live in static
// storage and not in a temporary.
const Allowed& Lists() {
  static const Allowed allowed;
  return allowed;
}

// An absent list entry counts as one whose fields are all empty.
template <class T>
const T& Entry(const Opt<T>& entry) {
  // One default-made T per type, alive until the program ends, so the returned reference stays
  // valid like one into the list. Checks can then read a null entry without a test of their own,
  // and its missing name or key is reported as blank.
  static const T empty{};
  return entry ? *entry : empty;
}

// The running result of one function's checks.
class Collected {
 public:
  // Kept apart and joined once: a Definition of thousands of faulty entries is checked in time
  // linear in their number, not in the square of it.
  void Add(const Error& err) {
    // A check that passed returns an Error that tests false and is dropped here, so callers can
    // add results without looking at them.
    if (err) errors_.push_back(err);
  }
  Error Take() {
    Error out = errlist::Append(Error(), std::span<const Error>(errors_));
    // The list is emptied after the join, so a second Take does not return the same failures
    // again.
    errors_.clear();
    return out;
  }

 private:
  std::vector<Error> errors_;
};

// The Value views the text and does not own it, so the field must outlive the check.
Value NamedText(std::string_view text) { return Value::Text(text); }

// One loop over a list of named entries: per entry, the uniqueness of its name at
// <field>[i].name, then the entry's own checks under <field>[i].
template <class T, class NameOf, class Check>
void EachNamed(Collected& out, const Path& path, std::string_view field,
               const std::vector<Opt<T>>& list, NameOf name_of, Check check) {
  // Views of the names are kept here for the whole loop, so name_of must return a view into the
  // entry and not into a temporary.
  SeenNames seen;
  // The field must end in "[]": localpath fills the index in there, and without it the entries
  // would share one path.
  const Path list_path = Child(path, {field});
  for (std::size_t i = 0; i < list.size(); ++i) {
    const T& entry = Entry(list[i]);
    const Path at = localpath(list_path, i);
    // The last element is "name" even when name_of reads another member. With the names a, b, a,
    // the third entry fails at <field>[2].name and points to index 0. Null entries have an empty
    // name, so a second one fails as a duplicate.
    out.Add(unique(Child(at, {"name"}), seen, name_of(entry)));
    // Added after the uniqueness result, so a repeated name is reported before the other failures
    // of the same entry.
    out.Add(check(entry, at));
  }
}

template <class T>
std::string_view NameOf(const T& entry) {
  return entry.name;
}

}  // namespace

// The result is a view into the payload held by the error, so it must not be kept longer than that
// error.
std::string_view CodeOf(const Error& err) {
  const RuleFailure* failure = As<RuleFailure>(err);
  return failure != nullptr ? std::string_view(failure->code) : std::string_view();
}

std::string join(const Path& path) {
  // Counts the elements plus one dot each, so the string is allocated once: spec, clusters[0],
  // name gives 5 + 12 + 5 = 22 characters. An empty path gives an empty string.
  std::size_t size = 0;
  for (const std::string& e : path) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string& e : path) {
    out += '.';
    out += e;
  }
  return out;
}

Path localpath(const Path& path, std::size_t index) {
  // The last element alone is looked at, so the index must be filled in before Child appends a
  // field below the list. "clusters[]" with index 3 becomes "clusters[3]"; an empty path, or a
  // last element without "[]", comes back unchanged.
  Path out = path;
  if (out.empty()) return out;
  std::string& last = out.back();
  const std::size_t at = last.find("[]");
  if (at == std::string::npos) return out;
  last.replace(at, 2, "[" + std::to_string(index) + "]");
  return out;
}

Path Child(const Path& path, std::initializer_list<std::string_view> elements) {
  Path out;
  // Reserved for the final length before the copy, so appending the elements does not make the
  // vector grow again.
  out.reserve(path.size() + elements.size());
  out = path;
  for (std::string_view e : elements) out.emplace_back(e);
  return out;
}

// The kind decides which member counts, as the constructors leave the others at their defaults.
// Raw JSON is judged by its number of bytes, not by what the JSON means, and a number is empty
// when it is 0.
bool Value::Empty() const {
  switch (kind) {
    case Kind::kText:
      return text.empty();
    case Kind::kReference:
      return !present;
    case Kind::kList:
    case Kind::kRaw:
    case Kind::kNumber:
      return size == 0;
  }
  // Reached just for a kind outside the enumeration; the switch above returns for all the named
  // ones.
  return true;
}

Error InRuleStr::Validate(const Value& value) const {
  // An empty value passes, so a field that must also be set needs Required next to this rule. That
  // is how partial mode accepts a field left open but still refuses a wrong word in it.
  if (value.Empty()) return {};
  for (const std::string& e : elements) {
    if (e == value.text) return {};
  }
  // Built at the time of failure and not shared like the other rule errors, because the message
  // holds the rejected value.
  return RuleError("validation_in_invalid", Sprintf("must be a valid value (one of %s), got '%s'",
                                                    conv::Join(elements, ", "), value.text));
}

Rule Required() { return {Rule::Kind::kRequired, true, nullptr}; }
// The condition is evaluated when the rule is made. While it is false, the rule passes even for an
// empty value.
Rule RequiredWhen(bool condition) { return {Rule::Kind::kRequired, condition, nullptr}; }
Rule Present() { return {Rule::Kind::kPresent, true, nullptr}; }
Rule Blank() { return {Rule::Kind::kBlank, true, nullptr}; }
// Keeps the address of the list, not a copy, so the list must outlive the rule.
Rule In(const InRuleStr& allowed) { return {Rule::Kind::kIn, true, &allowed}; }
Rule SemanticVersion() { return {Rule::Kind::kSemver, true, nullptr}; }

// Stops at the first failing rule, so one call reports at most one failure. Fields with several
// independent faults need several calls.
Error inPath(const Path& path, const Value& value, std::initializer_list<Rule> rules) {
  for (const Rule& rule : rules) {
    Error failed;
    switch (rule.kind) {
      case Rule::Kind::kRequired:
        if (rule.when && value.Empty()) failed = Failed().required;
        break;
      case Rule::Kind::kPresent:
        // Tests references alone; a value of another kind passes.
        if (value.kind == Value::Kind::kReference && !value.present) failed = Failed().not_nil;
        break;
      case Rule::Kind::kBlank:
        // Tests lists alone; a non-empty text passes this rule.
        if (value.kind == Value::Kind::kList && value.size > 0) failed = Failed().empty;
        break;
      case Rule::Kind::kIn:
        // A rule of this kind must carry its list, which In sets.
        failed = rule.in->Validate(value);
        break;
      case Rule::Kind::kSemver:
        // An empty text passes, so a blank version is reported once, as blank, and not as a bad
        // version as well.
        if (value.kind == Value::Kind::kText && !value.text.empty() &&
            !semver::IsValid(value.text)) {
          failed = Failed().semver;
        }
        break;
    }
    // Wrapping keeps the rule's payload reachable, which CodeOf relies on. The path is joined
    // here, after a failure, so passing fields cost no string.
    if (failed) return Errorf("%s: %w", join(path), failed);
  }
  return {};
}

Error unique(const Path& path, SeenNames& seen, std::string_view name) {
  // An insert that finds the name leaves the stored position alone, so later repeats also point to
  // the first entry: for a, b, a, a both the third and the fourth report index 0. The position is
  // taken before the count goes up, which makes it zero-based.
  const auto [at, first] = seen.first.try_emplace(name, seen.entries);
  ++seen.entries;
  if (first) return {};
  // A separate inner error is made so that it can be attached as the cause below, while the outer
  // text puts the path in front of it.
  const Error inner = Errorf("'%s' %w at index %v", name, ErrAlreadyDefined, at->second);
  std::string message = Sprintf("%s %s", join(path), inner.Message());
  std::string text = message;
  return Error::WithPayload(std::move(text),
                            RuleFailure{"validation_is_unique", std::move(message)}, {inner});
}

// ---- the spec -----------------------------------------------------------------------------------

Error AsValidated(v1::DefinitionSpec* definition) {
  return v1::MigrateSpecificToSetupFields(definition);
}

Error DefinitionSpec(v1::DefinitionSpec* spec, const Path& path, bool partial) {
  // Must come before the checks, which read the migrated fields. It changes the caller's spec, and
  // a failure here ends the validation with that one error.
  if (Error err = AsValidated(spec)) return err;
  if (spec == nullptr) return inPath(path, Value::Reference(nullptr), {Present()});
  // Set before the first use of the flag, so the parts below are checked in partial mode too,
  // whatever the caller asked for.
  if (spec->only_include) partial = true;
  Collected out;
  out.Add(RuntimeDefinitionMeta(*spec, path, partial));
  out.Add(inPath(Child(path, {"name"}), Value::Text(spec->name), {Required()}));
  out.Add(inPath(Child(path, {"version"}), Value::Text(spec->version),
                 {Required(), SemanticVersion()}));
  for (const auto& [key, dependency] : spec->dependencies) {
    // Dependencies come from a map, so the key stands in the path, as in .spec.dependencies.<key>,
    // and no uniqueness check is needed.
    out.Add(RunDependency(dependency, Child(path, {"dependencies", key}), partial));
  }
  EachNamed(out, path, "clusters[]", spec->clusters, NameOf<v1::ClusterDefinition>,
            [&](const v1::ClusterDefinition& c, const Path& at) {
              return ClusterDefinition(c, at, partial);
            });
  // References are unique by name alone; vendor and version are not compared.
  const auto reference = [&](const v1::DefinitionReference& r, const Path& at) {
    return DefinitionReference(r, at, partial, false);
  };
  // Each of the two calls has its own set of seen names, so the same name may stand once in
  // extends and once in includes.
  EachNamed(out, path, "extends[]", spec->extends, NameOf<v1::DefinitionReference>, reference);
  EachNamed(out, path, "includes[]", spec->includes, NameOf<v1::DefinitionReference>, reference);
  // The two branches exclude each other: a spec for inclusion may not extend anything, while the
  // sizing numbers of other specs are compared even in partial mode.
  if (spec->only_include) {
    out.Add(inPath(Child(path, {"extends[]"}), Value::List(spec->extends), {Blank()}));
  } else {
    const Path clusters = Child(path, {"clusters[]"});
    for (std::size_t i = 0; i < spec->clusters.size(); ++i) {
      const Opt<v1::ClusterDefinition>& cluster = spec->clusters[i];
      // A null cluster or a missing sizing has no numbers to compare. The required checks of
      // complete mode report the missing sizing.
      if (!cluster || !cluster->sizing) continue;
      out.Add(SizingBounds(*cluster->sizing, Child(localpath(clusters, i), {"sizing"})));
    }
  }
  out.Add(SettingSchemas(*spec, path));
  out.Add(ReservedSettingNames(*spec, path));
  // An onlyinclude spec always leaves here, so the check of extends further down does not report
  // it a second time.
  if (partial) return out.Take();
  out.Add(CompleteSettingSchemas(*spec, path));
  out.Add(Coherent(*spec, path));
  // A finished definition has at least one cluster and nothing left to merge, so extends and
  // includes must be empty by now.
  out.Add(inPath(Child(path, {"clusters[]"}), Value::List(spec->clusters), {Required()}));
  out.Add(inPath(Child(path, {"extends[]"}), Value::List(spec->extends), {Blank()}));
  out.Add(inPath(Child(path, {"includes[]"}), Value::List(spec->includes), {Blank()}));
  return out.Take();
}

// ---- metadata -----------------------------------------------------------------------------------

Error RuntimeDefinitionMeta(const v1::RuntimeDefinitionMeta& meta, const Path& path, bool partial) {
  Collected out;
  // The spec and each cluster come through here, so their flags and settings follow the same
  // rules, under the path of their own level.
  out.Add(DefinitionMeta(meta, path, partial));
  out.Add(Limits(meta.limits.get(), path, partial));
  out.Add(PodSpec(meta.pod_spec.get(), path, partial));
  return out.Take();
}

Error DefinitionMeta(const v1::DefinitionMeta& meta, const Path& path, bool partial) {
  Collected out;
  // The path is handed on with "[]" still open; AssignedFlags and Flags put the index in per
  // entry.
  out.Add(AssignedFlags(meta.flags, Child(path, {"flags[]"}), partial));
  EachNamed(out, path, "settings[]", meta.settings, NameOf<v1::SettingDefinition>,
            [&](const v1::SettingDefinition& setting, const Path& at) {
              return ServiceSetting(setting, at, partial);
            });
  return out.Take();
}

// Limits and pod templates are optional and taken as they are.
Error Limits(const v1::Limits*, const Path&, bool) { return {}; }
Error PodSpec(const core::v1::PodSpec*, const Path&, bool) { return {}; }

Error AssignedFlags(const std::vector<Opt<v1::AssignedFlag>>& flags, const Path& path,
                    bool partial) {
  Collected out;
  // Pointers to the Flag part of each entry, so that Flags can check them without a copy. They
  // point into the list, or to the shared empty entry for a null one, and are used within this
  // call alone.
  std::vector<const v1::Flag*> parts;
  parts.reserve(flags.size());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const v1::AssignedFlag& flag = Entry(flags[i]);
    out.Add(inPath(Child(localpath(path, i), {"to"}), NamedText(flag.to), {In(Lists().flag_to)}));
    parts.push_back(&flag);
  }
  // Runs after the loop, so the failures of all targets come before those of keys, sources and
  // values.
  out.Add(Flags(parts, path, partial));
  return out.Take();
}

Error Flags(const std::vector<const v1::Flag*>& flags, const Path& path, bool partial) {
  // Stands in for a null pointer, so the entry keeps its index and fails for its blank key.
  static const v1::Flag kEmpty;
  const auto flag_at = [&](std::size_t i) -> const v1::Flag& {
    return flags[i] != nullptr ? *flags[i] : kEmpty;
  };
  Collected out;
  SeenNames seen;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const v1::Flag& flag = flag_at(i);
    const Path at = localpath(path, i);
    const Path key = Child(at, {"key"});
    // Uniqueness and blankness are separate calls, so both can fail: with two blank keys, the
    // second is reported as defined at index 0 and as blank.
    out.Add(unique(key, seen, flag.key));
    out.Add(inPath(key, Value::Text(flag.key), {Required()}));
    out.Add(inPath(Child(at, {"from"}), NamedText(flag.from), {In(Lists().flag_from)}));
  }
  // A source or value may still come from a merge, so their absence counts in complete mode alone.
  // The second loop puts those failures after the ones above for the whole list.
  if (partial) return out.Take();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const v1::Flag& flag = flag_at(i);
    const Path at = localpath(path, i);
    out.Add(inPath(Child(at, {"from"}), NamedText(flag.from), {Required()}));
    // The value is required just for a flag that takes it directly; for other sources it may stay
    // empty without a failure.
    out.Add(inPath(Child(at, {"value"}), Value::Raw(flag.value),
                   {RequiredWhen(flag.from == v1::FlagFromValue)}));
  }
  return out.Take();
}

// Keys are checked in both modes, as a merge cannot name an unnamed entry here; values are
// required in complete mode. Unlike in Flags, the value is needed without a condition, since these
// entries have no source to take it from.
Error KeyValues(const std::vector<Opt<v1::KeyValue>>& values, const Path& path, bool partial) {
  Collected out;
  SeenNames seen;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const v1::KeyValue& kv = Entry(values[i]);
    const Path key = Child(localpath(path, i), {"key"});
    out.Add(unique(key, seen, kv.key));
    out.Add(inPath(key, Value::Text(kv.key), {Required()}));
  }
  if (partial) return out.Take();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const v1::KeyValue& kv = Entry(values[i]);
    out.Add(inPath(Child(localpath(path, i), {"value"}), Value::Raw(kv.value), {Required()}));
  }
  return out.Take();
}

Error ServiceSetting(const v1::SettingDefinition& setting, const Path& path, bool partial) {
  Collected out;
  out.Add(inPath(Child(path, {"name"}), Value::Text(setting.name), {Required()}));
  const Path sources = Child(path, {"from[]"});
  for (std::size_t i = 0; i < setting.from.size(); ++i) {
    // A wrong source is reported at its own index, as from[1], while a missing list is reported
    // below at from without an index.
    out.Add(inPath(localpath(sources, i), NamedText(setting.from[i]), {In(Lists().setting_from)}));
  }
  if (partial) return out.Take();
  out.Add(inPath(Child(path, {"from"}), Value::List(setting.from), {Required()}));
  out.Add(inPath(Child(path, {"schema"}), Value::Raw(setting.schema), {Required()}));
  return out.Take();
}

// ---- dependencies and references ----------------------------------------------------------------

Error RunDependency(const v1::RunDependency& dependency, const Path& path, bool partial) {
  Collected out;
  // The last argument turns the name check off: a dependency is identified by its map key, so its
  // own name may be blank.
  out.Add(DefinitionReference(dependency, path, partial, true));
  EachNamed(out, path, "settings[]", dependency.settings, NameOf<v1::SettingOverride>,
            [&](const v1::SettingOverride& override_, const Path& at) {
              return SettingOverride(override_, at, partial);
            });
  return out.Take();
}

// The unnamed parameter is the partial flag: the name is required in both modes, so the flag
// changes nothing.
Error DefinitionReference(const v1::DefinitionReference& reference, const Path& path, bool,
                          bool dependency) {
  if (dependency) return {};
  return inPath(Child(path, {"name"}), Value::Text(reference.name), {Required()});
}

Error SettingOverride(const v1::SettingOverride& override_, const Path& path, bool partial) {
  Collected out;
  out.Add(inPath(Child(path, {"name"}), Value::Text(override_.name), {Required()}));
  const Path from = Child(path, {"from"});
  out.Add(inPath(from, NamedText(override_.from), {In(Lists().dependency_setting_from)}));
  if (partial) return out.Take();
  out.Add(inPath(from, NamedText(override_.from), {Required()}));
  // The source decides which field must be set. With DependencySettingFromSetting and both fields
  // empty, the failure is at setting and none at value; with DependencySettingFromValue it is the
  // other way round.
  out.Add(inPath(Child(path, {"value"}), Value::Raw(override_.value),
                 {RequiredWhen(override_.from == v1::DependencySettingFromValue)}));
  out.Add(inPath(Child(path, {"setting"}), Value::Text(override_.setting),
                 {RequiredWhen(override_.from == v1::DependencySettingFromSetting)}));
  return out.Take();
}

// ---- clusters -----------------------------------------------------------------------------------

Error ClusterDefinition(const v1::ClusterDefinition& cluster, const Path& path, bool partial) {
  Collected out;
  out.Add(RuntimeDefinitionMeta(cluster, path, partial));
  // A sizing that is there is checked in both modes; a missing one fails at the end of this
  // function, in complete mode.
  if (cluster.sizing) out.Add(ClusterSizing(*cluster.sizing, Child(path, {"sizing"}), partial));
  EachNamed(out, path, "topologyqueries[]", cluster.topology_queries, NameOf<v1::TopologyQuery>,
            [&](const v1::TopologyQuery& query, const Path& at) {
              return TopologyQuery(query, at, partial);
            });
  EachNamed(out, path, "provides[]", cluster.provides, NameOf<v1::EndpointDefinition>,
            [&](const v1::EndpointDefinition& endpoint, const Path& at) {
              return EndpointDefinition(endpoint, at, partial);
            });
  // A cluster consumes at most one endpoint of each dependency: the dependency is the entry's
  // name here.
  EachNamed(
      out, path, "consumes[]", cluster.consumes,
      [](const v1::EndpointAssignment& a) { return std::string_view(a.dependency); },
      [&](const v1::EndpointAssignment& assignment, const Path& at) {
        return EndpointAssignment(assignment, at, partial);
      });
  if (partial) return out.Take();
  // A blank cluster name passes in partial mode as long as it is the only one: the caller's
  // uniqueness check refuses a second blank name in either mode.
  out.Add(inPath(Child(path, {"name"}), Value::Text(cluster.name), {Required()}));
  out.Add(inPath(Child(path, {"sizing"}), Value::Reference(cluster.sizing.get()), {Required()}));
  return out.Take();
}

Error ClusterSizing(const v1::ClusterSizing& sizing, const Path& path, bool partial) {
  Collected out;
  if (sizing.setup) out.Add(SetupPredefinition(*sizing.setup, Child(path, {"setup"}), partial));
  if (partial) return out.Take();
  // Zero counts as unset, so each of the three numbers must be at least 1. How they relate to each
  // other is left to SizingBounds.
  out.Add(inPath(Child(path, {"initial"}), Value::Number(sizing.initial), {Required()}));
  out.Add(inPath(Child(path, {"minimum"}), Value::Number(sizing.minimum), {Required()}));
  out.Add(inPath(Child(path, {"maximum"}), Value::Number(sizing.maximum), {Required()}));
  return out.Take();
}

Error SetupPredefinition(const v1::SetupPredefinition& setup, const Path& path, bool partial) {
  Collected out;
  const Path list = Child(path, {"initial[]"});
  for (std::size_t i = 0; i < setup.initial.size(); ++i) {
    // Entries are told apart by position and have no names, so there is no uniqueness check. A
    // null entry reads as one without flags and settings and passes.
    out.Add(NodePredefinition(Entry(setup.initial[i]), localpath(list, i), partial));
  }
  if (setup.additional) {
    out.Add(NodePredefinition(*setup.additional, Child(path, {"additional"}), partial));
  }
  return out.Take();
}

Error NodePredefinition(const v1::NodePredefinition& node, const Path& path, bool partial) {
  Collected out;
  // Flags and settings are checked by separate calls, so the same key may appear in both lists.
  out.Add(KeyValues(node.flags, Child(path, {"flags[]"}), partial));
  out.Add(KeyValues(node.settings, Child(path, {"settings[]"}), partial));
  out.Add(Limits(node.limits.get(), path, partial));
  return out.Take();
}

Error TopologyQuery(const v1::TopologyQuery& query, const Path& path, bool partial) {
  Collected out;
  out.Add(inPath(Child(path, {"name"}), Value::Text(query.name), {Required()}));
  out.Add(KeyValues(query.flags, Child(path, {"flags[]"}), partial));
  const Path format = Child(path, {"format"});
  out.Add(inPath(format, NamedText(query.format), {In(Lists().topology_format)}));
  if (partial) return out.Take();
  out.Add(inPath(format, NamedText(query.format), {Required()}));
  // The path has no index because the list itself is judged: a query of global scope needs at
  // least one flag, while other scopes may have none.
  out.Add(inPath(Child(path, {"flags"}), Value::List(query.flags),
                 {RequiredWhen(query.scope == v1::TopologyScopeGlobal)}));
  return out.Take();
}

Error EndpointDefinition(const v1::EndpointDefinition& endpoint, const Path& path, bool partial) {
  Collected out;
  out.Add(inPath(Child(path, {"name"}), Value::Text(endpoint.name), {Required()}));
  const Path network = Child(path, {"network"});
  out.Add(inPath(network, NamedText(endpoint.network), {In(Lists().network_mode)}));
  out.Add(KeyValues(endpoint.filter, Child(path, {"filter[]"}), partial));
  if (partial) return out.Take();
  out.Add(inPath(network, NamedText(endpoint.network), {Required()}));
  // Tests that the service spec is there; its contents are not looked at.
  out.Add(inPath(Child(path, {"servicespec"}), Value::Reference(endpoint.service_spec.get()),
                 {Required()}));
  return out.Take();
}

Error EndpointAssignment(const v1::EndpointAssignment& assignment, const Path& path, bool partial) {
  Collected out;
  out.Add(inPath(Child(path, {"dependency"}), Value::Text(assignment.dependency), {Required()}));
  if (partial) return out.Take();
  out.Add(inPath(Child(path, {"endpoint"}), Value::Text(assignment.endpoint), {Required()}));
  return out.Take();
}

// ---- what no merge can mend --------------------------------------------------------------------

namespace {

// A failure whose message names the values: "<path>: <message>" with the rule's code.
Error ValueFailure(const Path& path, std::string code, std::string message) {
  // The text has the path in front, while the payload keeps the bare message. The message is
  // formatted into the text before it is moved.
  std::string text = Sprintf("%s: %s", join(path), message);
  return Error::WithPayload(std::move(text), RuleFailure{std::move(code), std::move(message)});
}

}  // namespace

// Returns at most one failure, with the range judged before the initial number. Minimum 5, maximum
// 3 and initial 1 give just the failure at minimum; minimum 2, maximum unset and initial 1 give
// the one at initial. Equal numbers pass.
Error SizingBounds(const v1::SizingRange& sizing, const Path& path) {
  const auto set = [](std::uint32_t n) { return n != 0; };
  const std::uint32_t initial = sizing.initial;
  const std::uint32_t minimum = sizing.minimum;
  const std::uint32_t maximum = sizing.maximum;
  // Shared by the minimum and the initial number when they exceed the maximum, so the path and not
  // the code tells the two failures apart.
  constexpr const char* kNoGreater = "validation_max_less_equal_than_required";
  constexpr const char* kNoLess = "validation_min_greater_equal_than_required";
  // An empty range has no initial number to check against it.
  if (set(minimum) && set(maximum) && minimum > maximum) {
    return ValueFailure(
        Child(path, {"minimum"}), kNoGreater,
        Sprintf("must be no greater than the maximum %v, got %v", maximum, minimum));
  }
  // Without this return, an unset initial number would count as 0 and fail against any minimum
  // that is set.
  if (!set(initial)) return {};
  if (set(minimum) && initial < minimum) {
    return ValueFailure(Child(path, {"initial"}), kNoLess,
                        Sprintf("must be no less than the minimum %v, got %v", minimum, initial));
  }
  if (set(maximum) && initial > maximum) {
    return ValueFailure(
        Child(path, {"initial"}), kNoGreater,
        Sprintf("must be no greater than the maximum %v, got %v", maximum, initial));
  }
  return {};
}

Error ReservedSettingNames(const v1::DefinitionMeta& meta, const Path& path) {
  struct Reserved {
    std::string_view name;
    std::string_view holds;
  };
  // The reserved name, then the singular word the message uses for it.
  static constexpr Reserved kReserved[] = {{"clusters", "cluster"}, {"dependencies", "dependency"}};
  Collected out;
  const Path list = Child(path, {"settings[]"});
  for (std::size_t i = 0; i < meta.settings.size(); ++i) {
    const v1::SettingDefinition& setting = Entry(meta.settings[i]);
    // A setting without the user as a source may have a reserved name. A null entry has no sources
    // and is skipped here too.
    if (std::find(setting.from.begin(), setting.from.end(), v1::SettingFromUser) ==
        setting.from.end()) {
      continue;
    }
    for (const Reserved& r : kReserved) {
      if (setting.name != r.name) continue;
      out.Add(ValueFailure(
          Child(localpath(list, i), {"name"}), "validation_not_in_invalid",
          Sprintf("must not be '%s', which holds a provision's %s settings", r.name, r.holds)));
    }
  }
  return out.Take();
}

// ---- what a complete definition must hold together -------------------------------------------

namespace {

// The flags of one level whose value comes from a setting the level does not declare.
void FlagSettings(Collected& out, const v1::DefinitionMeta& meta, const Path& path) {
  const Path list = Child(path, {"flags[]"});
  for (std::size_t i = 0; i < meta.flags.size(); ++i) {
    const v1::AssignedFlag& flag = Entry(meta.flags[i]);
    if (flag.from != v1::FlagFromSetting) continue;
    // A flag that names no setting takes the one called like its key: key "port" with an empty
    // setting looks for the setting "port". The failure's path follows the same choice and ends in
    // key or setting.
    const std::string& name = flag.setting.empty() ? flag.key : flag.setting;
    // The search covers the settings of this level alone, so a setting of the spec does not serve
    // a flag of a cluster.
    if (record::FindByName(meta.settings, name) != nullptr) continue;
    out.Add(ValueFailure(Child(localpath(list, i), {flag.setting.empty() ? "key" : "setting"}),
                         "validation_in_invalid",
                         Sprintf("must name a setting of its level, got '%s'", name)));
  }
}

}  // namespace

Error Coherent(const v1::DefinitionSpec& spec, const Path& path) {
  Collected out;
  FlagSettings(out, spec, path);
  const Path clusters = Child(path, {"clusters[]"});
  for (std::size_t c = 0; c < spec.clusters.size(); ++c) {
    // A null cluster has no flags or endpoints to compare.
    if (!spec.clusters[c]) continue;
    const v1::ClusterDefinition& cluster = *spec.clusters[c];
    const Path at = localpath(clusters, c);
    FlagSettings(out, cluster, at);
    // Node templates, like the provided endpoints below, are levels of their own: their flags are
    // matched with their own settings, not with those of the cluster.
    if (cluster.nodes) FlagSettings(out, *cluster.nodes, Child(at, {"nodes"}));
    const Path provides = Child(at, {"provides[]"});
    for (std::size_t e = 0; e < cluster.provides.size(); ++e) {
      if (cluster.provides[e]) FlagSettings(out, *cluster.provides[e], localpath(provides, e));
    }
    const Path consumes = Child(at, {"consumes[]"});
    for (std::size_t i = 0; i < cluster.consumes.size(); ++i) {
      const v1::EndpointAssignment& consumed = Entry(cluster.consumes[i]);
      // A blank dependency is skipped because EndpointAssignment already reports it as required;
      // otherwise the same entry would fail twice.
      if (consumed.dependency.empty() || spec.dependencies.contains(consumed.dependency)) continue;
      out.Add(ValueFailure(
          Child(localpath(consumes, i), {"dependency"}), "validation_in_invalid",
          Sprintf("must name a dependency of the definition, got '%s'", consumed.dependency)));
    }
  }
  return out.Take();
}

// ---- bounds -------------------------------------------------------------------------------------

Error Bounds(const v1::DefinitionSpec& spec, const Path& path) {
  // The limit itself is allowed: 100 clusters pass and 101 fail. Null entries count as well.
  if (spec.clusters.size() <= kMaxClusters) return {};
  return ValueFailure(Child(path, {"clusters"}), "validation_length_too_long",
                      Sprintf("%d cluster entries exceed the limit of %d cluster entries",
                              spec.clusters.size(), kMaxClusters));
}

// ---- the webhook's validator --------------------------------------------------------------------

Error DefinitionValidator::Create(v1::Definition& definition) {
  // Checked first: a definition past them is refused without the work of validating it.
  if (definition.spec) {
    // Returned alone, so no other failure of the spec is listed next to it.
    if (Error err = Bounds(*definition.spec, {"spec"})) return err;
  }
  // Partial even for a definition that stands alone, so requirements of complete mode, such as
  // having at least one cluster, are not applied here. The sizing migration changes the definition
  // that was passed in.
  Error err = DefinitionSpec(definition.spec.get(), {"spec"}, true);
  // One that includes and extends nothing is complete as it stands: what could never work in it
  // is refused now rather than found by every Provision of it.
  const v1::DefinitionSpec* spec = definition.spec.get();
  // An absent spec already has its failure in err, and the test for it must come first because the
  // rest reads through the pointer.
  if (spec == nullptr || spec->only_include || !spec->includes.empty() || !spec->extends.empty()) {
    return err;
  }
  // Appended to what the partial checks found, so these run even when err already holds failures,
  // and the answer lists both.
  err = errlist::Append(err, CompleteSettingSchemas(*spec, {"spec"}));
  return errlist::Append(err, Coherent(*spec, {"spec"}));
}

// The old object is not looked at: an update is judged on the new definition alone.
Error DefinitionValidator::Update(v1::Definition& definition, const kube::Object&) {
  return Create(definition);
}

Error DefinitionValidator::Delete(v1::Definition&) { return {}; }

void InstallDefinitionValidator() {
  // Static, because the installed pointer is used long after this function returns. A second call
  // would install the same object.
  static DefinitionValidator validator;
  v1::DefinitionValidatorInstance = &validator;
}

}  // namespace tessaly::validate
