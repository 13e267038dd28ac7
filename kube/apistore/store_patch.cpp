// Patches: applied to the stored object and written through the update path.
#include <utility>

#include "apis/record/json.h"
#include "kube/apistore/patch.h"
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

// Sent with the 415 that PatchLocked returns when a strategic merge patch names a custom kind. The
// list holds only the forms such a kind accepts, so the strategic type is left out even though
// ParsePatchType recognizes it.
constexpr std::string_view kUnsupportedPatch =
    "the body of the request was in an unknown format - accepted media types include: "
    "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml";

}  // namespace

// Cuts parameters at the first semicolon, then trailing spaces, so "application/merge-patch+json ;
// charset=utf-8" still matches kMerge. The rest must match exactly. Anything else, the empty
// string included, gives nullopt and leaves the answer to the caller.
std::optional<PatchType> ParsePatchType(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (semi != std::string_view::npos) content_type = content_type.substr(0, semi);
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  if (content_type == "application/json-patch+json") return PatchType::kJson;
  if (content_type == "application/merge-patch+json") return PatchType::kMerge;
  if (content_type == "application/strategic-merge-patch+json") return PatchType::kStrategicMerge;
  if (content_type == "application/apply-patch+yaml") return PatchType::kApply;
  return std::nullopt;
}

Result<std::string> Store::Patch(const GroupVersionKind& gvk, std::string_view namespace_,
                                 std::string_view name, PatchType type, std::string_view patch,
                                 const WriteOptions& write) {
  return PatchAs(gvk, {.namespace_ = namespace_,
                       .name = name,
                       .type = type,
                       .patch = patch,
                       .status = false,
                       .write = write});
}

Result<std::string> Store::PatchStatus(const GroupVersionKind& gvk, std::string_view namespace_,
                                       std::string_view name, PatchType type,
                                       std::string_view patch, const WriteOptions& write) {
  return PatchAs(gvk, {.namespace_ = namespace_,
                       .name = name,
                       .type = type,
                       .patch = patch,
                       .status = true,
                       .write = write});
}

// Runs a patch by one of two routes. With write.admit set, Admitted gets two callbacks: one
// patches a Kind it is handed, the other re-enters PatchAs with the options it is given, and
// options without admit then take the locked route below.
Result<std::string> Store::PatchAs(const GroupVersionKind& gvk, const PatchRequest& request) {
  if (request.write.admit) {
    return Admitted(
        {.verb = request.status ? Verb::kPatchStatus : Verb::kPatch,
         .type = {.kind = gvk},
         .namespace_ = std::string(request.namespace_),
         .name = std::string(request.name)},
        request.write,
        [&](Kind& kind, const WriteOptions& w) { return PatchLocked(kind, request.With(w)); },
        [&](const WriteOptions& w) { return PatchAs(gvk, request.With(w)); });
  }
  std::lock_guard lock(mu_);
  const Verb verb = request.status ? Verb::kPatchStatus : Verb::kPatch;
  // The lambda gathers a failure of Begin and the outcome of PatchLocked into one result, so
  // Finish sees both. mu_ stays held until Finish has returned.
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(verb, gvk, request.namespace_, request.name);
    if (!kind) return Fail(kind.error());
    return PatchLocked(**kind, request);
  }();
  return Finish(verb, gvk, request.namespace_, request.name, std::move(result));
}

// PatchAs calls this with mu_ held and the kind already resolved by Begin. The lock has to span
// the lookup, the patch and UpdateLocked, or another write could change the object in between.
Result<std::string> Store::PatchLocked(Kind& kind, const PatchRequest& request) {
  const std::string_view namespace_ = request.namespace_;
  const std::string_view name = request.name;
  const PatchType type = request.type;
  const std::string_view patch = request.patch;
  const bool status = request.status;
  if (status && !kind.type.status_subresource) {
    return Fail(NewMethodNotSupported(kind.type.Resource(), "patch status"));
  }
  // Apply leaves before the lookup below, so a missing object is not answered with NotFound here;
  // ApplyLocked decides what that means.
  if (type == PatchType::kApply) return ApplyLocked(kind, request);
  // Custom kinds have no field tags to merge lists by, so servers refuse the strategic form.
  if (type == PatchType::kStrategicMerge && IsDefined(kind.type)) {
    return Fail(NewApiError({415, "UnsupportedMediaType", std::string(kUnsupportedPatch), {}}));
  }
  // Kinds without namespaces are stored under an empty one, so a namespace given for them plays no
  // part in the lookup.
  const Key key{kind.type.namespaced ? std::string(namespace_) : "", std::string(name)};
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return Fail(NewNotFound(kind.type.Resource(), name));
  json body;
  if (Error err = record::json::ParseJsonValue(patch, body)) {
    return Fail(NewBadRequest(Sprintf("unable to decode the patch: %v", err.Message())));
  }
  // kApply has already returned, so the last branch is reached by the strategic form alone.
  Result<json> patched = type == PatchType::kJson    ? ApplyJsonPatch(it->second, body)
                         : type == PatchType::kMerge ? ApplyMergePatch(it->second, body)
                                                     : ApplyStrategicMergePatch(it->second, body);
  if (!patched) return Fail(NewBadRequest(patched.error().Message()));
  // The limit applies to the serialized result, not to the patch: a few added bytes can push a
  // nearly full object over it. A result of exactly kMaxObjectBytes passes.
  if (Dump(*patched).size() > kMaxObjectBytes) {
    return Fail(NewApiError(
        {413,
         "RequestEntityTooLarge",
         Sprintf("the patched object is larger than the limit of %d bytes", kMaxObjectBytes),
         {}}));
  }
  // A patch can replace the whole document, as a merge patch that is a list does, so the shape is
  // checked before Meta reaches into the metadata.
  if (Error err = CheckShape(*patched)) return Fail(std::move(err));
  // The patch applies to the stored state; a version it names is a precondition.
  json& meta = Meta(*patched);
  if (Text(meta, "resourceVersion").empty()) {
    // A merge patch that sets resourceVersion to null ends up here and gets the stored version
    // back. One that names "7" keeps "7" for the update path to judge.
    meta["resourceVersion"] = Text(Meta(it->second), "resourceVersion");
  }
  // The keys of a merge patch are those of the object; a JSON patch's are its operations'.
  const std::string text = Dump(*patched);
  // Parsing keeps one value per key, so a repeated key shows only in the raw patch text, which is
  // why it is passed along.
  return UpdateLocked(kind, {.namespace_ = namespace_,
                             .name = name,
                             .body = text,
                             .status = status,
                             .write = request.write,
                             .raw = type == PatchType::kJson ? std::string_view() : patch});
}

}  // namespace tessaly::kube::testing
