// The managers of each write, and server-side apply (kube/apistore/managed_fields.h).
#include <utility>

#include "apis/record/json.h"
#include "base/settings/codec.h"
#include "kube/apistore/managed_fields.h"
#include "kube/apistore/patch.h"
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

// The core group's name is empty, so a ConfigMap gives "v1" while a kind of a named group gives
// "test.qel.vorn/v1".
std::string ApiVersionOf(const ResourceType& type) {
  return type.kind.group.empty() ? type.kind.version : type.kind.group + "/" + type.kind.version;
}

// The manager a write names, without bytes that are no UTF-8 (the stored text must be JSON).
std::string ManagerOf(const WriteOptions& write) {
  const std::string_view name =
      write.field_manager.empty() ? kDefaultFieldManager : write.field_manager;
  // The default error handler would throw at a byte that is not UTF-8; this one drops it. Parsing
  // the quoted text back undoes the escapes, so "m\xff\xc0\x80" comes out as "m".
  const std::string quoted =
      json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::ignore);
  return json::parse(quoted).get<std::string>();
}

// What the apply of a status keeps of a configuration: the status and who the object is.
json StatusPart(const json& config) {
  json out = json::object();
  for (const char* k : {"apiVersion", "kind"}) {
    if (config.contains(k)) out[k] = config[k];
  }
  const json& meta = Meta(config);
  json& m = out["metadata"] = json::object();
  // Labels, annotations and the rest of the metadata are left out, so a status apply neither
  // changes them nor gives its manager a claim to them.
  for (const char* k : {"name", "namespace"}) {
    if (meta.contains(k)) m[k] = meta[k];
  }
  if (config.contains("status")) out["status"] = config["status"];
  return out;
}

}  // namespace

Result<json> ReadApplyConfiguration(std::string_view text) {
  // JSON is YAML too; the JSON reader keeps numbers as they are written.
  json config;
  // A false result means the text was read. After any error the YAML reader gets the same text, so
  // a text that is neither is refused in the YAML reader's words.
  if (!record::json::ParseJsonValue(text, config)) return config;
  Result<json> yaml = settings::Parse(settings::Format::kYaml, text, "");
  if (!yaml) return Fail(Error::New(Sprintf("error decoding YAML: %s", yaml.error().Message())));
  // YAML passes any bytes through; what is stored must be JSON.
  if (!record::json::WriteJsonValue(*yaml)) {
    // The trial write above is done for its success alone; its text is dropped.
    return Fail(Error::New("error decoding YAML: invalid UTF-8 in the configuration"));
  }
  return yaml;
}

// Works on doc in place: fields::RecordUpdate compares it with old and brings its entries up to
// date, marked with the status subresource when the write came through it.
void Store::RecordManagers(Kind& kind, const json* old, json& doc, const json* sent,
                           const WriteOptions& write, bool status) {
  const std::string now = WriteTime(write);
  const std::string api_version = ApiVersionOf(kind.type);
  const std::string manager = ManagerOf(write);
  fields::RecordUpdate(old, doc, sent,
                       {.manager = manager,
                        .api_version = api_version,
                        .subresource = status ? "status" : "",
                        .now = now,
                        .schema = PruneSchema(kind)});
}

