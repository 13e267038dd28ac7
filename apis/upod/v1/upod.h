// The updatable pod kinds (group qel.vorn, version v1): the request for one pod that an outside
// controller runs for the system. The Node reconciler writes one per Node; the Endpoint reconciler
// lists them for the pod addresses of a "direct" endpoint. JSON only: the kinds travel to and from
// the API server as JSON and have no protobuf form.
//
// The spec is exactly a core pod spec and the status a core pod status with one field of the
// outside controller's own ("upodreason"); both are held as decoded JSON, like the core Pod's, so
// no field of a newer cluster is lost on a read-modify-write. Copy construction is the deep copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/reflect.h"
#include "apis/textform/textform.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::upod::v1 {

inline constexpr std::string_view kGroup = "qel.vorn";
inline constexpr std::string_view kVersion = "v1";
inline const kube::GroupVersion GroupVersion{std::string(kGroup), std::string(kVersion)};

// The label of an updatable pod that names the Kubernetes node it runs on. Set by the outside
// controller; the Node reconciler only carries an existing value over when it rewrites the labels.
inline const std::string LabelUpodNodeName = "upod." + std::string(kGroup) + "/spec.nodeName";

// The pod spec: every core pod spec field directly under "spec". Written as an object, {} when
// empty.
class UpdatablePodSpec : public core::v1::PodSpec {
 public:
  using PodSpec::PodSpec;
};

// The pod status: every core pod status field directly under "status", and the outside
// controller's reason text under "upodreason" (left out when empty). Written as an object, {} when
// empty.
class UpdatablePodStatus : public core::v1::PodStatus {
 public:
  using PodStatus::PodStatus;
  static constexpr std::string_view kReasonKey = "upodreason";

  // The reason text; "" when there is none.
  std::string UpodReason() const;
  // Sets the reason text; "" removes it.
  void SetUpodReason(std::string_view reason);
};

struct UpdatablePod : kube::ObjectBase<UpdatablePod>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  UpdatablePodSpec spec;      // always written
  UpdatablePodStatus status;  // always written
};

struct UpdatablePodList : kube::ListBase<UpdatablePodList, UpdatablePod>,
                          meta::v1::TypeMeta,
                          meta::v1::ListMeta {
  std::vector<UpdatablePod> items;  // always written
};

// Adds UpdatablePod and UpdatablePodList (resource "updatablepods") under GroupVersion.
Error AddToScheme(kube::Scheme& scheme);

}  // namespace tessaly::upod::v1

namespace tessaly::record {

namespace json {
// The status reads as a JSON object (null changes nothing); an empty "upodreason" is dropped and
// one that is no text fails.
template <>
struct Codec<upod::v1::UpdatablePodStatus> {
  static bool Read(Reader& r, upod::v1::UpdatablePodStatus& v);
  static void Write(Writer& w, const upod::v1::UpdatablePodStatus& v);
};
}  // namespace json

template <>
struct Reflect<upod::v1::UpdatablePod> {
  using T = upod::v1::UpdatablePod;
  static constexpr std::string_view kName = "UpdatablePod";
  static constexpr auto kFields = std::tuple{
      Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata"}},
      Field{&T::spec, {.name = "Spec", .json = "spec"}, "The pod to run (a core pod spec)."},
      Field{&T::status,
            {.name = "Status", .json = "status"},
            "The pod's status (a core pod status) and upodreason."}};
};

template <>
struct Reflect<upod::v1::UpdatablePodList> {
  using T = upod::v1::UpdatablePodList;
  static constexpr std::string_view kName = "UpdatablePodList";
  static constexpr auto kFields =
      std::tuple{Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                 Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata"}},
                 Field{&T::items, {.name = "Items", .json = "items", .when = JsonWhen::kAlways}}};
};

}  // namespace tessaly::record

#define TESSALY_UPOD_RECORD(T) \
  TESSALY_RECORD_JSON(T);      \
  TESSALY_RECORD_TEXT(T);      \
  TESSALY_RECORD_COMPARE(T);   \
  TESSALY_RECORD_PLAIN(T)
TESSALY_UPOD_RECORD(tessaly::upod::v1::UpdatablePod);
TESSALY_UPOD_RECORD(tessaly::upod::v1::UpdatablePodList);
TESSALY_KUBE_KIND(tessaly::upod::v1::UpdatablePod, tessaly::upod::v1::UpdatablePodList);
#undef TESSALY_UPOD_RECORD
