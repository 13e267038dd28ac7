// The companion of a Provision pass: the one way every step and node task calls a hook, the record
// of the changed answers already warned about, and the choice of the event companion for a pass.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
// an answer changed since then is ignored, and logged as a warning once for each change: `hook`
// names the call within the Provision (the hook, with the node's name for a node hook), and a
// later pass that meets the same changed answer of the same call logs nothing again.
Error companionCall(provisionStepData& data, companion::HookResult result, bool acted_on = false,
                    std::string_view hook = {});

// The changed answers of hooks acted on that a reconciler warned about, by Provision (namespace,
// name and UID) and call, kept across its passes; safe to share between its workers. Bounded:
// past kLimit Provisions it starts over.
class ignoredOutcomes {
 public:
  // Whether the changed answer `outcome` of `hook` is new for the Provision (it is then kept).
  bool Changed(const v1::Provision& prv, std::string_view hook, const std::string& outcome);
  // The answer of `hook` is no longer a changed one: a later change is new again.
  void Settled(const v1::Provision& prv, std::string_view hook);
  // The Provision `ns`/`name` is gone: nothing kept of it.
  void Forget(const std::string& ns, const std::string& name);

 private:
  static constexpr std::size_t kLimit = 4096;
  struct provisionOutcomes {
    std::string uid;
    std::map<std::string, std::string, std::less<>> by_hook;
  };
  std::mutex mu_;
  std::map<std::string, provisionOutcomes> kept_;  // by namespace/name
};

// Whether the Provision's set-up ran to its end once (`initComplete` as the pass read it): every
// hook on the way up had succeeded and was acted on.
bool setUpCompleted(const provisionStepData& data);

// The event companion over the client, the type registry and the logger, which creates no
// Operation in dry run: what ProvisionReconciler::EventCompanion makes unless it is given another
// factory.
std::unique_ptr<companion::Provision> newEventCompanion(kube::Client* client,
                                                        const kube::Scheme* scheme, log::Logger log,
                                                        bool dry_run);

// Whether an operator of this version is served by the event companion.
bool usesEventCompanion(std::string_view operator_version);

}  // namespace tessaly::controllers::service
