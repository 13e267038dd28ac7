// Validating admission webhooks of the local API server: the ValidatingWebhookConfiguration kind
// (admissionregistration.k8s.io/v1) and the call of every webhook whose rules match a write, as a
// cluster makes it. Each matching webhook gets one AdmissionReview (admission.k8s.io/v1) by HTTPS
// POST to its clientConfig.url, the server certificate checked against its caBundle (the system's
// CAs without one), within timeoutSeconds (default 10, at most 30). A denial refuses the write with
// `admission webhook "<name>" denied the request: <reason>`; a webhook that cannot be called
// refuses it too unless its failurePolicy is Ignore. A create, update or patch is judged after the
// store's own checks, on the object as it would be stored (pruned, defaulted, with the server's
// metadata); a deletion on the stored object. A dry run is judged too (dryRun: true).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/apistore/store.h"
#include "utils/error/error.h"

namespace tessaly::kube::localapi {

// The kind that registers validating webhooks; cluster-scoped. The localapi program serves it
// beside DefaultKinds; a store that does not serve it calls no webhook.
testing::ResourceType ValidatingWebhookConfigurationType();

// One write as the webhooks see it.
struct AdmissionAttributes {
  std::string operation;  // CREATE, UPDATE or DELETE
  testing::ResourceType type;
  std::string namespace_;
  std::string name;
  std::string subresource;  // "status" or empty
  std::string object;       // the new object's JSON (CREATE, UPDATE)
  std::string old_object;   // the stored object's JSON (UPDATE, DELETE)
  bool dry_run = false;     // nothing will be stored
};

// Asks every matching webhook of the configurations in `store` in turn; the first refusal is the
// answer (an API status error). No configuration, or none that matches: no error.
Error Admit(testing::Store& store, const AdmissionAttributes& attributes);

// The check of a create, update or patch, for the store's WriteOptions::admit: the object as the
// store would keep it (pruned, checked, server-set metadata) goes to the matching webhooks, after
// every check of the store's own. Empty when no configuration is stored.
std::function<Error(const testing::PendingWrite&)> AdmissionCheck(testing::Store& store,
                                                                  bool dry_run);

// The check of a deletion, before the store deletes: the stored object as the old one. A missing
// object is left to the store: no error.
Error AdmitDelete(testing::Store& store, const testing::ResourceType& type,
                  std::string_view namespace_, std::string_view name, bool dry_run);

// The dryRun values of a write (every dryRun parameter of the query, or the dryRun list of a
// deletion's body): whether it is a dry run. Each must be "All"; any other is refused as servers
// refuse it, by the options kind of the method (POST: CreateOptions, PUT: UpdateOptions, PATCH:
// PatchOptions, DELETE: DeleteOptions): `CreateOptions.meta.k8s.io "" is invalid: dryRun:
// Unsupported value: []string{"x"}: supported values: "All"`.
Result<bool> ParseDryRun(std::string_view method, const std::vector<std::string>& values);

}  // namespace tessaly::kube::localapi
