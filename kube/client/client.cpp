/*
 * Builds API errors and tells them apart, works out object kinds with a scheme, and reads or edits
 * JSON documents as text. Errors made through NewApiError carry an ApiStatus, while the two
 * no-match errors carry a NoMatch; the predicates look at that payload and not at the message, so
 * wording can change without breaking callers. Kind lookup trusts the type written in the object
 * first and falls back to its C++ type. The document functions walk the top-level members with a
 * reader and copy or skip values undecoded, so they also work on objects whose full decoding
 * fails.
 */
#include "kube/client/client.h"

#include <algorithm>
#include <array>
#include <utility>

#include "apis/record/json_io.h"

namespace tessaly::kube {

namespace {

// A name in double quotes, with the escapes that keep a message on one line.
std::string Quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would pass the `< 0x20` test. As it is they are copied unchanged, which leaves UTF-8 text
    // readable.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      // High half first: 0x1b gives index 1 and then 11, so the output is \x1b.
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

ApiStatus Status(std::int32_t code, std::string_view reason, std::string message) {
  ApiStatus s;
  s.code = code;
  s.reason = std::string(reason);
  s.message = std::move(message);
  return s;
}

// `details.kind` receives the resource name here, whereas NewInvalid stores a real kind in the
// same field.
ApiStatus ResourceStatus(std::int32_t code, std::string_view reason, std::string message,
                         const GroupResource& resource, std::string_view name) {
  ApiStatus s = Status(code, reason, std::move(message));
  s.details.group = resource.group;
  s.details.kind = resource.resource;
  s.details.name = std::string(name);
  return s;
}

// An error that carries no ApiStatus matches no reason at all.
bool HasReason(const Error& err, std::string_view reason) noexcept {
  const ApiStatus* s = StatusOf(err);
  return s != nullptr && s->reason == reason;
}

}  // namespace

// An object without a namespace prints as its bare name, with no leading slash.
std::string ObjectKey::String() const {
  return namespace_.empty() ? name : namespace_ + "/" + name;
}

ObjectKey KeyOf(const Object& object) {
  const meta::v1::ObjectMeta& m = object.GetObjectMeta();
  return {m.namespace_, m.name};
}

// Group "apps" and resource "deployments" give "deployments.apps"; the core group is empty, so
// "pods" stays "pods".
std::string GroupResource::String() const {
  return group.empty() ? resource : resource + "." + group;
}

std::string GroupKind::String() const { return group.empty() ? kind : kind + "." + group; }

Error NewApiError(ApiStatus status) {
  // Copied before the status is moved into the payload, because both the error text and the stored
  // status need the message.
  std::string message = status.message;
  return Error::WithPayload(std::move(message), std::move(status));
}

Error NewNotFound(const GroupResource& resource, std::string_view name) {
  return NewApiError(ResourceStatus(
      404, kReasonNotFound, resource.String() + " " + Quoted(name) + " not found", resource, name));
}

Error NewAlreadyExists(const GroupResource& resource, std::string_view name) {
  return NewApiError(ResourceStatus(409, kReasonAlreadyExists,
                                    resource.String() + " " + Quoted(name) + " already exists",
                                    resource, name));
}

Error NewConflict(const GroupResource& resource, std::string_view name, std::string_view message) {
  // Shares code 409 with NewAlreadyExists, so only the reason separates the two.
  return NewApiError(ResourceStatus(409, kReasonConflict,
                                    "Operation cannot be fulfilled on " + resource.String() + " " +
                                        Quoted(name) + ": " + std::string(message),
                                    resource, name));
}

Error NewInvalid(const GroupKind& kind, std::string_view name, std::vector<StatusCause> causes) {
  std::string list;
  for (const StatusCause& c : causes) {
    // The separator depends on text already being in the list, so the first cause gets no leading
    // comma.
    if (!list.empty()) list += ", ";
    if (!c.field.empty()) list += c.field + ": ";
    list += c.message;
  }
  // Two causes read "[a: x, b: y]", a single one reads "a: x" without brackets, and with no causes
  // the message ends right after "is invalid: ".
  if (causes.size() > 1) list = "[" + list + "]";
  ApiStatus s =
      Status(422, kReasonInvalid, kind.String() + " " + Quoted(name) + " is invalid: " + list);
  s.details.group = kind.group;
  s.details.kind = kind.kind;
  s.details.name = std::string(name);
  // Moved last, since the loop above still reads the causes to build the message.
  s.details.causes = std::move(causes);
  return NewApiError(std::move(s));
}

// The field is stored apart from the message, and NewInvalid joins them again. Field
// "metadata.name", value "A_b" and detail "bad" end up as: metadata.name: Invalid value: "A_b":
// bad.
StatusCause InvalidValue(std::string_view field, std::string_view value, std::string_view detail) {
  return {"FieldValueInvalid", "Invalid value: " + Quoted(value) + ": " + std::string(detail),
          std::string(field)};
}

Error NewMethodNotSupported(const GroupResource& resource, std::string_view action) {
  ApiStatus s = Status(
      405, kReasonMethodNotAllowed,
      std::string(action) + " is not supported on resources of kind " + Quoted(resource.String()));
  s.details.group = resource.group;
  s.details.kind = resource.resource;
  return NewApiError(std::move(s));
}

Error NewBadRequest(std::string_view message) {
  return NewApiError(Status(400, kReasonBadRequest, std::string(message)));
}

Error NewInternal(std::string_view message) {
  ApiStatus s =
      Status(500, kReasonInternalError, "Internal error occurred: " + std::string(message));
  // The cause keeps the caller's message without the "Internal error occurred" prefix, so it can
  // be read back unaltered.
  s.details.causes.push_back({"", std::string(message), ""});
  return NewApiError(std::move(s));
}

Error NewTooManyRequests(std::string_view message, std::int32_t retry_after_seconds) {
  ApiStatus s = Status(429, kReasonTooManyRequests, std::string(message));
  s.details.retry_after_seconds = retry_after_seconds;
  return NewApiError(std::move(s));
}

Error NewGone(std::string_view message) {
  return NewApiError(Status(410, kReasonGone, std::string(message)));
}

Error NewResourceExpired(std::string_view message) {
  // Same code 410 as NewGone but another reason; IsGone accepts both.
  return NewApiError(Status(410, kReasonExpired, std::string(message)));
}

const ApiStatus* StatusOf(const Error& err) noexcept { return As<ApiStatus>(err); }

// The view points into the status found in the error, so it must not be used after that status is
// gone. Without a status the result is empty.
std::string_view ReasonOf(const Error& err) noexcept {
  const ApiStatus* s = StatusOf(err);
  return s == nullptr ? std::string_view() : std::string_view(s->reason);
}

bool IsNotFound(const Error& err) noexcept { return HasReason(err, kReasonNotFound); }
bool IsAlreadyExists(const Error& err) noexcept { return HasReason(err, kReasonAlreadyExists); }
bool IsConflict(const Error& err) noexcept { return HasReason(err, kReasonConflict); }
bool IsInvalid(const Error& err) noexcept { return HasReason(err, kReasonInvalid); }
bool IsMethodNotSupported(const Error& err) noexcept {
  return HasReason(err, kReasonMethodNotAllowed);
}
bool IsBadRequest(const Error& err) noexcept { return HasReason(err, kReasonBadRequest); }
bool IsInternalError(const Error& err) noexcept { return HasReason(err, kReasonInternalError); }
bool IsTooManyRequests(const Error& err) noexcept { return HasReason(err, kReasonTooManyRequests); }
bool IsGone(const Error& err) noexcept {
  return HasReason(err, kReasonGone) || HasReason(err, kReasonExpired);
}

Error NewNoKindMatch(const GroupVersionKind& gvk) {
  // The payload is a NoMatch and not an ApiStatus, so IsNotFound is false for this error and
  // IsNoMatch is the test to use. The resource stays empty here; NewNoResourceMatch leaves the
  // kind empty instead.
  NoMatch m{gvk.group, gvk.version, gvk.kind, ""};
  return Error::WithPayload(
      "no matches for kind " + Quoted(gvk.kind) + " in version " + Quoted(gvk.ApiVersion()),
      std::move(m));
}

Error NewNoResourceMatch(const GroupVersion& gv, std::string_view resource) {
  NoMatch m{gv.group, gv.version, "", std::string(resource)};
  return Error::WithPayload("no matches for " + gv.String() + ", Resource=" + std::string(resource),
                            std::move(m));
}

bool IsNoMatch(const Error& err) noexcept { return As<NoMatch>(err) != nullptr; }

Result<GroupVersionKind> ResolveKind(const Scheme& scheme, const Object& object) {
  const meta::v1::TypeMeta& t = object.GetTypeMeta();
  // Both parts must be set. An object with only a kind or only an API version is treated as
  // untyped and looked up by its C++ type.
  if (!t.kind.empty() && !t.api_version.empty()) return KindOf(t);
  return scheme.KindFor(typeid(object));
}

Result<GroupVersionKind> ResolveItemKind(const Scheme& scheme, const List& list) {
  const meta::v1::TypeMeta& t = list.GetTypeMeta();
  if (!t.kind.empty() && !t.api_version.empty()) {
    GroupVersionKind gvk = KindOf(t);
    // A registered list kind takes its item kind from the scheme, which wins over guessing from
    // the name.
    if (const TypeEntry* e = scheme.Lookup(gvk)) return e->kind;
    constexpr std::string_view kSuffix = "List";
    // For unregistered kinds the name decides: "PodList" has 7 characters, loses 4 and becomes
    // "Pod". The strict size test keeps a kind named just "List" from becoming empty, and a kind
    // without the suffix is returned as it is.
    if (gvk.kind.size() > kSuffix.size() && gvk.kind.ends_with(kSuffix)) {
      gvk.kind.resize(gvk.kind.size() - kSuffix.size());
    }
    return gvk;
  }
  // An untyped list has to be registered: there is no name to cut down, so a failed lookup is
  // returned as an error.
  Result<GroupVersionKind> list_kind = scheme.KindFor(typeid(list));
  if (!list_kind) return Fail(list_kind.error());
  const TypeEntry* e = scheme.Lookup(*list_kind);
  if (e == nullptr) return Fail(NewNoKindMatch(*list_kind));
  return e->kind;
}

namespace {
// The position of a name is the numeric value of its EventType, and both functions below cast on
// that basis. Reordering either side alone would silently swap event types.
constexpr std::array<std::string_view, 5> kEventNames = {"ADDED", "MODIFIED", "DELETED", "BOOKMARK",
                                                         "ERROR"};
}  // namespace

std::string_view EventTypeName(EventType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  // A value outside the table yields "UNKNOWN", which ParseEventType does not accept back.
  return i < kEventNames.size() ? kEventNames[i] : std::string_view("UNKNOWN");
}

std::optional<EventType> ParseEventType(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    if (kEventNames[i] == name) return static_cast<EventType>(i);
  }
  return std::nullopt;
}

