// The documents a client reads to learn what the server serves: the version, the discovery
// documents of the core group and of the named groups, and a minimal OpenAPI v3 description.
// Each takes the kinds the store serves at the moment of the request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/apistore/store.h"

namespace tessaly::kube::localapi {

// /version
std::string VersionDocument();
// /api: the APIVersions document, with the address clients reach the server at.
std::string CoreVersions(std::string_view host, int port);
// /apis: the APIGroupList of every named group served.
std::string GroupListDocument(const std::vector<testing::ResourceType>& served);
// /apis/GROUP: the APIGroup; nullopt when the group is not served.
std::optional<std::string> GroupDocument(const std::vector<testing::ResourceType>& served,
                                         std::string_view group);
// The names a kind from a CustomResourceDefinition is known by beside its plural and kind.
struct KindNames {
  std::string singular;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
};
using DefinedNames = std::map<GroupVersionKind, KindNames>;
// The names of the served kinds of one group version.
DefinedNames NamesOf(const testing::Store& store, const std::vector<testing::ResourceType>& served,
                     const GroupVersion& gv);
// /api/v1, /apis/GROUP/VERSION: the APIResourceList (with the status subresources); the kinds of
// definitions with the singular, short names and categories the definitions give.
std::string ResourceListDocument(const std::vector<testing::ResourceType>& served,
                                 const GroupVersion& gv, const DefinedNames& names = {});
// The schemas of the kinds from CustomResourceDefinitions (their openAPIV3Schema as JSON text),
// by kind; a kind without one is described as an object of any members.
using KindSchemas = std::map<GroupVersionKind, std::string>;
KindSchemas SchemasOf(const testing::Store& store,
                      const std::vector<testing::ResourceType>& served);
// /openapi/v3: the path of every group version's document, with a hash of the document that
// changes whenever the document does (so clients fetch it again).
std::string OpenApiRoot(const std::vector<testing::ResourceType>& served,
                        const KindSchemas& schemas);
// /openapi/v3/api/v1, /openapi/v3/apis/GROUP/VERSION: the OpenAPI 3 document of a group version:
// under components/schemas each kind's schema (marked with x-kubernetes-group-version-kind;
// metadata refers to ObjectMeta) and its list's, with the meta types they refer to; under paths
// the operations on each kind's collection, objects and status, each naming its kind, the writes
// with the fieldValidation parameter. nullopt when the group version is not served.
std::optional<std::string> OpenApiGroupVersion(const std::vector<testing::ResourceType>& served,
                                               const GroupVersion& gv, const KindSchemas& schemas);

}  // namespace tessaly::kube::localapi
