/*
 * Finds the kind registered for the definition's type, derives the webhook path from it and
 * registers a handler there; only the type of `definition` counts, its fields are not read.
 */
#include "controllers/service/webhook.h"

#include <string_view>
#include <typeinfo>

#include "apis/service/v1/definition_webhook.h"
#include "kube/manager/manager.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

Error SetupWebhookWithManager(const v1::Definition& definition, kube::Manager& manager) {
  Result<kube::GroupVersionKind> kind = manager.GetScheme().KindFor(typeid(definition));
  if (!kind) return kind.error();
  return manager.GetWebhookServer().Register(
      v1::ValidatingWebhookPath(*kind),
      [](std::string_view review) { return v1::HandleDefinitionAdmission(review); });
}

}  // namespace tessaly::controllers::service
