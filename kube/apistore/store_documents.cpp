// The reading and checking of JSON documents that the files of the store share (store_internal.h).
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "apis/record/json.h"
#include "kube/apistore/patch.h"
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

namespace detail {

// Never fails: a missing key and a value that is not an object both give a shared null. Calls can
// thus be nested, as in Member(Member(crd, "spec"), "names"), without checks in between. The
// result refers into the object, so that object must outlive it.
const json& Member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Missing, null, empty and non-string values all come out as empty text. Use Member where the
// difference matters, as CheckShape does.
std::string Text(const json& object, const char* key) {
  const json& member = Member(object, key);
  return member.is_string() ? member.get_ref<const std::string&>() : "";
}

// This overload writes: it adds metadata when absent and replaces a value that is not an object,
// so the result can be assigned to. The const one below changes nothing and may return null.
json& Meta(json& doc) {
  json& m = doc["metadata"];
  if (!m.is_object()) m = json::object();
  return m;
}
const json& Meta(const json& doc) { return Member(doc, "metadata"); }

// Elements that are not strings are skipped, and a value that is not a list gives an empty result.
std::vector<std::string> Strings(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const json& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// If the writer reports an error, the JSON library's own output is used, so the caller gets text
// without having to handle a failure.
std::string Dump(const json& doc) {
  Result<std::string> text = record::json::WriteJsonValue(doc);
  return text ? std::move(*text) : doc.dump();
}

// Quotes and escapes by JSON rules, so a"b becomes "a\"b". The text must be valid UTF-8, as dump
// throws on anything else.
std::string Quote(std::string_view s) { return Sprintf("%v", json(std::string(s)).dump()); }

// What the metadata must look like for the store to read it.
Error CheckShape(const json& doc) {
  // Missing and null fields pass; only a present value of the wrong type is refused. Later code
  // leans on this, for instance LabelCausesOf, which reads each label as a string without looking.
  if (!doc.is_object()) return NewBadRequest("the object must be a JSON object");
  for (const char* key : {"apiVersion", "kind"}) {
    const json& v = Member(doc, key);
    if (!v.is_null() && !v.is_string()) return NewBadRequest(Sprintf("%s must be a string", key));
  }
  const json& meta = Member(doc, "metadata");
  if (meta.is_null()) return {};
  if (!meta.is_object()) return NewBadRequest("metadata must be an object");
  for (const char* key : {"name", "generateName", "namespace", "uid", "resourceVersion"}) {
    const json& v = Member(meta, key);
    if (!v.is_null() && !v.is_string()) {
      return NewBadRequest(Sprintf("metadata.%s must be a string", key));
    }
  }
  for (const char* key : {"labels", "annotations"}) {
    const json& v = Member(meta, key);
    if (v.is_null()) continue;
    if (!v.is_object()) return NewBadRequest(Sprintf("metadata.%s must be a map of strings", key));
    for (const auto& [k, value] : v.items()) {
      if (!value.is_string()) {
        return NewBadRequest(Sprintf("metadata.%s must be a map of strings", key));
      }
    }
  }
  const json& finalizers = Member(meta, "finalizers");
  if (!finalizers.is_null()) {
    if (!finalizers.is_array())
      return NewBadRequest("metadata.finalizers must be a list of strings");
    for (const json& f : finalizers) {
      if (!f.is_string()) return NewBadRequest("metadata.finalizers must be a list of strings");
    }
  }
  const json& owners = Member(meta, "ownerReferences");
  if (!owners.is_null()) {
    if (!owners.is_array()) return NewBadRequest("metadata.ownerReferences must be a list");
    // The uid is the one member an owner reference must have here; its name and kind are not
    // looked at.
    for (const json& o : owners) {
      if (!o.is_object() || !Member(o, "uid").is_string()) {
        return NewBadRequest("metadata.ownerReferences must be a list of objects with a uid");
      }
    }
  }
  return {};
}

// The size is checked before decoding, so an oversized body is not parsed at all. A body of
// exactly the limit is accepted. What comes back has also passed CheckShape.
Result<json> ParseBody(std::string_view body) {
  // Every create and update, a patched object included, is held to the stored-object limit.
  if (body.size() > kMaxObjectBytes) {
    return Fail(
        NewApiError({413,
                     "RequestEntityTooLarge",
                     Sprintf("the object is larger than the limit of %d bytes", kMaxObjectBytes),
                     {}}));
  }
  json doc;
  if (Error err = record::json::ParseJsonValue(body, doc)) {
    return Fail(NewBadRequest(Sprintf("unable to decode the object: %v", err.Message())));
  }
  if (Error err = CheckShape(doc)) return Fail(std::move(err));
  return doc;
}

// The apiVersion and kind of a request body must be those of the endpoint when given.
Error CheckKind(json& doc, const ResourceType& type) {
  // Both fields are compared before either is written, so a refused document is unchanged. An
  // absent or empty value passes and is filled in below, which gives an accepted document both
  // fields.
  const std::string api_version = Text(doc, "apiVersion");
  const std::string expected = type.kind.ApiVersion();
  if (!api_version.empty() && api_version != expected) {
    return NewBadRequest(
        Sprintf("the API version in the data (%s) does not match the expected API version (%s)",
                api_version, expected));
  }
  const std::string kind = Text(doc, "kind");
  if (!kind.empty() && kind != type.kind.kind) {
    return NewBadRequest(Sprintf("the kind in the data (%s) does not match the expected kind (%s)",
                                 kind, type.kind.kind));
  }
  doc["apiVersion"] = expected;
  doc["kind"] = type.kind.kind;
  return {};
}

// Every pair of the selector must be present with an equal value, and extra labels do not matter:
// {a: 1} matches {a: 1, b: 2}. An empty selector matches everything, even a document without
// labels.
bool LabelsMatch(const json& doc, const std::map<std::string, std::string>& selector) {
  if (selector.empty()) return true;
  const json& labels = Member(Meta(doc), "labels");
  for (const auto& [k, v] : selector) {
    const json& have = Member(labels, k.c_str());
    if (!have.is_string() || have.get_ref<const std::string&>() != v) return false;
  }
  return true;
}

// Call this on metadata that has passed CheckShape: reading a label value that is not a string
// would throw.
std::vector<StatusCause> LabelCausesOf(const json& meta) {
  std::map<std::string, std::string> labels;
  const json& v = Member(meta, "labels");
  if (v.is_object()) {
    for (const auto& [k, value] : v.items()) labels[k] = value.get<std::string>();
  }
  return LabelCauses(labels, "metadata.labels");
}

// An empty detail also drops the colon, giving plain "Required value".
StatusCause Required(std::string_view field, std::string_view detail) {
  return {"FieldValueRequired",
          detail.empty() ? "Required value" : "Required value: " + std::string(detail),
          std::string(field)};
}

StatusCause Forbidden(std::string_view field, std::string_view detail) {
  return {"FieldValueForbidden", "Forbidden: " + std::string(detail), std::string(field)};
}

// A list of texts as the server prints it in messages: []string{"a", "b"}.
std::string GoStrings(const std::vector<std::string>& items) {
  // An empty list gives "[]string{}", since the separator is written only before the second and
  // later items.
  std::string out = "[]string{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(items[i]);
  }
  return out + "}";
}

// A decimal number as the store writes them: digits only, no leading zero ("0" alone aside).
std::optional<std::uint64_t> ParseVersion(std::string_view text) {
  // Refuses "007" but takes "0", so that each number has a single accepted spelling.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing the end refuses trailing text such as "12a", and the error code covers signs and
  // numbers beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> ParseIpv4(const std::string& text) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

// The inverse of ParseIpv4, so it takes host order too. The buffer size includes the terminating
// zero after the longest address.
std::string FormatIpv4(std::uint32_t ip) {
  in_addr addr{};
  addr.s_addr = htonl(ip);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

// Compares whole items exactly, case included, in a linear search.
bool Contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace detail

}  // namespace tessaly::kube::testing
