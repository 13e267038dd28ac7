/*
 * Registers the vault kind and its list under the group version that the widgets use, and
 * instantiates the record code whose declarations close the header.
 */
#include "reconciler/test_kinds.h"

#include "apis/compare/compare_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::reconciler::testing::VaultSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::reconciler::testing::VaultStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::reconciler::testing::Vault);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::reconciler::testing::VaultList);

TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::reconciler::testing::Vault);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::reconciler::testing::Vault);
// Widget gets its text form and comparison here but no JSON, unlike the vault types.
TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::kube::testing::Widget);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::kube::testing::Widget);

namespace tessaly::reconciler::testing {

// Passes the error of Add on unchanged; the fixture calls this before it reopens the store.
Error AddVaultToScheme(kube::Scheme& scheme) {
  return scheme.Add<Vault, VaultList>(kube::testing::kWidgetGroupVersion, "Vault", "VaultList",
                                      "vaults");
}

}  // namespace tessaly::reconciler::testing
