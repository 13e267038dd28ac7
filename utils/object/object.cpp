/*
 * Collects the fields that identify an object in messages, writing a name not yet generated as its
 * prefix plus "...", so "cm-" becomes "cm-...".
 */
#include "utils/object/object.h"

#include "utils/error/error.h"

namespace tessaly::object {

ObjectIds Identifiers(const kube::Object& object) {
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  ObjectIds ids;
  ids.namespace_ = meta.namespace_;
  ids.name = meta.name.empty() ? Sprintf("%s...", meta.generate_name) : meta.name;
  ids.uid = meta.uid;
  ids.kind = object.GetTypeMeta().kind;
  return ids;
}

}  // namespace tessaly::object
