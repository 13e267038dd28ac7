// Finding Definitions by reference: the lookuper interface, the ordered list of lookupers that the
// definition merger asks, and the lookuper over the cluster client. A reference (vendor, name and
// an optional version) becomes one Definition; without a version the highest version by semantic
// version precedence is taken.
//
// One KubernetesLookup over the manager's cached client is built at start-up and becomes the only
// entry of the merger's list; the list is only read afterwards, from every reconciler's worker.
// Nothing here logs or retries: a Definition that the cache does not show yet is "no match found",
// and the caller's retry settles it.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "apis/service/v1/definition.h"
#include "kube/client/client.h"
#include "utils/error/error.h"

namespace tessaly::lookup {

namespace v1 = ::tessaly::service::v1;

inline const Error ErrNoMatchFound = Error::New("no match found");
inline const Error ErrTooManyMatchesFound = Error::New("too many matches found");
inline const Error ErrInvalidComparison = Error::New("invalid comparison");
inline const Error ErrBogus = Error::New("bogus");

// A source of Definitions.
class DefinitionLookuper {
 public:
  virtual ~DefinitionLookuper() = default;
  // The one Definition the reference names, as a copy of the caller's own.
  virtual Result<v1::Definition> FindByReference(
      std::stop_token stop, const v1::DefinitionReference& reference) const = 0;
};

// A definition found for a dependency, with a copy of the dependency entry that named it.
struct DefinitionDependency {
  v1::Definition Definition;
  v1::RunDependency Source;
};

struct ReferencedDefinitions {
  std::map<std::string, DefinitionDependency> Dependencies;
  std::vector<v1::Definition> Includes;
  std::vector<v1::Definition> Extends;
};

// The lookupers, asked in list order.
class DefinitionLookupers : public std::vector<std::shared_ptr<const DefinitionLookuper>> {
 public:
  using vector::vector;

  // The first lookuper's definition. A lookuper that finds nothing ("no match found") passes the
  // question on; any other error ends it unchanged. Nobody finding it: "no match found in any
  // lookupers for definition <vendor>/<name>@<version>"; an empty list: "bogus implementation: no
  // lookupers configured".
  Result<v1::Definition> FindByReference(std::stop_token stop,
                                         const v1::DefinitionReference& ref) const;

  // The definition that `ref`, written in `referring`, names. A reference without vendor
  // means the referring definition's namespace, and every namespace only when that namespace holds
  // no definition of the name in any version, so that a same-named definition of another tenant
  // never stands in for the one beside the referring definition: a version the namespace lacks
  // of a name it holds is "no match found in any lookupers for definition <namespace>/<name>@
  // <version>". Includes, extends and dependencies are all found this way.
  Result<v1::Definition> FindReferenced(std::stop_token stop, const v1::DefinitionReference& ref,
                                        const v1::Definition& referring) const;

  // The definitions of the spec's includes (extends), in reference order, each through
  // FindReferenced; an absent definition or spec has none (the merger accepts only the referring
  // namespace for a reference without vendor). Failure: "unable to find include (extend)
  // definition: ...".
  Result<std::vector<v1::Definition>> GetIncludes(std::stop_token stop,
                                                  const v1::Definition* definition) const;
  Result<std::vector<v1::Definition>> GetExtends(std::stop_token stop,
                                                 const v1::Definition* definition) const;
  // Every dependency of the spec by its name, each through FindReferenced. Failure: "unable to
  // find dependency definition: ...".
  Result<std::map<std::string, DefinitionDependency>> GetDependencies(
      std::stop_token stop, const v1::Definition* definition) const;
  // Dependencies, then includes, then extends; the first error ends it.
  Result<ReferencedDefinitions> GetAllReferences(std::stop_token stop,
                                                 const v1::Definition* definition) const;

 private:
  Result<std::vector<v1::Definition>> Referenced(
      std::stop_token stop, const v1::Definition* definition,
      const record::List<record::Opt<v1::DefinitionReference>> v1::DefinitionSpec::*list,
      const char* what) const;
};

// Finds Definitions in the cluster through `Client` (the manager's client, which reads from the
// informer cache) by their spec name and spec version labels, in the vendor's namespace (every
// namespace when the reference has no vendor). `Client` is not owned and must outlive the lookuper.
class KubernetesLookup final : public DefinitionLookuper {
 public:
  explicit KubernetesLookup(kube::Client* client) : Client(client) {}

  Result<v1::Definition> FindByReference(std::stop_token stop,
                                         const v1::DefinitionReference& reference) const override;

  kube::Client* Client = nullptr;
};

// The definition with the highest spec version among definitions of one namespace and spec name.
// One definition is the answer whatever its version. Another namespace or name: "invalid comparison
// of different definitions: <best> vs <other>"; the highest version held twice: "too many matches
// found for definition <best>". Versions that do not parse strictly are passed over; when none
// parses: "invalid version "<version>" of definition <namespace>/<name>: <why>".
Result<v1::Definition> NewestDefinition(const std::vector<v1::Definition>& definitions);

// "<namespace>/<spec name>@<spec version>" of a found definition.
std::string Pretty(const v1::Definition& definition);

}  // namespace tessaly::lookup
