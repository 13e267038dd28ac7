/*
 * Keeps the group's registration steps sorted by kind and holds the protobuf error values of its
 * .proto files. Kinds queue their steps with the shared builder during initialisation, and
 * AddToScheme later runs them in rank order against a scheme. The error table is separate: it is
 * built once and then looked up by file path.
 */
#include "apis/service/v1/group.h"

#include <algorithm>
#include <array>

namespace tessaly::service::v1 {

// The rank is one past the last kind, so steps of listed kinds registered later still go in front.
void SchemeBuilder::Register(Step step) { steps_.push_back({kind_order_.size(), std::move(step)}); }

// Inserts before the first step of a higher rank. With Cluster (0) and Endpoint (3) present,
// Config (1) lands between them. Equal ranks keep their order of arrival, and an unknown kind gets
// the rank kind_order_.size(), which puts it last.
void SchemeBuilder::Register(std::string_view kind, Step step) {
  const auto known = std::find(kind_order_.begin(), kind_order_.end(), kind);
  const auto rank = static_cast<std::size_t>(known - kind_order_.begin());
  const auto after =
      std::find_if(steps_.begin(), steps_.end(), [rank](const Ranked& r) { return r.rank > rank; });
  steps_.insert(after, {rank, std::move(step)});
}

Error SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const Ranked& r : steps_) {
    if (Error err = r.step(scheme)) return err;
  }
  return {};
}

// Built on the first call, so a kind may register from another file's initialiser before this
// file's own have run.
SchemeBuilder& GetSchemeBuilder() {
  static SchemeBuilder builder(GroupVersion, kKindOrder);
  return builder;
}

Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

namespace {

struct FileErrors {
  std::string_view file;
  ProtoErrorValues values;
};

// Must be called once per file: Is compares identity, so sharing one result would make the errors
// of different files equal.
ProtoErrorValues NewValues() {
  return {Error::New("proto: negative length found during unmarshaling"),
          Error::New("proto: integer overflow"), Error::New("proto: unexpected end of group")};
}

// In the order the package creates them.
const std::array<FileErrors, 12>& AllErrors() {
  static const std::array<FileErrors, 12> kAll{{
      {kClusterProto, NewValues()},
      {kCommonProto, NewValues()},
      {kConfigProto, NewValues()},
      {kDefinitionProto, NewValues()},
      {kEndpointProto, NewValues()},
      {kEnvironmentProto, NewValues()},
      {kInstanceProto, NewValues()},
      {kNodeProto, NewValues()},
      {kOperationProto, NewValues()},
      {kProvisionProto, NewValues()},
      {kSettingsProto, NewValues()},
      {kStateProto, NewValues()},
  }};
  return kAll;
}

// Created before main so that no thread ever races on the first use.
[[maybe_unused]] const auto& kErrorsAtStart = AllErrors();

}  // namespace

// The pointer leads into the static table, so repeated lookups of a file give the same address.
const ProtoErrorValues* ProtoErrors(std::string_view proto_file) {
  for (const FileErrors& f : AllErrors()) {
    if (f.file == proto_file) return &f.values;
  }
  return nullptr;
}

}  // namespace tessaly::service::v1
