// The common status of the service kinds as code that holds a kube::Object finds it. A kind that
// carries the common phase and reason implements CommonStatusHolder besides kube::Object; the
// others (core kinds, Environment, the legacy Operation) do not.
#pragma once

#include "apis/service/v1/common.h"
#include "kube/object/object.h"

namespace tessaly::service::v1 {

class CommonStatusHolder {
 public:
  virtual ~CommonStatusHolder() = default;
  // The phase and reason of the object's status: the object is first given an empty status when it
  // has none, so the pair can always be written.
  virtual v1::CommonStatus* CommonStatus() = 0;
};

// The common status of `object`; nullptr for kinds without it.
inline CommonStatus* CommonStatusOf(kube::Object& object) {
  auto* holder = dynamic_cast<CommonStatusHolder*>(&object);
  return holder != nullptr ? holder->CommonStatus() : nullptr;
}

}  // namespace tessaly::service::v1
