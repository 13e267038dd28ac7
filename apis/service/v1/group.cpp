#include "apis/service/v1/group.h"

#include <array>

namespace tessaly::service::v1 {

Error SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const Step& step : steps_) {
    if (Error err = step(scheme)) return err;
  }
  return {};
}

SchemeBuilder& GetSchemeBuilder() {
  static SchemeBuilder builder(GroupVersion);
  return builder;
}

Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

namespace {

struct FileErrors {
  std::string_view file;
  ProtoErrorValues values;
};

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

const ProtoErrorValues* ProtoErrors(std::string_view proto_file) {
  for (const FileErrors& f : AllErrors()) {
    if (f.file == proto_file) return &f.values;
  }
  return nullptr;
}

}  // namespace tessaly::service::v1
