// The companion of a Provision pass: the one way every step and node task calls a hook, and the
// choice of the event companion for a pass.
#pragma once

#include <memory>
#include <string_view>

#include "base/log/log.h"
#include "companion/companion.h"
#include "controllers/service/provision_internal.h"
#include "kube/client/client.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

// One companion hook call: a hook error ends the caller unwrapped; the outcome (also an absent
// one) joins `ops` before it is examined; the error of handleCompanionOperationStatus ends the
// caller. With `acted_on` (an earlier pass went on from this hook's success) the outcome is final:
// an answer changed since then is logged as a warning and ignored.
Error companionCall(provisionStepData& data, companion::HookResult result, bool acted_on = false);

// Whether the Provision's set-up ran to its end once (`initComplete` as the pass read it): every
// hook on the way up had succeeded and was acted on.
bool setUpCompleted(const provisionStepData& data);

// The event companion over the client, the type registry and the logger: what
// ProvisionReconciler::EventCompanion makes unless it is given another factory.
std::unique_ptr<companion::Provision> newEventCompanion(kube::Client* client,
                                                        const kube::Scheme* scheme,
                                                        log::Logger log);

// Whether an operator of this version is served by the event companion.
bool usesEventCompanion(std::string_view operator_version);

}  // namespace tessaly::controllers::service