// Best effort: broken or unexpected text raises no error, and the key holds whatever was read up
// to that point. `resource_version` may be null, in which case that member is skipped.
ObjectKey DocumentKey(std::string_view text, std::string* resource_version) {
  ObjectKey key;
  // Only the metadata is read; everything else is passed over without being decoded.
  record::json::Reader r(text, kEnvelopeDepth);
  std::string_view member;
  if (r.Peek() == record::json::Reader::Token::kObject && r.BeginObject()) {
    while (r.NextKey(member)) {
      // A "metadata" member that is not an object is skipped like any other, and the search goes
      // on.
      if (member != "metadata" || r.Peek() != record::json::Reader::Token::kObject) {
        if (!r.Skip()) break;
        continue;
      }
      if (!r.BeginObject()) break;
      std::string_view meta_key;
      while (r.NextKey(meta_key)) {
        std::string* into = meta_key == "namespace"         ? &key.namespace_
                            : meta_key == "name"            ? &key.name
                            : meta_key == "resourceVersion" ? resource_version
                                                            : nullptr;
        // A null target means the member is not wanted. A wanted member of another type, such as a
        // numeric name, is skipped too and leaves its field as it was.
        if (into != nullptr && r.Peek() == record::json::Reader::Token::kString) {
          r.ReadString(*into);
        } else {
          r.Skip();
        }
        // The results of the two reads above are not checked, so this is where a failed read ends
        // the loop.
        if (r.Failed()) break;
      }
      // Stops after the first metadata object, so damage later in the document does not affect the
      // key.
      break;
    }
  }
  return key;
}

