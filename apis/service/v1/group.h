// The API group of the service resources: group and version, the registration builder, the protobuf
// error values of each .proto file and the label, annotation and finalizer keys.
//
// Everything here is set while the program initialises (the keys are built from the group in the
// order below, each after the ones it is made of) and only read afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::service::v1 {

inline constexpr std::string_view kGroup = "service.qel.vorn";
inline constexpr std::string_view kVersion = "v1";
// The suffix that the product's API groups share.
inline constexpr std::string_view kGroupSuffix = "qel.vorn";

inline const kube::GroupVersion GroupVersion{std::string(kGroup), std::string(kVersion)};

// The kinds of the group in the order their registration steps run, whatever order the files that
// queue them are initialised in.
inline const std::vector<std::string> kKindOrder{
    "Cluster", "Config",    "Definition", "Endpoint", "Environment", "Instance",
    "Node",    "Operation", "Provision",  "Settings", "State"};

// An ordered list of registration steps; each kind adds one for itself and its list kind.
class SchemeBuilder {
 public:
  using Step = std::function<Error(kube::Scheme&)>;
  // `kind_order`: the kinds whose steps take a fixed place (see Register with a kind).
  explicit SchemeBuilder(kube::GroupVersion gv, std::vector<std::string> kind_order = {})
      : group_version_(std::move(gv)), kind_order_(std::move(kind_order)) {}

  const kube::GroupVersion& GetGroupVersion() const noexcept { return group_version_; }
  // Appends a step.
  void Register(Step step);
  // Adds the step of a kind at its place in the kind order: after the steps of the kinds before it
  // and of its own, before those of the kinds after it; a kind outside the order is appended.
  void Register(std::string_view kind, Step step);
  // Applies the steps in their order; stops at the first that fails and returns its error. No
  // steps: no error.
  Error AddToScheme(kube::Scheme& scheme) const;

 private:
  struct Ranked {
    std::size_t rank;
    Step step;
  };
  kube::GroupVersion group_version_;
  std::vector<std::string> kind_order_;
  std::vector<Ranked> steps_;
};

// The builder of this group, with kKindOrder (kinds register with it during initialisation).
SchemeBuilder& GetSchemeBuilder();
// Adds every kind registered with the group's builder.
Error AddToScheme(kube::Scheme& scheme);

// ---- protobuf error values, three per .proto file -----------------------------------------------

inline constexpr std::string_view kCommonProto = "protos/service/v1/common.proto";
inline constexpr std::string_view kConfigProto = "protos/service/v1/config.proto";
inline constexpr std::string_view kDefinitionProto = "protos/service/v1/definition.proto";
inline constexpr std::string_view kEnvironmentProto = "protos/service/v1/environment.proto";
inline constexpr std::string_view kSettingsProto = "protos/service/v1/settings.proto";
inline constexpr std::string_view kClusterProto = "protos/service/v1/cluster.proto";
inline constexpr std::string_view kEndpointProto = "protos/service/v1/endpoint.proto";
inline constexpr std::string_view kInstanceProto = "protos/service/v1/instance.proto";
inline constexpr std::string_view kNodeProto = "protos/service/v1/node.proto";
inline constexpr std::string_view kOperationProto = "protos/service/v1/operation.proto";
inline constexpr std::string_view kProvisionProto = "protos/service/v1/provision.proto";
inline constexpr std::string_view kStateProto = "protos/service/v1/state.proto";

// The three values of one file: equal messages in every file, distinct identities per file.
struct ProtoErrorValues {
  Error ErrNegativeLength;      // "proto: negative length found during unmarshaling"
  Error ErrIntegerOverflow;     // "proto: integer overflow"
  Error ErrUnexpectedGroupEnd;  // "proto: unexpected end of group"
};
// The values of a .proto file of the package; nullptr for any other file.
const ProtoErrorValues* ProtoErrors(std::string_view proto_file);

// ---- the twenty-five keys, in build order -------------------------------------------------------

inline const std::string LabelSpecName = std::string(kGroup) + "/spec.name";
inline const std::string LabelSpecVersion = std::string(kGroup) + "/spec.version";
inline const std::string LabelDefinition = std::string(kGroup) + "/definition";
inline const std::string LabelProvision = std::string(kGroup) + "/provision";
inline const std::string LabelInstance = std::string(kGroup) + "/instance";
inline const std::string LabelCluster = std::string(kGroup) + "/cluster";
inline const std::string LabelNode = std::string(kGroup) + "/node";
inline const std::string LabelEndpoint = std::string(kGroup) + "/endpoint";
inline const std::string LabelElement = std::string(kGroup) + "/element";
inline const std::string LabelDependant = std::string(kGroup) + "/dependant";
inline const std::string LabelDNSName = "dns." + std::string(kGroup) + "/name";
inline const std::string LabelDNSFQDN = "dns." + std::string(kGroup) + "/fqdn";
inline const std::string LabelDefinitionName = LabelDefinition + "name";
inline const std::string LabelDefinitionVendor = LabelDefinition + "vendor";
inline const std::string LabelDefinitionVersion = LabelDefinition + "version";
inline const std::string LabelProvisionName = LabelProvision + "name";
inline const std::string LabelOperator = std::string(kGroup) + "/operator";
inline const std::string LabelOperatorReference = LabelOperator + "reference";
inline const std::string LabelOperation = std::string(kGroup) + "/operation";
inline const std::string LabelOperationAgent = LabelOperation + "agent";
inline const std::string LabelOperationEvent = LabelOperation + "event";
inline const std::string AnnotationPrefixEndpointFQDN =
    "dns." + std::string(kGroup) + "/endpoint.fqdn.";
inline const std::string AnnotationPrefixEndpointIP =
    "dns." + std::string(kGroup) + "/endpoint.ip.";
inline const std::string FlagPrefix = "serviceflag." + std::string(kGroupSuffix) + "/";
inline const std::string EndpointFlagPrefix = FlagPrefix + "endpoint.";

// Keys that name a related object by its UID ("<prefix><uid>", with the empty value), so that a
// change of that object finds the objects that read it through the cache's label index: a
// Provision's shared dependency Provisions, and every Definition a Definition includes, extends or
// depends on (along the whole chain: its Settings are made from them all).
inline const std::string LabelPrefixDependency = "dependency." + std::string(kGroup) + "/";
inline const std::string LabelPrefixIncludes = "includes." + std::string(kGroup) + "/";

}  // namespace tessaly::service::v1
