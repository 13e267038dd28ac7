// How an object is named in logs and errors.
#pragma once

#include <string>

#include "kube/object/object.h"

namespace tessaly::object {

struct ObjectIds {
  std::string namespace_;
  std::string name;  // the name, or the generate-name followed by "..." while it has none
  std::string uid;
  std::string kind;  // the kind of the type metadata; empty when the object carries none
};

// The namespace, name, UID and kind of an object. Never fails.
ObjectIds Identifiers(const kube::Object& object);

}  // namespace tessaly::object
