/*
 * Turns a binary Kubernetes object into JSON text by walking its protobuf fields by number.
 * ProtobufToJson opens the envelope with EachField, compares the type named there with the
 * requested one and hands the raw object to ReadObject, which walks it with EachField again and
 * fills one JSON document. Nested messages are read by nested EachField calls, while metadata goes
 * through the typed ObjectMeta decoder. Payloads are views into the request body, so the body has
 * to stay alive until the walk is over.
 */
#include "kube/localapi/protobuf.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

#include "apis/meta/v1/meta.h"
#include "apis/proto/meta.h"
#include "apis/proto/wire.h"
#include "apis/record/json.h"
#include "kube/apistore/encoding.h"

namespace tessaly::kube::localapi {

using nlohmann::json;

namespace {

// The length is spelled out because the literal holds a NUL; a view built from the bare literal
// would stop there and match only three bytes.
constexpr std::string_view kMagic{"k8s\0", 4};
constexpr std::string_view kRuntimeFile = "k8s.io/apimachinery/pkg/runtime/generated.proto";
constexpr std::string_view kCoreFile = "k8s.io/api/core/v1/generated.proto";

// Calls `field` with the number and the payload of every length-delimited field of `in` and
// `scalar` with the value of every varint field; other wire types are skipped.
Error EachField(std::string_view in, std::string_view file,
                const std::function<Error(int number, std::string_view payload)>& field,
                const std::function<void(int number, std::uint64_t value)>& scalar = {}) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::uint64_t key = 0;
    if (Error err = proto::ReadVarint(in, pos, key, file)) return err;
    // A key packs the field number above three bits of wire type: 0x12 is 18, so the number is 18
    // >> 3 = 2 and the wire type 18 & 7 = 2, a length-delimited field.
    const int number = static_cast<int>(key >> 3);
    const int wire = static_cast<int>(key & 7);
    switch (wire) {
      case proto::kWireVarint: {
        std::uint64_t v = 0;
        if (Error err = proto::ReadVarint(in, pos, v, file)) return err;
        // `scalar` is empty unless the caller passes one, and calling an empty std::function
        // throws. The varint is read either way, so that the next key is found.
        if (scalar) scalar(number, v);
        break;
      }
      case proto::kWireBytes: {
        std::size_t end = 0;
        if (Error err = proto::ReadLength(in, pos, end, file)) return err;
        if (Error err = field(number, in.substr(pos, end - pos))) return err;
        pos = end;
        break;
      }
      case proto::kWireFixed64:
      case proto::kWireFixed32: {
        // A fixed-width value is stepped over by its size alone; one cut short is an error, not
        // the end of the message.
        const std::size_t n = wire == proto::kWireFixed64 ? 8 : 4;
        if (in.size() - pos < n) return proto::ErrUnexpectedEOF;
        pos += n;
        break;
      }
      default:
        // The size of a value with another wire type is not known here, so the walk can't go on
        // past it.
        return Errorf("unsupported protobuf wire type %d", wire);
    }
  }
  return {};
}

// A map entry {1: key, 2: value}.
Error MapEntry(std::string_view payload, json& into, bool bytes) {
  // A key or value left out of the entry stays the empty string, since protobuf may omit default
  // values.
  std::string key;
  std::string value;
  if (Error err = EachField(payload, kCoreFile, [&](int n, std::string_view p) -> Error {
        if (n == 1) key = std::string(p);
        if (n == 2) value = std::string(p);
        return {};
      })) {
    return err;
  }
  // JSON has no byte strings, so the values of byte maps are written as base64: "word" becomes
  // "d29yZA==".
  if (bytes) value = testing::EncodeBase64(value);
  into[key] = value;
  return {};
}

Result<json> Metadata(std::string_view payload) {
  // Decoding into the typed struct and marshalling that again yields the JSON field names, so no
  // table of metadata's field numbers is needed here.
  meta::v1::ObjectMeta meta;
  if (Error err = proto::Unmarshal(payload, meta)) return Fail(std::move(err));
  Result<std::string> text = record::json::Marshal(meta);
  if (!text) return Fail(text.error());
  return json::parse(*text);
}

