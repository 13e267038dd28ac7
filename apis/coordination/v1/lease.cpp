/*
 * Holds the compiled part of the Lease kind: template instantiations, the entry in a scheme, and
 * MicroTime with its JSON codec. Now and Parse both go through the MicroTime constructor, which
 * does the cutting, so formatting need not round. The codec maps null to the zero time and back,
 * and passes a parse error on to the reader.
 */
#include "apis/coordination/v1/lease.h"

#include <nlohmann/json.hpp>

#include "apis/record/json_impl.h"
#include "apis/record/json_io.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::coordination::v1::LeaseSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::coordination::v1::Lease);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::coordination::v1::LeaseList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::coordination::v1::Lease,
                              tessaly::coordination::v1::LeaseList);

namespace tessaly::coordination::v1 {

// Integer division cuts: 1999 ns / 1000 * 1000 = 1000 ns. The zero time is kept as it is, so
// IsZero() still holds.
MicroTime::MicroTime(meta::v1::Time time)
    : time_(time.IsZero() ? time
                          : meta::v1::Time::Unix(time.UnixSeconds(), time.Nanos() / 1000 * 1000)) {}

MicroTime MicroTime::Now() { return MicroTime(meta::v1::Time::Now()); }

Result<MicroTime> MicroTime::Parse(std::string_view text) {
  Result<meta::v1::Time> t = meta::v1::Time::Parse(text);
  if (!t) return Fail(t.error());
  return MicroTime(*t);
}

std::string MicroTime::Rfc3339Micro() const {
  std::string text = time_.Rfc3339();  // "...:05Z"
  std::string micros = std::to_string(time_.Nanos() / 1000);
  // Pads to six digits, 123 to "000123". Nanos() must stay below one second, or the unsigned count
  // would wrap.
  micros.insert(0, 6 - micros.size(), '0');
  // Goes in before the closing Z, so Rfc3339() must end in one and carry no fraction.
  text.insert(text.size() - 1, "." + micros);
  return text;
}

Error AddToScheme(kube::Scheme& scheme) {
  return scheme.Add<Lease, LeaseList>({"coordination.k8s.io", "v1"}, "Lease", "LeaseList",
                                      "leases");
}

}  // namespace tessaly::coordination::v1

namespace tessaly::record::json {

bool Codec<coordination::v1::MicroTime>::Read(Reader& r, coordination::v1::MicroTime& v) {
  const Reader::Token t = r.Peek();
  if (t == Reader::Token::kNull) {
    v = coordination::v1::MicroTime();
    return r.ReadNull();
  }
  if (t != Reader::Token::kString) return r.TypeMismatch("MicroTime");
  std::string text;
  if (!r.ReadString(text)) return false;
  // Parsed aside, so v keeps its old value when the text is refused.
  Result<coordination::v1::MicroTime> parsed = coordination::v1::MicroTime::Parse(text);
  if (!parsed) return r.FieldError(parsed.error().Message());
  v = *parsed;
  return true;
}

void Codec<coordination::v1::MicroTime>::Write(Writer& w, const coordination::v1::MicroTime& v) {
  if (v.IsZero()) {
    w.Null();
  } else {
    w.String(v.Rfc3339Micro());
  }
}

}  // namespace tessaly::record::json
