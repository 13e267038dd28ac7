/*
 * Instantiates ConfigMap's text form and comparison, for which it includes the _impl headers.
 */
#include "controllers/service/core_kinds.h"

#include "apis/compare/compare_impl.h"
#include "apis/textform/textform_impl.h"

TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::core::v1::ConfigMap);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::core::v1::ConfigMap);
