// The text form and deep comparison of the core kinds these reconcilers write through the common
// reconciler (config maps), compiled once in core_kinds.cpp.
#pragma once

#include "apis/compare/compare.h"
#include "apis/core/v1/core.h"
#include "apis/textform/textform.h"

TESSALY_RECORD_TEXT(tessaly::core::v1::ConfigMap);
TESSALY_RECORD_COMPARE(tessaly::core::v1::ConfigMap);