// The object's fields, by kind: the JSON key and how to read each field number.
Error ReadObject(std::string_view raw, const std::string& kind, json& doc) {
  // Tells an absent field from an explicit false: without the field the document gets no
  // "immutable", with a 0 it gets false.
  std::optional<bool> immutable;
  Error err = EachField(
      raw, kCoreFile,
      [&](int n, std::string_view p) -> Error {
        // Metadata is field 1 in each of the three kinds, so it is handled before the kind is
        // looked at.
        if (n == 1) {
          Result<json> meta = Metadata(p);
          if (!meta) return meta.error();
          doc["metadata"] = std::move(*meta);
          return {};
        }
        if (kind == "ConfigMap") {
          // Indexing the document creates the map on its first entry; an object without entries
          // gets no "data" key.
          if (n == 2) return MapEntry(p, doc["data"], false);
          if (n == 3) return MapEntry(p, doc["binaryData"], true);
        } else if (kind == "Secret") {
          if (n == 2) return MapEntry(p, doc["data"], true);
          if (n == 3) doc["type"] = std::string(p);
          if (n == 4) return MapEntry(p, doc["stringData"], false);
        } else if (kind == "Namespace") {
          if (n == 2) {
            json& finalizers = doc["spec"]["finalizers"];
            // Set before the walk, so a spec without finalizers still yields an empty array.
            finalizers = json::array();
            return EachField(p, kCoreFile, [&](int f, std::string_view v) -> Error {
              if (f == 1) finalizers.push_back(std::string(v));
              return {};
            });
          }
          if (n == 3) {
            return EachField(p, kCoreFile, [&](int f, std::string_view v) -> Error {
              if (f == 1) doc["status"]["phase"] = std::string(v);
              return {};
            });
          }
        }
        return {};
      },
      [&](int n, std::uint64_t v) {
        if ((kind == "ConfigMap" && n == 4) || (kind == "Secret" && n == 5)) immutable = v != 0;
      });
  if (err) return err;
  if (immutable) doc["immutable"] = *immutable;
  return {};
}

}  // namespace

Result<std::optional<std::string>> ProtobufToJson(std::string_view body,
                                                  const GroupVersionKind& gvk) {
  // Decided before the body is looked at: a kind without a decoder gives nullopt even when its
  // bytes are malformed.
  if (!gvk.group.empty() || gvk.version != "v1" ||
      (gvk.kind != "ConfigMap" && gvk.kind != "Secret" && gvk.kind != "Namespace")) {
    return std::optional<std::string>();
  }
  if (!body.starts_with(kMagic)) return Fail(Error::New("the protobuf body lacks its envelope"));
  body.remove_prefix(kMagic.size());
  std::string api_version;
  std::string kind;
  // Stays empty when the envelope has no field 2; the document then holds just its apiVersion and
  // kind.
  std::string_view raw;
  std::string encoding;
  if (Error err = EachField(body, kRuntimeFile, [&](int n, std::string_view p) -> Error {
        if (n == 1) {
          return EachField(p, kRuntimeFile, [&](int f, std::string_view v) -> Error {
            if (f == 1) api_version = std::string(v);
            if (f == 2) kind = std::string(v);
            return {};
          });
        }
        if (n == 2) raw = p;
        if (n == 3) encoding = std::string(p);
        return {};
      })) {
    return Fail(Errorf("unable to decode the protobuf body: %w", err));
  }
  if (!encoding.empty())
    return Fail(Errorf("unsupported content encoding %v", QuoteText(encoding)));
  // Type fields missing from the envelope are accepted and the requested kind stands in. One that
  // is present has to match: a "Secret" sent where a ConfigMap is expected is refused.
  if ((!api_version.empty() && api_version != gvk.ApiVersion()) ||
      (!kind.empty() && kind != gvk.kind)) {
    return Fail(Errorf("the protobuf body holds %v %v, not %v", api_version, kind, gvk.kind));
  }
  json doc = {{"apiVersion", gvk.ApiVersion()}, {"kind", gvk.kind}};
  if (Error err = ReadObject(raw, gvk.kind, doc)) {
    return Fail(Errorf("unable to decode the protobuf body: %w", err));
  }
  // Protobuf strings need not be UTF-8; such bytes become U+FFFD, as in the JSON bodies.
  return std::optional<std::string>(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tessaly::kube::localapi
