// The Lease kind of the coordination.k8s.io group, version v1: a lock record that leader election
// takes and renews. Times are MicroTime: RFC 3339 in UTC with microseconds in JSON
// ("2024-05-01T10:00:00.123456Z").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/meta/v1/meta.h"
#include "apis/meta/v1/time.h"
#include "apis/record/json.h"
#include "apis/record/json_value.h"
#include "apis/record/reflect.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"

namespace tessaly::coordination::v1 {

// A point in time with microsecond precision (finer fractions are cut); the zero time is absent.
class MicroTime {
 public:
  MicroTime() = default;
  // Explicit because it can lose precision: 999 ns becomes 0, as fractions are cut and not
  // rounded.
  explicit MicroTime(meta::v1::Time time);
  static MicroTime Now();
  // Passes on the error of meta::v1::Time::Parse. Fewer than six fraction digits are fine:
  // "10:00:02.5Z" is written back as "10:00:02.500000Z".
  static Result<MicroTime> Parse(std::string_view text);

  bool IsZero() const noexcept { return time_.IsZero(); }
  // The reference points into this object, so it must not outlive it.
  const meta::v1::Time& Time() const noexcept { return time_; }
  // "2006-01-02T15:04:05.000000Z"
  std::string Rfc3339Micro() const;

  friend bool operator==(const MicroTime&, const MicroTime&) = default;
  // Works on the cut time: two times within the same microsecond are equal.
  friend auto operator<=>(const MicroTime&, const MicroTime&) = default;

 private:
  // Either the zero time or a time in whole microseconds, which the converting constructor sees
  // to.
  meta::v1::Time time_;
};

// The optionals tell an absent key from an empty value: a holder_identity of "" is written, an
// unset one is left out. The times need no optional, since the zero time already stands for
// absent.
struct LeaseSpec {
  std::optional<std::string> holder_identity;
  std::optional<std::int32_t> lease_duration_seconds;
  MicroTime acquire_time;
  MicroTime renew_time;
  std::optional<std::int32_t> lease_transitions;
  // Keys of newer servers, kept so that a read-modify-write does not drop them.
  std::map<std::string, record::RawJson> unknown_fields;
};

struct Lease : kube::ObjectBase<Lease>, meta::v1::TypeMeta, meta::v1::ObjectMeta {
  LeaseSpec spec;
};

struct LeaseList : kube::ListBase<LeaseList, Lease>, meta::v1::TypeMeta, meta::v1::ListMeta {
  std::vector<Lease> items;
};

// Registers Lease and LeaseList under coordination.k8s.io/v1 (resource "leases").
Error AddToScheme(kube::Scheme& scheme);

}  // namespace tessaly::coordination::v1

namespace tessaly::record {

namespace json {
// Must be declared before the JSON templates are first instantiated for LeaseSpec, which has
// MicroTime members.
template <>
struct Codec<coordination::v1::MicroTime> {
  // Accepts null, which resets v to the zero time, or a string; other tokens are a type mismatch.
  static bool Read(Reader& r, coordination::v1::MicroTime& v);
  static void Write(Writer& w, const coordination::v1::MicroTime& v);
  // Lets an unset time be left out of the spec; the null of Write serves where a zero time is
  // written all the same.
  static bool IsEmpty(const coordination::v1::MicroTime& v) { return v.IsZero(); }
};
}  // namespace json

template <>
struct Reflect<coordination::v1::LeaseSpec> {
  using T = coordination::v1::LeaseSpec;
  static constexpr std::string_view kName = "LeaseSpec";
  static constexpr std::string_view kQualifiedName = "v1.LeaseSpec";
  static constexpr std::string_view kFile = "k8s.io/api/coordination/v1/generated.proto";
  // The order of the entries is the order of the keys in the JSON written and of the differences
  // reported. An entry gives the name used in difference paths, then the JSON key, then the field
  // number.
  static constexpr auto kFields = std::tuple{
      Field{&T::holder_identity, {"HolderIdentity", "holderIdentity", 1}},
      Field{&T::lease_duration_seconds, {"LeaseDurationSeconds", "leaseDurationSeconds", 2}},
      Field{&T::acquire_time, {"AcquireTime", "acquireTime", 3}},
      Field{&T::renew_time, {"RenewTime", "renewTime", 4}},
      Field{&T::lease_transitions, {"LeaseTransitions", "leaseTransitions", 5}}};
  // Names the map for keys outside the table. CompareRecord compares it after the fields.
  static constexpr auto kUnknownKeys = &T::unknown_fields;
};

template <>
struct Reflect<coordination::v1::Lease> {
  using T = coordination::v1::Lease;
  static constexpr std::string_view kName = "Lease";
  static constexpr std::string_view kQualifiedName = "v1.Lease";
  static constexpr std::string_view kFile = "k8s.io/api/coordination/v1/generated.proto";
  // TypeMeta has no JSON key of its own, so kind and apiVersion stand at the top of the object,
  // while the members of ObjectMeta go under "metadata".
  static constexpr auto kFields = std::tuple{
      Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
      Embed<meta::v1::ObjectMeta>{{.name = "ObjectMeta", .json = "metadata", .number = 1}},
      Field{&T::spec, {"Spec", "spec", 2}}};
};

template <>
struct Reflect<coordination::v1::LeaseList> {
  using T = coordination::v1::LeaseList;
  static constexpr std::string_view kName = "LeaseList";
  static constexpr std::string_view kQualifiedName = "v1.LeaseList";
  static constexpr std::string_view kFile = "k8s.io/api/coordination/v1/generated.proto";
  // Items sets its JSON rule itself, kAlways; the other entries keep the default.
  static constexpr auto kFields =
      std::tuple{Embed<meta::v1::TypeMeta>{{.name = "TypeMeta"}},
                 Embed<meta::v1::ListMeta>{{.name = "ListMeta", .json = "metadata", .number = 1}},
                 Field{&T::items, {"Items", "items", 2, JsonWhen::kAlways}}};
};

}  // namespace tessaly::record

// These stand after the field tables and the MicroTime codec, which the templates need. A matching
// INSTANTIATE line for each is in lease.cpp, so a new record needs both.
TESSALY_RECORD_JSON(tessaly::coordination::v1::LeaseSpec);
TESSALY_RECORD_JSON(tessaly::coordination::v1::Lease);
TESSALY_RECORD_JSON(tessaly::coordination::v1::LeaseList);
TESSALY_KUBE_KIND(tessaly::coordination::v1::Lease, tessaly::coordination::v1::LeaseList);
