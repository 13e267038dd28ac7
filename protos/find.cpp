#include "protos/descriptors.h"

namespace tessaly::protos {

const proto::FileData* Find(std::string_view name) {
  for (const proto::FileData& file : Files()) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace tessaly::protos
