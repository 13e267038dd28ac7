// The admission hooks of Definition: the pluggable validator they hand the checking to, the two
// package-wide values that govern them (the validation switch and the installed validator), the
// path of the validating webhook, and the handler that turns one AdmissionReview into its answer.
//
// The installed validator and the switch are set before the webhook server starts (the validator
// while the program initialises, the switch by the run step) and only read afterwards; the server
// may call the handler from several threads at once, and every call decodes its own Definition, so
// a validator never sees an object that anything else holds.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "apis/service/v1/definition.h"
#include "kube/object/object.h"
#include "utils/error/error.h"

namespace tessaly::service::v1 {

// Checks definitions on their way into the API server; no error accepts. The definition given is
// the handler's own decoded copy, which the validator may change. Calls may come concurrently.
class DefinitionValidator {
 public:
  virtual ~DefinitionValidator() = default;
  virtual Error Create(Definition& definition) = 0;
  // `old` is the object as it was before the update (of any kind).
  virtual Error Update(Definition& definition, const kube::Object& old) = 0;
  virtual Error Delete(Definition& definition) = 0;
};

// The installed validator, or none. Owned by whoever installs it (for the life of the program).
inline DefinitionValidator* DefinitionValidatorInstance = nullptr;

// The validation switch: while false every request is allowed. Set before the webhook serves;
// tests switch it while a server runs, so it is read and written atomically.
inline std::atomic<bool> ValidationEnabled{false};

// "no validator registered"
inline const Error ErrNoValidatorRegistered = Error::New("no validator registered");

// "/validate-" + the group with each "." turned into "-" + "-" + version + "-" + the kind in lower
// case.
std::string ValidatingWebhookPath(const kube::GroupVersionKind& gvk);
// "/validate-service-qel-vorn-v1-definition"
std::string DefinitionWebhookPath();

// Answers one admission request for a Definition: the AdmissionReview JSON (admission.k8s.io/v1)
// in, the AdmissionReview JSON with the response out, the request's uid echoed. A create is judged
// by ValidateCreate on the decoded object, an update by ValidateUpdate on the decoded object with
// the decoded old object, a deletion by ValidateDelete on the decoded old object; other operations
// are allowed. Allowed: status code 200. A hook's error carrying an API status: that status. Any
// other error: denied with code 403 and the error's text as the reason. A review or object that
// does not decode: code 400 with the decoding error as the message, and the uid that the review's
// text shows before whatever did not decode. The HTTP answer that carries
// the returned document is always 200.
std::string HandleDefinitionAdmission(std::string_view review);

}  // namespace tessaly::service::v1
