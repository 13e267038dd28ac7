/*
 * Finds an embedded file by scanning Files() for an exact name, and registers one by handing the
 * found entry to the registry, whose error is passed on.
 */
#include "protos/descriptors.h"

namespace tessaly::protos {

const proto::FileData* Find(std::string_view name) {
  for (const proto::FileData& file : Files()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

Error Register(proto::Registry& registry, std::string_view name) {
  const proto::FileData* data = Find(name);
  if (data == nullptr) return Errorf("unable to register %s: the file is not built in", name);
  return registry.Register(*data);
}

}  // namespace tessaly::protos