UndecodableDocument DescribeUndecodable(std::string_view kind, std::string_view text,
                                        const Error& cause) {
  UndecodableDocument out;
  // Must come before the error is formatted, because the message names the key found here.
  out.object.key = DocumentKey(text, &out.resource_version);
  out.object.error = Errorf("unable to decode %s %s: %w", kind, out.object.key.String(), cause);
  // Makes an owned copy, so the stored document does not depend on the caller's buffer.
  out.object.document = std::make_shared<const std::string>(text);
  return out;
}

namespace {

// Calls `each(key, value text)` for the members of the JSON object `document`, in order; false
// when it is no JSON object.
template <typename Each>
bool ForEachMember(std::string_view document, Each&& each) {
  record::json::Reader r(document, kEnvelopeDepth);
  if (r.Peek() != record::json::Reader::Token::kObject || !r.BeginObject()) return false;
  std::string_view key;
  while (r.NextKey(key)) {
    const std::string name(key);  // the reader's key view lasts until the next read
    std::string_view value;
    // The value is handed on as raw JSON text. Members before a broken one have already been
    // passed to `each` when false is returned, so callers must discard their partial output.
    if (!r.ReadRaw(value)) return false;
    each(name, value);
  }
  // NextKey also ends the loop on an error, and this check tells that from a proper end of the
  // object.
  return !r.Failed();
}

void AppendMember(record::json::Writer& w, bool& first, std::string_view key,
                  std::string_view value) {
  // The exchange returns the old flag and clears it: the first call writes no comma, later ones
  // do.
  if (!std::exchange(first, false)) w.Comma();
  w.Key(key);
  // Written verbatim, so `value` must already be valid JSON; a string needs its own quotes.
  w.out() += value;
}

}  // namespace

