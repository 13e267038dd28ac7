/*
 * Decides whether a Definition may be created, updated or deleted when the Kubernetes API server
 * asks through an admission webhook. HandleDefinitionAdmission decodes the review text, checks its
 * kind and version, and passes the request to Answer, which decodes the objects and calls the
 * matching Validate method. Those methods defer to a process-wide validator behind a process-wide
 * switch. The resulting error is turned into an allow or deny answer and encoded as a review
 * again. Bad input is also answered with a review, so the caller gets a denial it can read.
 */
#include "apis/service/v1/definition_webhook.h"

#include <cctype>
#include <string>
#include <vector>

#include "apis/record/json_impl.h"
#include "kube/client/client.h"

namespace tessaly::service::v1 {

// The switch is tested first, so with validation off everything passes, whether or not a validator
// is set. With validation on and no validator the call is refused rather than let through. The
// error wraps ErrNoValidatorRegistered, so callers can match it.
Error Definition::ValidateCreate() {
  if (!ValidationEnabled) return {};
  if (DefinitionValidatorInstance != nullptr) return DefinitionValidatorInstance->Create(*this);
  return Errorf("validation is enabled but %w", ErrNoValidatorRegistered);
}

// Called on the new state with the stored one as argument; the validator receives them in that
// same order.
Error Definition::ValidateUpdate(const kube::Object& old) {
  if (!ValidationEnabled) return {};
  if (DefinitionValidatorInstance != nullptr)
    return DefinitionValidatorInstance->Update(*this, old);
  return Errorf("validation is enabled but %w", ErrNoValidatorRegistered);
}

// Called on the object that is about to go, which HandleDefinitionAdmission takes from the
// request's old object.
Error Definition::ValidateDelete() {
  if (!ValidationEnabled) return {};
  if (DefinitionValidatorInstance != nullptr) return DefinitionValidatorInstance->Delete(*this);
  return Errorf("validation is enabled but %w", ErrNoValidatorRegistered);
}

// Dots in the group become dashes and the kind is lowercased, while the version is kept as it is.
// Group "apps.example", version "v1" and kind "Definition" give
// "/validate-apps-example-v1-definition". The webhook configuration in the cluster has to name the
// same path.
std::string ValidatingWebhookPath(const kube::GroupVersionKind& gvk) {
  std::string path = "/validate-";
  for (char c : gvk.group) path += c == '.' ? '-' : c;
  path += '-';
  path += gvk.version;
  path += '-';
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char c : gvk.kind) path += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

std::string DefinitionWebhookPath() {
  return ValidatingWebhookPath({std::string(kGroup), std::string(kVersion), "Definition"});
}

namespace {

// ---- the AdmissionReview documents (admission.k8s.io), as far as the handler reads and writes
// them

struct AdmissionRequest {
  std::string uid;
  std::string operation;  // CREATE, UPDATE, DELETE, CONNECT
  // Both objects stay raw here, so a review decodes even if its object is no valid Definition.
  // Answer can then name that failure under the request's uid.
  RawJson object;
  RawJson old_object;
};

struct ReviewIn : meta::v1::TypeMeta {
  Opt<AdmissionRequest> request;
};

struct StatusCause {
  std::string reason;
  std::string message;
  std::string field;
};

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  std::int32_t retry_after_seconds = 0;
};

// A meta/v1 Status; its list metadata is always written, as {}.
struct Status : meta::v1::ListMeta {
  std::string status;
  std::string message;
  std::string reason;
  Opt<StatusDetails> details;
  std::int32_t code = 0;
};

struct AdmissionResponse {
  std::string uid;
  // Starts as a denial. Judged sets it to true when there is no error, and no other path here
  // does.
  bool allowed = false;
  Opt<Status> status;
};

struct ReviewOut : meta::v1::TypeMeta {
  Opt<AdmissionResponse> response;
};

}  // namespace
}  // namespace tessaly::service::v1

