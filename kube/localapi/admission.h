// Validating admission webhooks of the local API server: the ValidatingWebhookConfiguration kind
// (admissionregistration.k8s.io/v1) and the call of every webhook whose rules match a write, as a
// cluster makes it. Each matching webhook gets one AdmissionReview (admission.k8s.io/v1) by HTTPS
// POST to its clientConfig.url, the server certificate checked against its caBundle (the system's
// CAs without one), within timeoutSeconds (default 10, at most 30). A denial refuses the write with
// `admission webhook "<name>" denied the request: <reason>`; a webhook that cannot be called
// refuses it too unless its failurePolicy is Ignore.
#pragma once

#include <string>
#include <string_view>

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
};

// Asks every matching webhook of the configurations in `store` in turn; the first refusal is the
// answer (an API status error). No configuration, or none that matches: no error.
Error Admit(testing::Store& store, const AdmissionAttributes& attributes);

// An HTTP write as admission reads it: method POST, PUT, PATCH or DELETE on the object path, the
// body as sent in its media type.
struct WriteRequest {
  std::string_view method;
  const testing::ResourceType& type;
  std::string_view namespace_;
  std::string_view name;
  std::string_view subresource;
  std::string_view media_type;
  std::string_view body;
};

// The attributes of an HTTP write and Admit over them: the body as JSON (a patch is applied to the
// stored object to give the new one), the stored object read for updates and deletions. A request
// the store will refuse anyway (a missing object, a patch that does not apply) is left to the
// store: no error.
Error AdmitWrite(testing::Store& store, const WriteRequest& write);

}  // namespace tessaly::kube::localapi
