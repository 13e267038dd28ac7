/*
 * Converts between API version strings and their group, version and kind, and builds the error for
 * copies between different C++ types. KindOf splits the api_version of type metadata, and SetKind
 * joins it again.
 */
#include "kube/object/object.h"

#include <cxxabi.h>

#include <cstdlib>

#include "utils/error/format.h"

namespace tessaly::kube {

std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

GroupVersion GroupVersion::Parse(std::string_view api_version) {
  // Only the first slash splits: "apps/v1" gives "apps" and "v1", while "a/b/c" gives "a" and
  // "b/c".
  const std::size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

// The slash stays for the core group, as in "/v1, Kind=Pod".
std::string GroupVersionKind::String() const { return group + "/" + version + ", Kind=" + kind; }

GroupVersionKind KindOf(const meta::v1::TypeMeta& type) {
  GroupVersion gv = GroupVersion::Parse(type.api_version);
  return {std::move(gv.group), std::move(gv.version), type.kind};
}

namespace {

// The readable name of a C++ type.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type.name();
  // The demangler allocates the name with malloc, and free accepts the null of a failed call.
  std::free(name);
  return out;
}

}  // namespace

Error CopyMismatch(const std::type_info& from, const std::type_info& to) {
  return Errorf("unable to copy %s into %s: %w", TypeName(from), TypeName(to),
                ErrObjectTypeMismatch);
}

void SetKind(meta::v1::TypeMeta& type, const GroupVersionKind& gvk) {
  type.api_version = gvk.ApiVersion();
  type.kind = gvk.kind;
}

}  // namespace tessaly::kube
