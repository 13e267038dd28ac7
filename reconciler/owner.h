// The controller owner reference: the one owner reference of an object that names the object that
// made it, so that the object goes with its owner and changes of it wake the owner's controller.
#pragma once

#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::reconciler {

// Makes `owner` the controller of `object`: an owner reference with the owner's API version and
// kind (from the registry), name and UID, controller and block-owner-deletion set; a reference to
// the same owner is replaced, other owners' references are kept. Fails, changing nothing, when the
// registry does not know the owner's type, when the owner has no UID (it was never stored), when
// the owner is namespaced in another namespace than the object, and when another owner is the
// object's controller already.
Error SetControllerReference(const kube::Object& owner, kube::Object& object,
                             const kube::Scheme& scheme);

}  // namespace tessaly::reconciler
