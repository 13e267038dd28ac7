/*
 * Exercises SetControllerReference with a Provision as owner and an Operation as the owned object:
 * first the reference it writes, then each refusal together with the proof that the object's
 * references stayed untouched. A separate test covers joining two errors. The expected messages
 * are compared in full, so rewording an error means changing them here too.
 */
#include "reconciler/owner.h"

#include <gtest/gtest.h>

#include "apis/service/v1/group.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "utils/objerror/objerror.h"

namespace tessaly::reconciler {
namespace {

namespace v1 = ::tessaly::service::v1;

// Gives each test a fresh scheme, an owner with a UID and an object in the same namespace. The
// object has only a generate_name, which is why error texts call it "svc-".
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(v1::AddToScheme(scheme_));
    owner_.name = "prov";
    owner_.namespace_ = "ns";
    owner_.uid = "u-1";
    object_.generate_name = "svc-";
    object_.namespace_ = "ns";
  }
  kube::Scheme scheme_;
  v1::Provision owner_;
  v1::Operation object_;
};

TEST_F(OwnerTest, SetsOneControllerReference) {
  // This reference is not marked as controller, so it does not block the new owner and must
  // survive at index 0.
  object_.owner_references.push_back({.api_version = "v1", .kind = "ConfigMap", .name = "other"});
  ASSERT_FALSE(SetControllerReference(owner_, object_, scheme_));
  owner_.uid = "u-2";  // the same owner again: its reference is replaced, not added
  ASSERT_FALSE(SetControllerReference(owner_, object_, scheme_));
  ASSERT_EQ(object_.owner_references.size(), 2U);
  EXPECT_EQ(object_.owner_references[1],
            (meta::v1::OwnerReference{.api_version = "service.qel.vorn/v1",
                                      .kind = "Provision",
                                      .name = "prov",
                                      .uid = "u-2",
                                      .controller = true,
                                      .block_owner_deletion = true}));
}

TEST_F(OwnerTest, Refusals) {
  // The refusals work on copies where they need a different object, so object_ still has no
  // references for the checks further down.
  v1::Operation other_ns = object_;
  other_ns.namespace_ = "elsewhere";
  EXPECT_EQ(SetControllerReference(owner_, other_ns, scheme_).Message(),
            "cross-namespace owner references are disallowed, owner's namespace ns, obj's "
            "namespace elsewhere");
  EXPECT_TRUE(other_ns.owner_references.empty());

  // Kind and group equal the owner's and only the name differs ("first" against "prov"), which is
  // enough to count as another controller.
  v1::Operation controlled = object_;
  controlled.owner_references.push_back({.api_version = "service.qel.vorn/v1",
                                         .kind = "Provision",
                                         .name = "first",
                                         .controller = true});
  EXPECT_EQ(SetControllerReference(owner_, controlled, scheme_).Message(),
            "object ns/svc- is already owned by another Provision controller first");
  EXPECT_EQ(controlled.owner_references.size(), 1U);

  v1::Provision unstored = owner_;
  unstored.uid.clear();
  EXPECT_EQ(SetControllerReference(unstored, object_, scheme_).Message(),
            "owner Provision ns/prov has no uid");
  EXPECT_TRUE(object_.owner_references.empty());

  // Nothing is registered in this scheme, so looking up the owner's kind fails before its metadata
  // is examined.
  kube::Scheme empty;
  EXPECT_TRUE(SetControllerReference(owner_, object_, empty));
  EXPECT_TRUE(object_.owner_references.empty());
}

TEST(JoinErrors, BothAttached) {
  const Error listing = Error::New("list refused");
  // The joined error puts both messages on separate lines, and Is must still find either part in
  // it.
  const Error joined = objerror::JoinErrors(objerror::ErrUnableToLookup, listing);
  EXPECT_EQ(joined.Message(), "unable to lookup\nlist refused");
  EXPECT_TRUE(Is(joined, objerror::ErrUnableToLookup));
  EXPECT_TRUE(Is(joined, listing));
}

}  // namespace
}  // namespace tessaly::reconciler