namespace tessaly::record {

// The alias T lets each field list below write &T::member whatever the type. These specializations
// have to come before the first Marshal or Unmarshal of the types, which is why the service
// namespace is closed and opened again around them.
#define TESSALY_REVIEW_RECORD(Type, ...)                     \
  template <>                                                \
  struct Reflect<service::v1::Type> {                        \
    using T = service::v1::Type;                             \
    static constexpr std::string_view kName = #Type;         \
    static constexpr auto kFields = std::tuple{__VA_ARGS__}; \
  }

TESSALY_REVIEW_RECORD(AdmissionRequest, Field{&T::uid, {"UID", "uid"}},
                      Field{&T::operation, {"Operation", "operation"}},
                      Field{&T::object, {"Object", "object"}},
                      Field{&T::old_object, {"OldObject", "oldObject"}});
TESSALY_REVIEW_RECORD(ReviewIn, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                      Field{&T::request, {"Request", "request"}});
TESSALY_REVIEW_RECORD(StatusCause, Field{&T::reason, {"Type", "reason"}},
                      Field{&T::message, {"Message", "message"}},
                      Field{&T::field, {"Field", "field"}});
TESSALY_REVIEW_RECORD(StatusDetails, Field{&T::name, {"Name", "name"}},
                      Field{&T::group, {"Group", "group"}}, Field{&T::kind, {"Kind", "kind"}},
                      Field{&T::uid, {"UID", "uid"}}, Field{&T::causes, {"Causes", "causes"}},
                      Field{&T::retry_after_seconds, {"RetryAfterSeconds", "retryAfterSeconds"}});
TESSALY_REVIEW_RECORD(Status, Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata"}},
                      Field{&T::status, {"Status", "status"}},
                      Field{&T::message, {"Message", "message"}},
                      Field{&T::reason, {"Reason", "reason"}},
                      Field{&T::details, {"Details", "details"}},
                      Field{&T::code, {"Code", "code"}});
// uid and allowed are written even when empty or false, so a denial says "allowed":false outright
// instead of lacking the key.
TESSALY_REVIEW_RECORD(AdmissionResponse, Field{&T::uid, {"UID", "uid", 0, JsonWhen::kAlways}},
                      Field{&T::allowed, {"Allowed", "allowed", 0, JsonWhen::kAlways}},
                      Field{&T::status, {"Status", "status"}});
TESSALY_REVIEW_RECORD(ReviewOut, Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                      Field{&T::response, {"Response", "response"}});

#undef TESSALY_REVIEW_RECORD

}  // namespace tessaly::record

