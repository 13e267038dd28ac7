#include "kube/object/object.h"

namespace tessaly::kube {

std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

GroupVersion GroupVersion::Parse(std::string_view api_version) {
  const std::size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return {"", std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

std::string GroupVersionKind::String() const {
  return group + "/" + version + ", Kind=" + kind;
}

GroupVersionKind KindOf(const meta::v1::TypeMeta& type) {
  GroupVersion gv = GroupVersion::Parse(type.api_version);
  return {std::move(gv.group), std::move(gv.version), type.kind};
}

void SetKind(meta::v1::TypeMeta& type, const GroupVersionKind& gvk) {
  type.api_version = gvk.ApiVersion();
  type.kind = gvk.kind;
}

}  // namespace tessaly::kube
