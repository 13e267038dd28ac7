/*
 * Turns a reference into one Definition, or into an error whose kind steers the search. The
 * references written in a spec go through FindReferenced, which decides the namespace to ask in,
 * then through the list's FindByReference, which asks the lookupers in turn. KubernetesLookup
 * answers by listing on labels and leaves the choice to NewestDefinition when the reference names
 * no version. Only ErrNoMatchFound moves a search on to the next lookuper or to every namespace,
 * so an answer of "nothing there" has to wrap it. No state is kept between calls.
 */
#include "utils/lookup/lookup.h"

#include <optional>

#include "apis/service/v1/group.h"
#include "utils/semver/semver.h"

namespace tessaly::lookup {

namespace {

// Returns a reference, so a missing spec needs an empty string that outlives the call; such a
// definition then compares and prints as having the name "".
const std::string& SpecName(const v1::Definition& d) {
  static const std::string empty;
  return d.spec ? d.spec->name : empty;
}
const std::string& SpecVersion(const v1::Definition& d) {
  static const std::string empty;
  return d.spec ? d.spec->version : empty;
}

}  // namespace

std::string Pretty(const v1::Definition& definition) {
  return definition.namespace_ + "/" + SpecName(definition) + "@" + SpecVersion(definition);
}

Result<v1::Definition> DefinitionLookupers::FindByReference(
    std::stop_token stop, const v1::DefinitionReference& ref) const {
  // Not an ErrNoMatchFound, so FindReferenced returns it at once instead of asking the same empty
  // list again for every namespace.
  if (empty()) return Fail(Errorf("%w implementation: no lookupers configured", ErrBogus));
  for (const auto& lookuper : *this) {
    if (lookuper == nullptr) continue;
    Result<v1::Definition> found = lookuper->FindByReference(stop, ref);
    if (found) return found;
    if (!Is(found.error(), ErrNoMatchFound)) return found;
  }
  // The lookupers' own texts are dropped here, but the new error still wraps ErrNoMatchFound,
  // which FindReferenced tests for.
  return Fail(Errorf("%w in any lookupers for definition %s", ErrNoMatchFound, ref.Pretty()));
}

Result<v1::Definition> DefinitionLookupers::FindReferenced(std::stop_token stop,
                                                           const v1::DefinitionReference& ref,
                                                           const v1::Definition& referring) const {
  if (!ref.vendor.empty()) return FindByReference(stop, ref);
  v1::DefinitionReference local = ref;
  local.vendor = referring.namespace_;
  Result<v1::Definition> found = FindByReference(stop, local);
  if (found || !Is(found.error(), ErrNoMatchFound)) return found;
  // Example: "mine" holds db 1.0.0 and refers to db 2.0.0. The first lookup finds nothing, the one
  // without version finds 1.0.0, and the first error is returned, though another namespace may
  // hold 2.0.0. Without a version the first lookup has already covered them all.
  if (!ref.version.empty()) {
    // The namespace holds the name in another version: the reference means that Definition, and
    // the version asked for is not there. Another tenant's Definition of that version never
    // stands in for it.
    v1::DefinitionReference any_version = local;
    any_version.version.clear();
    // A failed look (a version of the name that does not parse, the cache) is its own error.
    Result<v1::Definition> held = FindByReference(stop, any_version);
    // Too many matches also proves that the namespace holds the name, so the answer is still the
    // first error, which names the version asked for.
    if (held || Is(held.error(), ErrTooManyMatchesFound)) return found;
    if (!Is(held.error(), ErrNoMatchFound)) return held;
  }
  // Asks with the original reference, whose vendor is empty, so a failure here prints as
  // "/name@version".
  return FindByReference(stop, ref);
}

Result<std::vector<v1::Definition>> DefinitionLookupers::Referenced(
    std::stop_token stop, const v1::Definition* definition,
    const record::List<record::Opt<v1::DefinitionReference>> v1::DefinitionSpec::*list,
    const char* what) const {
  std::vector<v1::Definition> out;
  if (definition == nullptr || !definition->spec) return out;
  for (const auto& entry : (*definition->spec).*list) {
    // An unset entry is not skipped: it is looked up as a blank reference, and its failure fails
    // the whole list.
    const v1::DefinitionReference ref = entry ? *entry : v1::DefinitionReference();
    Result<v1::Definition> found = FindReferenced(stop, ref, *definition);
    if (!found) return Fail(Errorf("unable to find %s definition: %w", what, found.error()));
    out.push_back(*std::move(found));
  }
  return out;
}

Result<std::vector<v1::Definition>> DefinitionLookupers::GetIncludes(
    std::stop_token stop, const v1::Definition* definition) const {
  return Referenced(stop, definition, &v1::DefinitionSpec::includes, "include");
}

Result<std::vector<v1::Definition>> DefinitionLookupers::GetExtends(
    std::stop_token stop, const v1::Definition* definition) const {
  return Referenced(stop, definition, &v1::DefinitionSpec::extends, "extend");
}

Result<std::map<std::string, DefinitionDependency>> DefinitionLookupers::GetDependencies(
    std::stop_token stop, const v1::Definition* definition) const {
  std::map<std::string, DefinitionDependency> out;
  if (definition == nullptr || !definition->spec) return out;
  for (const auto& [name, dependency] : definition->spec->dependencies) {
    DefinitionDependency entry;
    // Kept as written: an empty vendor stays empty even when the definition is found in the
    // referring namespace.
    entry.Source = dependency;
    Result<v1::Definition> found = FindReferenced(stop, dependency, *definition);
    if (!found) return Fail(Errorf("unable to find dependency definition: %w", found.error()));
    entry.Definition = *std::move(found);
    out.emplace(name, std::move(entry));
  }
  return out;
}

Result<ReferencedDefinitions> DefinitionLookupers::GetAllReferences(
    std::stop_token stop, const v1::Definition* definition) const {
  ReferencedDefinitions out;
  auto dependencies = GetDependencies(stop, definition);
  if (!dependencies) return Fail(dependencies.error());
  out.Dependencies = *std::move(dependencies);
  auto includes = GetIncludes(stop, definition);
  if (!includes) return Fail(includes.error());
  out.Includes = *std::move(includes);
  auto extends = GetExtends(stop, definition);
  if (!extends) return Fail(extends.error());
  out.Extends = *std::move(extends);
  return out;
}

Result<v1::Definition> KubernetesLookup::FindByReference(
    std::stop_token stop, const v1::DefinitionReference& reference) const {
  kube::ListOptions options;
  options.namespace_ = reference.vendor;
  // Matching is by label alone, so a Definition whose spec has the name but whose labels lack it
  // is not found.
  options.labels[v1::LabelSpecName] = reference.name;
  if (!reference.version.empty()) options.labels[v1::LabelSpecVersion] = reference.version;
  v1::DefinitionList list;
  if (Error err = Client->List(list, options, stop)) return Fail(std::move(err));
  if (list.items.empty()) {
    return Fail(Errorf("%w for definition %s", ErrNoMatchFound, reference.Pretty()));
  }
  if (!reference.version.empty()) {
    // Reached by two objects with the same labels in one namespace, or by one name and version in
    // two namespaces when no vendor is given.
    if (list.items.size() > 1) {
      return Fail(Errorf("%w for definition %s", ErrTooManyMatchesFound, reference.Pretty()));
    }
    return std::move(list.items.front());
  }
  return NewestDefinition(list.items);
}

Result<v1::Definition> NewestDefinition(const std::vector<v1::Definition>& definitions) {
  if (definitions.empty()) return Fail(ErrNoMatchFound);
  // Has to come before the loop, which would turn a single version such as "latest" into a parse
  // error.
  if (definitions.size() == 1) return definitions.front();
  // A version that does not parse strictly (validation lets a leading "v" pass) takes no part in
  // the comparison: it must not hide the other versions of the name. Only when no version parses
  // is that an error, naming the first definition that holds such a version.
  std::optional<std::size_t> best;
  semver::Version best_version;
  std::optional<std::size_t> unparsed;
  Error unparsed_error;
  bool tie = false;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    // Until a version parses, the first definition is the one compared with. The check runs before
    // parsing, so a foreign definition is refused even when its version is unreadable.
    const v1::Definition& current = definitions[best.value_or(0)];
    const v1::Definition& d = definitions[i];
    if (d.namespace_ != current.namespace_ || SpecName(d) != SpecName(current)) {
      return Fail(Errorf("%w of different definitions: %s vs %s", ErrInvalidComparison,
                         Pretty(current), Pretty(d)));
    }
    Result<semver::Version> version = semver::Parse(SpecVersion(d));
    if (!version) {
      if (!unparsed) {
        unparsed = i;
        unparsed_error = version.error();
      }
      continue;
    }
    // The first version that parses wins outright. With 1.2.0, 1.10.0, 1.10.0 the best moves to
    // the second and the third sets the tie; a later 2.0.0 would clear it, since only a tie at the
    // top counts.
    const int order = best ? semver::Compare(*version, best_version) : 1;
    if (order > 0) {
      best = i;
      best_version = *std::move(version);
      tie = false;
    } else if (order == 0) {
      tie = true;
    }
  }
  // The input is not empty and no version parsed, so `unparsed` holds an index here.
  if (!best) {
    const v1::Definition& d = definitions[*unparsed];
    return Fail(Errorf("invalid version \"%s\" of definition %s/%s: %w", SpecVersion(d),
                       d.namespace_, d.name, unparsed_error));
  }
  if (tie) {
    return Fail(Errorf("%w for definition %s", ErrTooManyMatchesFound, Pretty(definitions[*best])));
  }
  return definitions[*best];
}

}  // namespace tessaly::lookup
