// The engines' templates for the runtime records' .cpp files: include after the record's header,
// then say TESSALY_RUNTIME_RECORD_INSTANTIATE(T) once per record.
#pragma once

#include "apis/compare/compare_impl.h"
#include "apis/proto/meta.h"
#include "apis/proto/proto_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"

#define TESSALY_RUNTIME_RECORD_INSTANTIATE(T) \
  TESSALY_RECORD_JSON_INSTANTIATE(T);         \
  TESSALY_RECORD_PROTO_INSTANTIATE(T);        \
  TESSALY_RECORD_TEXT_INSTANTIATE(T);         \
  TESSALY_RECORD_COMPARE_INSTANTIATE(T)
