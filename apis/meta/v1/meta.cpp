/*
 * Instantiates the JSON code of the four metadata records and defines the codec of IntOrString,
 * which picks the text or integer form from the next token.
 */
#include "apis/meta/v1/meta.h"

#include "apis/record/json_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::meta::v1::TypeMeta);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::meta::v1::OwnerReference);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::meta::v1::ObjectMeta);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::meta::v1::ListMeta);

namespace tessaly::record::json {

bool Codec<meta::v1::IntOrString>::Read(Reader& r, meta::v1::IntOrString& v) {
  if (r.Peek() == Reader::Token::kString) {
    v.type = meta::v1::IntOrString::Type::kString;
    return r.ReadString(v.str_val);
  }
  v.type = meta::v1::IntOrString::Type::kInt;
  // A fraction such as 1.5 fails here, with an error that names int32.
  return impl::ReadValue(r, v.int_val);
}

void Codec<meta::v1::IntOrString>::Write(Writer& w, const meta::v1::IntOrString& v) {
  if (v.IsString()) {
    w.String(v.str_val);
  } else {
    w.Int(v.int_val);
  }
}

}  // namespace tessaly::record::json
