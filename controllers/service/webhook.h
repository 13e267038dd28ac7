// The validating admission webhook of Definitions on the manager's webhook server.
#pragma once

#include "apis/service/v1/definition.h"
#include "utils/error/error.h"

namespace tessaly::kube {
class Manager;
}  // namespace tessaly::kube

namespace tessaly::controllers::service {

// Registers the validating webhook of the kind of `definition` (from the manager's scheme) at its
// path (ValidatingWebhookPath: /validate-service-qel-vorn-v1-definition), answered by
// HandleDefinitionAdmission. A type the scheme does not know, or a path that is taken, is the
// error; nothing is registered then.
Error SetupWebhookWithManager(const ::tessaly::service::v1::Definition& definition,
                              kube::Manager& manager);

}  // namespace tessaly::controllers::service
