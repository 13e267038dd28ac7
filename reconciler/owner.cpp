/*
 * Makes one object the controller of another by editing only the in-memory owner references;
 * storing the object is left to the caller. All checks come before the first change, so an error
 * leaves the object as it was.
 */
#include "reconciler/owner.h"

#include <string>

namespace tessaly::reconciler {

Error SetControllerReference(const kube::Object& owner, kube::Object& object,
                             const kube::Scheme& scheme) {
  const meta::v1::ObjectMeta& owner_meta = owner.GetObjectMeta();
  meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  Result<kube::GroupVersionKind> gvk = scheme.KindFor(typeid(owner));
  if (!gvk) return gvk.error();
  // A reference without UID would name no object the garbage collector can find.
  if (owner_meta.uid.empty()) {
    return Errorf("owner %s %s/%s has no uid", gvk->kind, owner_meta.namespace_, owner_meta.name);
  }
  // An owner without a namespace passes this check and may own objects in any namespace.
  if (!owner_meta.namespace_.empty() && owner_meta.namespace_ != meta.namespace_) {
    return Errorf(
        "cross-namespace owner references are disallowed, owner's namespace %s, obj's "
        "namespace %s",
        owner_meta.namespace_, meta.namespace_);
  }
  meta::v1::OwnerReference ref{.api_version = gvk->ApiVersion(),
                               .kind = gvk->kind,
                               .name = owner_meta.name,
                               .uid = owner_meta.uid,
                               .controller = true,
                               .block_owner_deletion = true};
  // Compares the group but neither version nor UID, so "service.qel.vorn/v1" and another version
  // of that group match, and an owner recreated under the same name takes over its old reference.
  const auto same_owner = [&](const meta::v1::OwnerReference& r) {
    return r.kind == ref.kind && r.name == ref.name &&
           kube::GroupVersion::Parse(r.api_version).group == gvk->group;
  };
  for (const meta::v1::OwnerReference& r : meta.owner_references) {
    if (r.controller.value_or(false) && !same_owner(r)) {
      return Errorf("object %s/%s is already owned by another %s controller %s", meta.namespace_,
                    meta.name.empty() ? meta.generate_name : meta.name, r.kind, r.name);
    }
  }
  // Overwriting in place keeps the order of the list and avoids a second entry for the same owner.
  for (meta::v1::OwnerReference& r : meta.owner_references) {
    if (same_owner(r)) {
      r = std::move(ref);
      return {};
    }
  }
  meta.owner_references.push_back(std::move(ref));
  return {};
}

}  // namespace tessaly::reconciler
