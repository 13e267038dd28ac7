/*
 * Builds the errors the marshalling templates return when the buffer is too small, with or without
 * a known needed size, or when the bytes written differ from the size computed beforehand.
 */
#include "apis/proto/proto.h"

namespace tessaly::proto::detail {

Error TooSmall(std::string_view record, std::size_t have, std::size_t need) {
  return Errorf("proto: buffer of %d bytes too small for %s: %d bytes needed", have, record, need);
}

Error TooSmallUnknown(std::string_view record, std::size_t have) {
  return Errorf("proto: buffer of %d bytes too small for %s", have, record);
}

Error SizeMismatch(std::string_view record, std::size_t sized, std::size_t written) {
  return Errorf("proto: %s changed while it was encoded: %d bytes sized, %d written", record, sized,
                written);
}

}  // namespace tessaly::proto::detail
