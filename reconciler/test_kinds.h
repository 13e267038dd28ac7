// Kinds for the reconciler's tests: the text form and comparison of the kube/testing Widget and of
// ConfigMap, and Vault, a kind with a secret field (group "test.qel.vorn", version "v1", resource
// "vaults").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apis/compare/compare.h"
#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/record/json.h"
#include "apis/record/reflect.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/common_status.h"
#include "apis/textform/textform.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "kube/testing/widget.h"

namespace tessaly::reconciler::testing {

struct VaultSpec {
  std::string owner;
  // Nothing in this type marks the map as secret. The flag sits in the Reflect specialization
  // below, so code that goes around the reflected fields sees plain strings.
  std::map<std::string, std::string> credentials;  // secret
  friend bool operator==(const VaultSpec&, const VaultSpec&) = default;
};

// Adds no field to CommonStatus; being a type of its own lets it have its own Reflect entry.
struct VaultStatus : service::v1::CommonStatus {
  friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
};

// TypeMeta and ObjectMeta are bases, so code writes vault.name directly, while Reflect places
// ObjectMeta under "metadata".
struct Vault : kube::ObjectBase<Vault>,
               service::v1::CommonStatusHolder,
               meta::v1::TypeMeta,
               meta::v1::ObjectMeta {
  VaultSpec spec;
  VaultStatus status;
  // Points into this object, so writes through it change status and the pointer must not outlive
  // the Vault.
  service::v1::CommonStatus* CommonStatus() override { return &status; }
};

struct VaultList : kube::ListBase<VaultList, Vault>, meta::v1::TypeMeta, meta::v1::ListMeta {
  std::vector<Vault> items;
};

Error AddVaultToScheme(kube::Scheme& scheme);

}  // namespace tessaly::reconciler::testing

namespace tessaly::record {

// The Reflect specializations must be declared before anything instantiates them, which is why
// they stand ahead of the macros at the end of the header.
template <>
struct Reflect<reconciler::testing::VaultSpec> {
  using T = reconciler::testing::VaultSpec;
  static constexpr std::string_view kName = "VaultSpec";
  static constexpr auto kFields = std::tuple{
      Field{&T::owner, {"Owner", "owner", 1}},
      Field{&T::credentials,
            {.name = "Credentials", .json = "credentials", .number = 2, .secret = true}}};
};

template <>
struct Reflect<reconciler::testing::VaultStatus> {
  using T = reconciler::testing::VaultStatus;
  static constexpr std::string_view kName = "VaultStatus";
  // The base is embedded with a number only, without a name or JSON key, whereas Vault embeds
  // ObjectMeta with the key "metadata".
  static constexpr auto kFields = std::tuple{Embed<service::v1::CommonStatus>{{.number = 1}}};
};

template <>
struct Reflect<reconciler::testing::Vault> {
  using T = reconciler::testing::Vault;
  static constexpr std::string_view kName = "Vault";
  // TypeMeta has no number; metadata, spec and status take 1, 2 and 3. Keep the numbers distinct
  // within a record.
  static constexpr auto kFields = std::tuple{
      Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 1}},
      Field{&T::spec, {"Spec", "spec", 2}}, Field{&T::status, {"Status", "status", 3}}};
};

template <>
struct Reflect<reconciler::testing::VaultList> {
  using T = reconciler::testing::VaultList;
  static constexpr std::string_view kName = "VaultList";
  // Items is the one field of these kinds that sets JsonWhen, here to kAlways; the others keep the
  // default.
  static constexpr auto kFields =
      std::tuple{Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                 Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 1}},
                 Field{&T::items, {"Items", "items", 2, JsonWhen::kAlways}}};
};

}  // namespace tessaly::record

// Each declaration from here down has a matching INSTANTIATE line in test_kinds.cpp, so change
// both lists together.
TESSALY_RECORD_JSON(tessaly::reconciler::testing::VaultSpec);
TESSALY_RECORD_JSON(tessaly::reconciler::testing::VaultStatus);
TESSALY_RECORD_JSON(tessaly::reconciler::testing::Vault);
TESSALY_RECORD_JSON(tessaly::reconciler::testing::VaultList);

TESSALY_RECORD_TEXT(tessaly::reconciler::testing::Vault);
TESSALY_RECORD_COMPARE(tessaly::reconciler::testing::Vault);
TESSALY_RECORD_TEXT(tessaly::kube::testing::Widget);
TESSALY_RECORD_COMPARE(tessaly::kube::testing::Widget);