namespace tessaly::service::v1 {

namespace {

constexpr std::string_view kAdmissionGroup = "admission.k8s.io";

Status CodeStatus(std::int32_t code) {
  Status status;
  status.code = code;
  return status;
}

Status FromApiStatus(const kube::ApiStatus& api) {
  Status status = CodeStatus(api.code);
  status.status = "Failure";
  status.message = api.message;
  status.reason = api.reason;
  const kube::StatusDetails& d = api.details;
  // Details are created only if at least one part is set; otherwise they stay absent rather than
  // becoming an empty record.
  if (!d.name.empty() || !d.group.empty() || !d.kind.empty() || !d.uid.empty() ||
      !d.causes.empty() || d.retry_after_seconds != 0) {
    StatusDetails& details = status.details.emplace();
    details.name = d.name;
    details.group = d.group;
    details.kind = d.kind;
    details.uid = d.uid;
    details.retry_after_seconds = d.retry_after_seconds;
    for (const kube::StatusCause& c : d.causes) {
      // The cause's type goes out under the JSON key "reason", as the field list of StatusCause
      // shows.
      details.causes.push_back({.reason = c.type, .message = c.message, .field = c.field});
    }
  }
  return status;
}

// The answer to a hook's result.
AdmissionResponse Judged(const Error& err) {
  AdmissionResponse response;
  if (!err) {
    response.allowed = true;
    response.status = CodeStatus(200);
  } else if (const kube::ApiStatus* api = kube::StatusOf(err)) {
    // An error that carries an API status keeps its own code, reason and causes, so a validator
    // that reports 422 with field causes is answered with exactly those and not with a plain 403.
    response.status = FromApiStatus(*api);
  } else {
    Status status = CodeStatus(403);
    // For an ordinary error the text goes into reason, whereas BadRequest puts it into message.
    // Clients see the two in different places.
    status.reason = err.Message();
    response.status = std::move(status);
  }
  return response;
}

AdmissionResponse BadRequest(const Error& err) {
  AdmissionResponse response;
  Status status = CodeStatus(400);
  status.message = err.Message();
  response.status = std::move(status);
  return response;
}

// The Definition of a request's object: decoded anew for every request, so the hook works on a
// copy nobody else holds.
Result<Definition> DecodeDefinition(const RawJson& raw) {
  // Catches a request that lacks the object its operation needs, such as an UPDATE without
  // oldObject, and gives it a clear message instead of a JSON syntax error.
  if (raw.empty()) return Fail(Error::New("there is no content to decode"));
  Definition definition;
  if (Error err = record::json::Unmarshal(raw.view(), definition)) return Fail(std::move(err));
  return definition;
}

// Each operation reads only the objects it needs: CREATE the new one, UPDATE both, DELETE the old
// one, because the API server sends the object being deleted as oldObject. An object that does not
// decode gives 400 and the validator is not called.
AdmissionResponse Answer(const AdmissionRequest& request) {
  if (request.operation == "CREATE") {
    auto definition = DecodeDefinition(request.object);
    if (!definition) return BadRequest(definition.error());
    return Judged(definition->ValidateCreate());
  }
  if (request.operation == "UPDATE") {
    auto definition = DecodeDefinition(request.object);
    if (!definition) return BadRequest(definition.error());
    // The new object is decoded first, so if both are bad the answer reports the new one.
    auto old = DecodeDefinition(request.old_object);
    if (!old) return BadRequest(old.error());
    return Judged(definition->ValidateUpdate(*old));
  }
  if (request.operation == "DELETE") {
    auto old = DecodeDefinition(request.old_object);
    if (!old) return BadRequest(old.error());
    return Judged(old->ValidateDelete());
  }
  // Any other operation, such as CONNECT, has no hook and is allowed with code 200.
  return Judged(Error());
}

// The request's uid as the text of a review shows it, read up to the uid alone (so a value after
// it that is too deep or no JSON does not hide it); empty when it shows none.
std::string UidOf(std::string_view review) {
  using Token = record::json::Reader::Token;
  record::json::Reader r(review);
  std::string_view key;
  if (r.Peek() != Token::kObject || !r.BeginObject()) return {};
  // In {"kind":"K","request":{"uid":"7","object":...}} the loop skips kind, enters request and
  // returns "7" before it looks at object. If the broken value stands ahead of the uid, skipping
  // it fails and the result is empty.
  while (r.NextKey(key)) {
    if (key != "request") {
      if (!r.SkipTrusted()) return {};
      continue;
    }
    if (r.Peek() != Token::kObject || !r.BeginObject()) return {};
    while (r.NextKey(key)) {
      std::string uid;
      // A uid that is not a string counts as none.
      if (key == "uid") return r.Peek() == Token::kString && r.ReadString(uid) ? uid : "";
      if (!r.SkipTrusted()) return {};
    }
    return {};
  }
  return {};
}

}  // namespace

std::string HandleDefinitionAdmission(std::string_view review) {
  ReviewIn in;
  ReviewOut out;
  // Kind and version are set up front, so each early denial is already a complete v1 review. Only
  // a request that passes all checks switches the answer to its own version.
  out.kind = "AdmissionReview";
  out.api_version = std::string(kAdmissionGroup) + "/v1";
  // The error is kept instead of returned, because the reply still has to be built and given a
  // uid. The version parsed on the next line matters only if decoding succeeded.
  const Error err = record::json::Unmarshal(review, in);
  const kube::GroupVersion gv = kube::GroupVersion::Parse(in.api_version);
  if (err) {
    out.response = BadRequest(err);
  } else if (in.kind != "AdmissionReview" || gv.group != kAdmissionGroup ||
             (gv.version != "v1" && gv.version != "v1beta1")) {
    out.response = BadRequest(
        Errorf("unsupported admission review kind %s of version %s", in.kind, in.api_version));
  } else if (!in.request.has_value()) {
    out.response = BadRequest(Error::New("admission review has no request"));
  } else {
    out.api_version = in.api_version;  // answered in the version asked
    out.response = Answer(*in.request);
  }
  // The uid is filled in last, since every branch above assigns a whole new response and would
  // wipe it. A review that decodes but has no request keeps an empty uid.
  if (err) {
    // A review that does not decode still gets its uid back when the text shows one, so that the
    // API server can match the denial to its request.
    out.response->uid = UidOf(review);
  } else if (in.request.has_value()) {
    out.response->uid = in.request->uid;
  }
  auto text = record::json::Marshal(out);
  // Only texts and numbers of our own go out, which always encode.
  return text ? *std::move(text) : std::string();
}

}  // namespace tessaly::service::v1
