/*
 * Checks Lease from JSON text to record and back, the cutting and refusing of times, and the entry
 * in a scheme. The JSON written is matched as a complete text, so the key order and the form of
 * the times are pinned along with the values.
 */
#include "apis/coordination/v1/lease.h"

#include <gtest/gtest.h>

#include "kube/object/scheme.h"

namespace tessaly::coordination::v1 {
namespace {

TEST(Lease, KeepsMicrosecondsAndUnknownSpecKeysThroughReadModifyWrite) {
  const std::string in = R"({"apiVersion":"coordination.k8s.io/v1","kind":"Lease",
    "metadata":{"name":"leaderelection-tessaly","namespace":"qel","resourceVersion":"7"},
    "spec":{"holderIdentity":"host_1","leaseDurationSeconds":15,
            "acquireTime":"2024-05-01T10:00:00.123456Z","renewTime":"2024-05-01T10:00:02.5Z",
            "leaseTransitions":3,"preferredHolder":"host_2"}})";
  Lease lease;
  // An Error is true on failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(lease.UnmarshalJson(in));
  EXPECT_EQ(lease.spec.holder_identity, "host_1");
  EXPECT_EQ(lease.spec.lease_duration_seconds, 15);
  EXPECT_EQ(lease.spec.lease_transitions, 3);
  EXPECT_EQ(lease.spec.acquire_time.Time().Nanos(), 123456000);
  std::string out;
  ASSERT_FALSE(lease.MarshalJson(out));
  // The order is that of the field tables, so kind precedes apiVersion although the input has it
  // second. The half second gains its zeros, creationTimestamp appears as null, and
  // preferredHolder follows the known keys because it comes from unknown_fields.
  EXPECT_EQ(
      out,
      R"({"kind":"Lease","apiVersion":"coordination.k8s.io/v1","metadata":{"name":"leaderelection-tessaly",)"
      R"("namespace":"qel","resourceVersion":"7","creationTimestamp":null},"spec":{"holderIdentity":"host_1",)"
      R"("leaseDurationSeconds":15,"acquireTime":"2024-05-01T10:00:00.123456Z",)"
      R"("renewTime":"2024-05-01T10:00:02.500000Z","leaseTransitions":3,"preferredHolder":"host_2"}})");
}

TEST(Lease, EmptyHolderIsWrittenAndAbsentTimesAreLeftOut) {
  Lease lease;
  lease.spec.holder_identity = "";
  std::string out;
  ASSERT_FALSE(lease.MarshalJson(out));
  EXPECT_EQ(out, R"({"metadata":{"creationTimestamp":null},"spec":{"holderIdentity":""}})");
}

TEST(Lease, MicroTimeCutsNanosecondsAndRefusesBadTexts) {
  // Unix(0, 999) is not the zero time, so it prints as 1970 with its 999 ns cut to nothing.
  EXPECT_EQ(MicroTime(meta::v1::Time::Unix(0, 999)).Rfc3339Micro(), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(MicroTime(meta::v1::Time::Unix(1714557600, 1999)).Rfc3339Micro(),
            "2024-05-01T10:00:00.000001Z");
  Lease lease;
  const Error err = lease.UnmarshalJson(R"({"spec":{"renewTime":"yesterday"}})");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("yesterday"), std::string::npos) << err.Message();
  // A number is neither null nor a string, so the codec refuses it before any parsing.
  EXPECT_TRUE(lease.UnmarshalJson(R"({"spec":{"renewTime":12}})"));
}

TEST(Lease, RegistersUnderTheCoordinationGroup) {
  kube::Scheme scheme;
  ASSERT_FALSE(AddToScheme(scheme));
  const kube::TypeEntry* entry = scheme.Lookup({"coordination.k8s.io", "v1", "Lease"});
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->resource, "leases");
  EXPECT_EQ(entry->list_kind, "LeaseList");
  EXPECT_FALSE(AddToScheme(scheme));  // again: no change
}

}  // namespace
}  // namespace tessaly::coordination::v1