// Members keep the order of the document, not of `keys`, and absent keys are left out. Keeping "b"
// of {"a":1,"b":2} gives {"b":2}.
std::string KeepMembers(std::string_view document, std::initializer_list<std::string_view> keys) {
  std::string out;
  record::json::Writer w(out);
  w.BeginObject();
  bool first = true;
  const bool object = ForEachMember(document, [&](std::string_view key, std::string_view value) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) AppendMember(w, first, key, value);
  });
  // Cuts the output back to the opening brace, so a broken document gives {} and not half of its
  // members.
  if (!object) out.resize(1);
  w.EndObject();
  return out;
}

// The new value takes the place of the old one, at every occurrence if the key is repeated.
// Setting "b" to 2 in {"a":1} appends it and gives {"a":1,"b":2}. Unlike KeepMembers, a broken
// document gives no result, so the caller can tell it from an empty object.
std::optional<std::string> ReplaceMember(std::string_view document, std::string_view key,
                                         std::string_view value) {
  std::string out;
  record::json::Writer w(out);
  w.BeginObject();
  bool first = true;
  bool replaced = false;
  const bool object = ForEachMember(document, [&](std::string_view k, std::string_view v) {
    const bool match = k == key;
    replaced = replaced || match;
    AppendMember(w, first, k, match ? value : v);
  });
  if (!object) return std::nullopt;
  if (!replaced) AppendMember(w, first, key, value);
  w.EndObject();
  return out;
}

// The base reader reports no undecodable object, whatever key it is asked for.
std::optional<UndecodableObject> Reader::DoUndecodable(const ObjectKey&, const Object&) {
  return std::nullopt;
}

// The base client refuses without looking at the document. The error comes from Errorf and not
// from NewApiError, so it is given no status reason to test for.
Error Client::DoWriteStatusDocument(const GroupVersionKind& kind, const std::string&,
                                    std::stop_token) {
  return Errorf("this client cannot write the status of a %s from its document", kind.String());
}

Error Client::DoWriteDocument(const GroupVersionKind& kind, const std::string&, std::stop_token) {
  return Errorf("this client cannot write a %s from its document", kind.String());
}

}  // namespace tessaly::kube