// Merges the configuration into the stored object and stores the whole result through CreateLocked
// or UpdateLocked. Each refusal of the configuration itself comes before the stored object is
// looked up.
Result<std::string> Store::ApplyLocked(Kind& kind, const PatchRequest& request) {
  const WriteOptions& write = request.write;
  // This must come before ManagerOf, which would put the default manager in place of an empty
  // name.
  if (write.field_manager.empty()) {
    return Fail(NewInvalid({"meta.k8s.io", "PatchOptions"}, "",
                           {Required("fieldManager", "is required for apply patch")}));
  }
  // Checked before the text is parsed; a patch of exactly kMaxObjectBytes still passes.
  if (request.patch.size() > kMaxObjectBytes) {
    return Fail(NewApiError({413, "RequestEntityTooLarge", "the request is too large", {}}));
  }
  Result<json> read = ReadApplyConfiguration(request.patch);
  if (!read) return Fail(NewBadRequest(read.error().Message()));
  json config = std::move(*read);
  // A list such as "[1]" is good JSON and gets this far, but the lookups below need members.
  if (!config.is_object()) {
    return Fail(NewBadRequest("the apply configuration is not an object"));
  }
  if (Error err = CheckShape(config)) return Fail(std::move(err));
  if (Text(config, "apiVersion").empty() || Text(config, "kind").empty()) {
    return Fail(NewBadRequest("apiVersion and kind must be set in the apply configuration"));
  }
  if (Error err = CheckKind(config, kind.type)) return Fail(std::move(err));
  json& meta = Meta(config);
  // The key alone is enough for a refusal, even with an empty list as its value.
  if (meta.contains("managedFields")) {
    return Fail(NewBadRequest("metadata.managedFields must be nil"));
  }
  const std::string name = Text(meta, "name");
  if (name.empty()) {
    meta["name"] = request.name;
  } else if (name != request.name) {
    return Fail(
        NewBadRequest(Sprintf("the name of the object (%s) does not match the name on the URL (%s)",
                              name, request.name)));
  }
  // Cluster-scoped kinds are kept under the empty namespace; this value is half of the key looked
  // up below.
  const std::string ns = kind.type.namespaced ? std::string(request.namespace_) : "";
  if (kind.type.namespaced) {
    const std::string given = Text(meta, "namespace");
    if (!given.empty() && given != ns) {
      return Fail(NewBadRequest(
          "the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    // A namespace given for a cluster-scoped kind is dropped, not refused.
    meta.erase("namespace");
  }
  // Runs while the configuration is still whole, so the part that is cut off next is judged too.
  if (Error err = CheckFields(kind, config, request.patch, write)) {
    return Fail(std::move(err));
  }
  // The status apart: the main resource's apply leaves it, the status's applies nothing else.
  if (request.status) {
    config = StatusPart(config);
  } else if (kind.type.status_subresource) {
    // The cut comes before the merge, so the manager gets no claim to status fields it could not
    // set. A kind without the subresource keeps its status as a plain field.
    config.erase("status");
  }

  const std::string now = WriteTime(write);
  const std::string api_version = ApiVersionOf(kind.type);
  const std::string manager = ManagerOf(write);
  const fields::Writer writer{.manager = manager,
                              .api_version = api_version,
                              .subresource = request.status ? "status" : "",
                              .now = now,
                              .schema = PruneSchema(kind)};
  // What the configuration held has been judged: the writes below judge nothing again.
  WriteOptions quiet = write;
  quiet.field_validation = FieldValidation::kIgnore;
  quiet.warnings = nullptr;
  auto it = kind.objects.find({ns, std::string(request.name)});
  if (it == kind.objects.end()) {
    if (request.status) return Fail(NewNotFound(kind.type.Resource(), request.name));
    // Nothing is stored to merge with, but the call is still needed: it makes the manager's first
    // Apply entry.
    Result<json> created = fields::Apply(nullptr, config, writer, write.force);
    if (!created) return Fail(created.error());
    // CreateLocked hands back the object's name here; the request already gave it, so it goes
    // unread.
    std::string name_out;
    return CreateLocked(kind, ns, Dump(*created), name_out, quiet, true);
  }
  Result<json> merged = fields::Apply(&it->second, config, writer, write.force);
  // A conflict ends here, with the stored object as it was.
  if (!merged) return Fail(merged.error());
  // A resourceVersion the configuration gives is a precondition; else the stored one is kept.
  const std::string text = Dump(*merged);
  return UpdateLocked(kind, {.namespace_ = request.namespace_,
                             .name = request.name,
                             .body = text,
                             .status = request.status,
                             .write = quiet,
                             .raw = {},
                             .applied = true});
}

}  // namespace tessaly::kube::testing
