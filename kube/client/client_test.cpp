/*
 * Checks the error constructors and predicates, the kind resolution, the text forms of keys and
 * event types, and the helpers that cut and patch JSON documents as text. No client or server is
 * involved: each test builds its own inputs, and only the two constant resources are shared.
 * Errors are built by a constructor function and read back through StatusOf, ReasonOf, As or a
 * predicate, some of them after wrapping. The kind test changes the same object and list step by
 * step, so the order of its lines matters.
 */
#include "kube/client/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apis/core/v1/core.h"

namespace tessaly::kube {
namespace {

// An empty group is the core group and leaves the bare resource in messages; the second resource
// shows the "resource.group" form.
const GroupResource kConfigMaps{"", "configmaps"};
const GroupResource kProvisions{"service.qel.vorn", "provisions"};

TEST(ApiErrors, TextsCodesAndReasons) {
  struct Case {
    Error err;
    std::string text;
    std::int32_t code;
    std::string_view reason;
    // noexcept is part of the pointer's type, so a predicate declared without it would not compile
    // in this table.
    bool (*is)(const Error&) noexcept;
  };
  // Codes repeat on purpose: 409 stands for both AlreadyExists and Conflict, so a predicate that
  // looked at the code alone would match both rows. Gone and Expired are the opposite case, two
  // reasons that one predicate, IsGone, accepts.
  const Case cases[] = {
      {NewNotFound(kConfigMaps, "x"), R"(configmaps "x" not found)", 404, kReasonNotFound,
       IsNotFound},
      {NewAlreadyExists(kProvisions, "p"), R"(provisions.service.qel.vorn "p" already exists)", 409,
       kReasonAlreadyExists, IsAlreadyExists},
      {NewConflict(kProvisions, "x", kConflictModified),
       R"(Operation cannot be fulfilled on provisions.service.qel.vorn "x": the object has been )"
       "modified; please apply your changes to the latest version and try again",
       409, kReasonConflict, IsConflict},
      {NewInvalid({"", "ConfigMap"}, "c", {InvalidValue("metadata.labels", "a b", "bad")}),
       R"(ConfigMap "c" is invalid: metadata.labels: Invalid value: "a b": bad)", 422,
       kReasonInvalid, IsInvalid},
      {NewInvalid(
           {"test.qel.vorn", "Widget"}, "w",
           {InvalidValue("metadata.name", "A", "one"), InvalidValue("metadata.labels", "", "two")}),
       R"(Widget.test.qel.vorn "w" is invalid: [metadata.name: Invalid value: "A": one, )"
       R"(metadata.labels: Invalid value: "": two])",
       422, kReasonInvalid, IsInvalid},
      {NewMethodNotSupported(kConfigMaps, "update status"),
       R"(update status is not supported on resources of kind "configmaps")", 405,
       kReasonMethodNotAllowed, IsMethodNotSupported},
      {NewBadRequest("bad body"), "bad body", 400, kReasonBadRequest, IsBadRequest},
      {NewInternal("disk full"), "Internal error occurred: disk full", 500, kReasonInternalError,
       IsInternalError},
      {NewTooManyRequests("slow down", 3), "slow down", 429, kReasonTooManyRequests,
       IsTooManyRequests},
      {NewGone("gone"), "gone", 410, kReasonGone, IsGone},
      {NewResourceExpired("too old resource version: 3 (9)"), "too old resource version: 3 (9)",
       410, kReasonExpired, IsGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    const ApiStatus* s = StatusOf(c.err);
    // A null status ends the whole test here, remaining rows included, because the lines below
    // dereference it.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_EQ(s->message, c.text);
    // Recognised through wrapping, and by its own predicate only.
    const Error wrapped = Errorf("unable to update: %w", Errorf("step: %w", c.err));
    // The status sits two wrappings deep, so a lookup that unwrapped just one level would fail
    // here.
    EXPECT_TRUE(c.is(wrapped));
    EXPECT_EQ(ReasonOf(wrapped), c.reason);
    // Counts how many predicates accept the same error. The row's own predicate has already
    // matched, so a total of 1 proves that no other one does.
    int matches = 0;
    // The list is kept by hand: a new predicate has to be added here, or its overlap with the
    // others goes unnoticed.
    for (auto* is : {IsNotFound, IsAlreadyExists, IsConflict, IsInvalid, IsMethodNotSupported,
                     IsBadRequest, IsInternalError, IsTooManyRequests, IsGone}) {
      matches += is(wrapped) ? 1 : 0;
    }
    EXPECT_EQ(matches, 1);
    EXPECT_FALSE(IsNoMatch(wrapped));
  }
}

TEST(ApiErrors, DetailsNameTheResource) {
  // The status lives in the error: keep the error while reading it.
  const Error not_found = NewNotFound(kProvisions, "p1");
  const ApiStatus* s = StatusOf(not_found);
  ASSERT_NE(s, nullptr);
  // The whole struct is compared, so this also pins that uid, causes and the retry delay stay
  // unset for NotFound.
  EXPECT_EQ(s->details, (StatusDetails{"p1", "service.qel.vorn", "provisions", "", {}, 0}));
  const Error invalid =
      NewInvalid({"", "ConfigMap"}, "c", {InvalidValue("metadata.name", "C", "m")});
  s = StatusOf(invalid);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->details.kind, "ConfigMap");
  ASSERT_EQ(s->details.causes.size(), 1u);
  EXPECT_EQ(s->details.causes[0],
            (StatusCause{"FieldValueInvalid", R"(Invalid value: "C": m)", "metadata.name"}));
  const Error throttled = NewTooManyRequests("x", 7);
  EXPECT_EQ(StatusOf(throttled)->details.retry_after_seconds, 7);
  // Names that would break the message line are escaped.
  EXPECT_EQ(NewNotFound(kConfigMaps, "a\"b\n").Message(), R"(configmaps "a\"b\n" not found)");
}

TEST(ApiErrors, OthersAreNotApiErrors) {
  const Error plain = Error::New("connection refused");
  EXPECT_EQ(StatusOf(plain), nullptr);
  EXPECT_EQ(ReasonOf(plain), "");
  EXPECT_FALSE(IsNotFound(plain));
  // A default-constructed Error carries no payload; predicates must accept it and answer false.
  EXPECT_FALSE(IsNotFound(Error()));
}

TEST(NoMatch, KindAndResource) {
  const Error kind = NewNoKindMatch({"service.qel.vorn", "v1", "Provision"});
  EXPECT_EQ(kind.Message(), R"(no matches for kind "Provision" in version "service.qel.vorn/v1")");
  EXPECT_TRUE(IsNoMatch(Errorf("unable to get: %w", kind)));
  // A kind that is not served is not NotFound, so a caller that wants to treat both alike has to
  // ask both predicates.
  EXPECT_FALSE(IsNotFound(kind));
  const Error resource = NewNoResourceMatch({"service.qel.vorn", "v1"}, "provisions");
  EXPECT_EQ(resource.Message(), "no matches for service.qel.vorn/v1, Resource=provisions");
  ASSERT_NE(As<NoMatch>(resource), nullptr);
  EXPECT_EQ(As<NoMatch>(resource)->resource, "provisions");
}

TEST(Kinds, FromTypeMetaOrScheme) {
  Scheme scheme;
  // AddToScheme returns an Error that tests false on success. The lookups by C++ type below depend
  // on this registration.
  ASSERT_FALSE(core::v1::AddToScheme(scheme));
  core::v1::ConfigMap cm;
  EXPECT_EQ(ResolveKind(scheme, cm).value(), (GroupVersionKind{"", "v1", "ConfigMap"}));
  // Type metadata wins when complete, also for a kind the scheme does not know.
  cm.kind = "Other";
  cm.api_version = "x.io/v2";
  EXPECT_EQ(ResolveKind(scheme, cm).value(), (GroupVersionKind{"x.io", "v2", "Other"}));
  // With apiVersion empty the metadata is incomplete, so the leftover kind "Other" is ignored as
  // well and the C++ type decides.
  cm.api_version.clear();
  EXPECT_EQ(ResolveKind(scheme, cm).value().kind, "ConfigMap");

  core::v1::PodList pods;
  EXPECT_EQ(ResolveItemKind(scheme, pods).value(), (GroupVersionKind{"", "v1", "Pod"}));
  pods.kind = "PodList";
  pods.api_version = "v1";
  EXPECT_EQ(ResolveItemKind(scheme, pods).value(), (GroupVersionKind{"", "v1", "Pod"}));
  // The scheme was never given this list kind, so the suffix is cut: "ThingList" gives "Thing",
  // with group and version taken from "x.io/v1". The C++ type, still PodList, has no say.
  pods.kind = "ThingList";
  pods.api_version = "x.io/v1";
  EXPECT_EQ(ResolveItemKind(scheme, pods).value(), (GroupVersionKind{"x.io", "v1", "Thing"}));

  // Neither source can answer here: the objects have no type metadata and this scheme has no
  // types, so both calls must return an error.
  Scheme empty;
  EXPECT_FALSE(ResolveKind(empty, core::v1::Pod{}).has_value());
  EXPECT_FALSE(ResolveItemKind(empty, core::v1::PodList{}).has_value());
}

TEST(Keys, TextForms) {
  EXPECT_EQ((ObjectKey{"ns", "a"}).String(), "ns/a");
  EXPECT_EQ((ObjectKey{"", "node-1"}).String(), "node-1");
  core::v1::Pod pod;
  pod.namespace_ = "ns";
  pod.name = "p";
  EXPECT_EQ(KeyOf(pod), (ObjectKey{"ns", "p"}));
  // The round trip alone would pass with any five distinct texts, which is why one name is also
  // compared with its literal below.
  for (EventType t : {EventType::kAdded, EventType::kModified, EventType::kDeleted,
                      EventType::kBookmark, EventType::kError}) {
    EXPECT_EQ(ParseEventType(EventTypeName(t)), t);
  }
  EXPECT_EQ(EventTypeName(EventType::kModified), "MODIFIED");
  EXPECT_EQ(ParseEventType("CHANGED"), std::nullopt);
}

// The parts of a document a status write of an undecodable object is made from: members kept and
// replaced as their exact text, the key read from the metadata whatever the rest holds.
TEST(Documents, MembersKeptAndReplacedAsText) {
  const std::string doc =
      R"({"kind":"Provision","metadata":{"name":"p","namespace":"shop","resourceVersion":"7"},)"
      R"("spec":{"nodes":"x","deep":[[[1]]]},"status":{"phase":"ok"}})";
  struct Case {
    std::string_view document;
    std::string kept;                 // KeepMembers(metadata, status)
    std::optional<std::string> with;  // ReplaceMember(status, {"phase":"error"})
  };
  // Values are copied as they stand, but the separators around them are written anew: in the
  // second row ` , "spec" : 1` comes out as `,"spec":1`.
  const Case cases[] = {
      {doc,
       R"({"metadata":{"name":"p","namespace":"shop","resourceVersion":"7"},"status":{"phase":"ok"}})",
       R"({"kind":"Provision","metadata":{"name":"p","namespace":"shop","resourceVersion":"7"},)"
       R"("spec":{"nodes":"x","deep":[[[1]]]},"status":{"phase":"error"}})"},
      // No status yet: it is added last.
      {R"({"metadata":{"name":"q"} , "spec" : 1})", R"({"metadata":{"name":"q"}})",
       R"({"metadata":{"name":"q"},"spec":1,"status":{"phase":"error"}})"},
      // A key with escapes keeps its meaning.
      {R"({"a\"b":1})", "{}", R"({"a\"b":1,"status":{"phase":"error"}})"},
      // No object: nothing kept, nothing to replace.
      {"[1,2]", "{}", std::nullopt},
      {R"({"metadata":{"name":)", "{}", std::nullopt},
  };
  // On a document that is no complete object the two differ: KeepMembers falls back to "{}", while
  // ReplaceMember returns nullopt, so its caller can tell that there is nothing to write. The
  // truncated last row shows that a half-read metadata member is not kept.
  for (const Case& c : cases) {
    EXPECT_EQ(KeepMembers(c.document, {"metadata", "status"}), c.kept) << c.document;
    EXPECT_EQ(ReplaceMember(c.document, "status", R"({"phase":"error"})"), c.with) << c.document;
  }
  std::string version;
  // The call fills `version` as a side result, so it has to come before the check of it. ObjectKey
  // lists the namespace first, whatever the order in the document.
  EXPECT_EQ(DocumentKey(doc, &version), (ObjectKey{"shop", "p"}));
  EXPECT_EQ(version, "7");
}

}  // namespace
}  // namespace tessaly::kube
