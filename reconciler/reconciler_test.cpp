/*
 * Drives step handling, the writes and the read that opens a pass against the fixture's store, and
 * checks the returned value, the log records and what the store was asked or now holds. A typical
 * test stores an object, clears the log records and request counts so that the setup does not
 * count, makes the call, and reads the object back from the store. The order matters: clearing
 * before the setup would count its create, and an object never stored has no UID and takes another
 * path. Tables of cases share one store, so their rows use distinct names where each row stores an
 * object.
 */
#include "reconciler/reconciler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kube/client/client.h"
#include "reconciler/reason.h"
#include "reconciler/test_fixture.h"
#include "utils/objerror/objerror.h"

namespace tessaly::reconciler::testing {
namespace {

using Strings = std::vector<std::string>;
using kube::testing::Injection;
using kube::testing::kWidgetKind;

// Names the resource in the API errors built by hand here; the plural and group show up in the
// expected texts, as in widgets.test.qel.vorn "w" not found.
const kube::GroupResource kWidgets{"test.qel.vorn", "widgets"};

class HandleStepTest : public ReconcilerFixture {};

// The kind of a step error keeps the cause's text and the cause itself, and is found through any
// later wrapping or joining; neither kind is taken for the other.
TEST(StepErrorKinds, KeepTheTextAndSurviveWrapping) {
  const Error cause = Error::New("operation failed");
  // The cause sits two levels down: ErrPermanent attaches the Errorf error, which in turn wraps
  // `cause` through %w. The Is check below has to walk both.
  const Error permanent = ErrPermanent(Errorf("%w: disk", cause));
  const Error waiting = ErrWaiting(Error::New("for dependency db"));
  EXPECT_EQ(permanent.Message(), "operation failed: disk");
  EXPECT_EQ(waiting.Message(), "for dependency db");
  EXPECT_TRUE(Is(permanent, cause));

  // The two flags are checked separately because they do not exclude each other: the last row
  // joins both kinds and both are found. HandleStep asks for waiting first, so such an error would
  // end as a wait.
  struct Case {
    const char* what;
    Error err;
    bool waiting;
    bool permanent;
  } cases[] = {
      {"plain", cause, false, false},
      {"permanent", permanent, false, true},
      {"waiting", waiting, true, false},
      {"wrapped", Errorf("config: %w", waiting), true, false},
      {"joined", Error::Wrap("two", {Error::New("other"), permanent}), false, true},
      {"both joined", Error::Wrap("two", {permanent, waiting}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsWaiting(c.err), c.waiting);
    EXPECT_EQ(IsPermanent(c.err), c.permanent);
  }
}

// One row per way out of HandleStep. Each row fixes the step error, the hook and the fate of the
// status write, then states the returned pair, the stored phase and reason, the records and the
// number of status requests.
TEST_F(HandleStepTest, PhasesRetriesAndRecords) {
  const Error waiting = ErrWaiting(Error::New("for node getting an IP"));
  const Error permanent = ErrPermanent(Error::New("no such size"));
  const Error plain = Error::New("disk full");
  // Wrapped on purpose: a conflict must be recognised through the text a failed update puts around
  // it, else the step would write an error phase for a mere race.
  const Error conflict =
      Errorf("unable to update: %w", kube::NewConflict(kWidgets, "w", kube::kConflictModified));
  const Error invalid = kube::NewInvalid({"test.qel.vorn", "Widget"}, "w",
                                         {kube::InvalidValue("metadata.labels", "a b", "bad")});
  const Error operator_wait = ErrWaiting(Error::New("for operator instance"));
  // A not-found is neither a conflict nor an invalid object, so when the status write fails with
  // it, the write's error replaces the step's. The conflict below leaves the step's error in
  // place.
  const Error gone = kube::NewNotFound(kWidgets, "w");
  const Error status_conflict = kube::NewConflict(kWidgets, "w", kube::kConflictModified);
  const BeforeStatusUpdateFunc failing_hook = [] { return Error::New("hook failed"); };

  // Which error HandleStep returns: none, the step's own, or the one of the failed status write.
  enum class Want { kNothing, kStepError, kWriteError };
  struct Case {
    const char* what;
    Error step_err;
    BeforeStatusUpdateFunc hook;
    // Injected into the store for status updates; nullopt lets the write through.
    std::optional<Error> status_write_fails;
    bool continue_ = false;
    Want want = Want::kNothing;
    std::string phase;   // stored afterwards
    std::string reason;  // stored afterwards
    Strings records;     // info and above
    // Counts requests, not successes: the rows with a failing status write expect 1 although
    // nothing is stored.
    std::size_t status_writes = 0;
  };
  // Two results are easy to misread. When the hook fails during a wait, the stored phase is
  // "error", yet nothing is returned and "reconciler waiting" is logged, because the kind is taken
  // from the step error before the hook runs. When the status write fails, the stored phase and
  // reason stay empty although the object in memory already has them.
  const Case cases[] = {
      {"no error", Error(), {}, std::nullopt, true, Want::kNothing, "", "", {}, 0},
      {"waiting",
       waiting,
       {},
       std::nullopt,
       false,
       Want::kNothing,
       "waiting",
       "for node getting an IP",
       {"INFO update resource status", "INFO reconciler waiting"},
       1},
      {"plain error retried",
       plain,
       {},
       std::nullopt,
       false,
       Want::kStepError,
       "error",
       "disk full",
       {"INFO update resource status"},  // passed on: the controller logs it
       1},
      {"permanent",
       permanent,
       {},
       std::nullopt,
       false,
       Want::kNothing,
       "error",
       "no such size",
       {"INFO update resource status", "ERROR reconciler error"},
       1},
      {"conflict",
       conflict,
       {},
       std::nullopt,
       false,
       Want::kStepError,
       "",
       "",
       {},  // passed on: the controller logs it
       0},
      {"invalid",
       invalid,
       {},
       std::nullopt,
       false,
       Want::kStepError,
       "",
       "",
       {},  // passed on: the controller logs it
       0},
      {"hook fails while waiting",
       operator_wait,
       failing_hook,
       std::nullopt,
       false,
       Want::kNothing,
       "error",
       "hook failed: for operator instance",
       {"INFO update resource status", "INFO reconciler waiting"},
       1},
      {"status write not found",
       plain,
       {},
       gone,
       false,
       Want::kWriteError,
       "",
       "",
       {"INFO update resource status"},  // passed on: the controller logs it
       1},
      {"status write conflict",
       plain,
       {},
       status_conflict,
       false,
       Want::kStepError,
       "",
       "",
       {"INFO update resource status"},  // the conflict at debug level
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the failure a previous row may have injected, which would otherwise hit this row's
    // status write.
    store_->ClearInjections();
    // The row's index makes the name, w-0 to w-8, as objects of earlier rows are still in the
    // store and a repeated name would be refused.
    Widget w = Created(NewWidget(std::string("w-") + std::to_string(&c - cases)));
    if (c.status_write_fails) {
      store_->Inject(
          {.verb = Verb::kUpdateStatus, .kind = kWidgetKind, .error = *c.status_write_fails});
    }
    // After the creation, so that the records and counts below belong to HandleStep alone.
    ClearRecords();
    store_->ClearWrites();
    // The attribute added here marks records written through the step's logger; the loop at the
    // end looks for it.
    const log::Logger step_log = r_.Log.With("Widget", "ns/" + w.name);

    auto [cont, err] = r_.HandleStep({}, step_log, w, c.step_err, c.hook);

    EXPECT_EQ(cont, c.continue_);
    switch (c.want) {
      case Want::kNothing:
        EXPECT_FALSE(err) << err.Message();
        break;
      case Want::kStepError:
        EXPECT_EQ(err, c.step_err) << err.Message();
        break;
      case Want::kWriteError:
        // The text is the verb, the kind, the quoted namespace and name, and then the cause. The
        // cause also stays attached, so IsNotFound still holds.
        EXPECT_EQ(err.Message(), "unable to update status Widget \"ns/" + w.name +
                                     "\": " + c.status_write_fails->Message());
        EXPECT_TRUE(kube::IsNotFound(err));
        break;
    }
    EXPECT_EQ(Messages(), c.records);
    // The step's error is returned here, so the write's conflict shows only in a debug record.
    // That record carries the wrapped error, hence the comparison of the ending only.
    if (c.status_write_fails && kube::IsConflict(*c.status_write_fails)) {
      const log::Record told = Find(log::LevelDebug, "temporary api error");
      EXPECT_TRUE(AttrText(told, "error").ends_with(c.status_write_fails->Message()))
          << AttrText(told, "error");
    }
    EXPECT_EQ(store_->Requests(Verb::kUpdateStatus), c.status_writes);
    // The phase must travel through the status subresource; a plain update would carry the rest of
    // the object too.
    EXPECT_EQ(store_->Requests(Verb::kUpdate), 0u);
    // Read from the store, since the object in memory keeps the new phase even when the write
    // failed.
    const Widget stored = Stored<Widget>(w.name);
    EXPECT_EQ(stored.status.phase.str(), c.phase);
    EXPECT_EQ(stored.status.reason, c.reason);
    for (const log::Record& rec : Records()) {
      if (rec.message == "reconciler waiting" || rec.message == "reconciler error") {
        // The record quotes the step's error alone, also when a failed hook has put its own text
        // in front of the stored reason.
        EXPECT_EQ(AttrText(rec, "error"), c.step_err.Message());
        EXPECT_EQ(AttrText(rec, "Widget"), "ns/" + w.name) << "through the step logger";
      }
    }
  }
}

// HandleStep clones the object before it sets phase and reason. On the second pass both already
// have these values, the difference list is empty, and the update returns before it logs or sends.
// The wait itself is still logged.
TEST_F(HandleStepTest, TheSameWaitOnTheNextPassWritesNothing) {
  Widget w = Created(NewWidget("w"));
  const Error waiting = ErrWaiting(Error::New("for node getting an IP"));
  ASSERT_FALSE(r_.HandleStep({}, r_.Log, w, waiting).err);

  // Read anew, as the next pass would, so that the phase and reason come from the store and not
  // from the first call's object.
  Widget again;
  Widget snapshot;
  ASSERT_FALSE(r_.GetWithCopy({}, {"ns", "w"}, again, snapshot));
  ClearRecords();
  store_->ClearWrites();
  auto [cont, err] = r_.HandleStep({}, r_.Log, again, waiting);
  EXPECT_FALSE(cont);
  EXPECT_FALSE(err);
  EXPECT_EQ(store_->Requests(Verb::kUpdateStatus), 0u);
  EXPECT_EQ(Messages(log::LevelTrace), Strings{"INFO reconciler waiting"});
}

// A step error that quotes a large text (a failing pattern of 129 KB) leaves a reason within the
// bound, cut between characters and marked as cut; a reason of the bound's size stays whole.
TEST_F(HandleStepTest, LongReasonsAreBounded) {
  // Two-byte characters from an odd offset, so that a cut at the bound would split one.
  const std::string pattern = "x" + [] {
    std::string out;
    for (int i = 0; i < 64 * 1024; ++i) out += "\u00e9";
    return out;
  }();
  // Exactly 4096 bytes, the largest size that is returned untouched; one byte more would be cut.
  const std::string whole(kMaxReasonBytes, 'r');
  struct Case {
    std::string what;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"a long pattern", "invalid pattern " + pattern, true},
      {"exactly the bound", whole, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Widget w = Created(NewWidget("w-" + std::to_string(&c - cases)));
    // A permanent error makes HandleStep return nothing, so an error here could only come from the
    // status write.
    ASSERT_FALSE(r_.HandleStep({}, r_.Log, w, ErrPermanent(Error::New(c.text))).err);
    const std::string reason = Stored<Widget>(w.name).status.reason;
    if (!c.cut) {
      EXPECT_EQ(reason, c.text);
      continue;
    }
    // With the numbers of the first row: the text has 16 + 1 + 131072 = 131089 bytes and the note
    // 31, so the cut falls at 4096 - 31 = 4065. Characters start at odd offsets from 17 on, so
    // 4065 bytes are kept and the reason is 4096 bytes long.
    EXPECT_LE(reason.size(), kMaxReasonBytes);
    // Guards against cutting too much. The note counts towards the size, and stepping back to the
    // start of a UTF-8 character costs at most three bytes, so 64 is a loose margin.
    EXPECT_GT(reason.size(), kMaxReasonBytes - 64);
    const std::string note = " ... (cut, " + std::to_string(c.text.size()) + " bytes in all)";
    ASSERT_TRUE(reason.ends_with(note)) << reason.substr(reason.size() - 64);
    // Without the note the rest must be an unchanged beginning of the error's text.
    const std::string kept = reason.substr(0, reason.size() - note.size());
    EXPECT_TRUE(c.text.starts_with(kept));
    // Whole characters only: the kept part ends with a complete "\u00e9".
    EXPECT_TRUE(kept.ends_with("\u00e9"));
  }
}

// The widget is built but not created, so its UID is empty. HandleStep checks that before it looks
// at the kind of error, and even a plain error is dropped without a retry.
TEST_F(HandleStepTest, AnObjectNeverStoredEndsQuietly) {
  Widget w = NewWidget("w");
  auto [cont, err] = r_.HandleStep({}, r_.Log, w, Error::New("boom"));
  EXPECT_FALSE(cont);
  EXPECT_FALSE(err);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(store_->Writes().empty());
}

// A kind without the common status has nothing to write the phase into: the error is still
// returned, for the controller to log and retry.
TEST_F(HandleStepTest, AKindWithoutCommonStatusWritesNoStatus) {
  core::v1::ConfigMap cm = NewConfigMap("cm");
  // Created through the client to give the object a UID; without one HandleStep would return
  // nothing and the comparison with the plain error below would fail.
  ASSERT_FALSE(client_->Create(cm));
  store_->ClearWrites();
  const Error plain = Error::New("boom");
  auto [cont, err] = r_.HandleStep({}, r_.Log, cm, plain);
  EXPECT_FALSE(cont);
  EXPECT_EQ(err, plain);
  EXPECT_EQ(Messages(), Strings{});
  EXPECT_TRUE(store_->Writes().empty());
}

class WriteTest : public ReconcilerFixture {};

// An update is decided by the difference from the snapshot: an equal pair returns before logging,
// a changed field sends one request, and the refreshed snapshot makes the repeated call quiet
// again.
TEST_F(WriteTest, UpdateSendsOnlyChanges) {
  Widget w = Created(NewWidget("w"));
  Widget snapshot = w;
  ClearRecords();
  store_->ClearWrites();

  ASSERT_FALSE(r_.Update({}, w, snapshot));
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 0u);
  EXPECT_TRUE(Records().empty());

  w.spec.size = 2;
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 1u);
  // The same message is written twice, at info level with the differences and at trace level with
  // the full contents.
  EXPECT_EQ(Messages(log::LevelTrace), (Strings{"INFO update resource", "TRACE update resource"}));
  const log::Record info = Find(log::LevelInfo, "update resource");
  EXPECT_EQ(AttrText(info, "controller"), "Widget");
  EXPECT_EQ(AttrText(info, "resource"), "Widget ns/w");
  EXPECT_EQ(AttrText(info, "diff"), "[Spec.Size: 2 != 1]");
  // The contents are a comparison with a null pointer, which gives a list of one text. That is why
  // they open with a bracket before the object and end with the nil pointer.
  const std::string contents = AttrText(Find(log::LevelTrace, "update resource"), "contents");
  EXPECT_EQ(contents.rfind("[&Widget{", 0), 0u) << contents;
  EXPECT_NE(contents.find("Size:2,"), std::string::npos) << contents;
  EXPECT_TRUE(contents.ends_with(" != <nil pointer>]")) << contents;

  // The snapshot is what the server holds now; the same object again sends nothing.
  EXPECT_EQ(snapshot.resource_version, Stored<Widget>("w").resource_version);
  // The object takes the new version from the answer, so a later write in the same pass is not
  // sent with the old one.
  EXPECT_EQ(w.resource_version, snapshot.resource_version);
  EXPECT_EQ(snapshot.spec.size, 2);
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 1u);
}

// The snapshot is decoded from the object's own document with an empty map added, so the one
// difference between the two is absent against empty.
TEST_F(WriteTest, AnAbsentMapEqualsAnEmptyOne) {
  Widget w = Created(NewWidget("w"));
  Widget snapshot;
  std::string doc;
  ASSERT_FALSE(w.MarshalJson(doc));
  // The document must not have the member yet, or the insertion below would repeat it.
  ASSERT_EQ(doc.find("settings"), std::string::npos);
  // The text searched for is 8 characters long, so the insertion lands right behind the opening
  // brace. The trailing comma relies on another member following in the spec.
  doc.insert(doc.find("\"spec\":{") + 8, "\"settings\":{},");
  ASSERT_FALSE(snapshot.UnmarshalJson(doc)) << doc;
  store_->ClearWrites();
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 0u);
}

// Dry run stops after logging and before the client is called. Nothing comes back to refresh the
// snapshot or fill in a UID, so repeating a call logs the same write again.
TEST_F(WriteTest, DryRunLogsEveryWriteAndSendsNothing) {
  Widget w = Created(NewWidget("w"));
  Widget snapshot = w;
  store_->ClearWrites();
  ClearRecords();
  r_.DryRun = true;

  w.spec.color = "blue";
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  // The snapshot still says red, so the same difference is found and logged a second time.
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  ASSERT_FALSE(r_.Delete({}, w));
  Widget fresh = NewWidget("new");
  Widget fresh_snapshot;
  ASSERT_FALSE(r_.Upsert({}, fresh, fresh_snapshot));
  // Still without a UID after the first call, so this is a create again and not an update.
  ASSERT_FALSE(r_.Upsert({}, fresh, fresh_snapshot));

  EXPECT_EQ(Messages(),
            (Strings{"INFO update resource", "INFO update resource", "INFO delete resource",
                     "INFO create resource", "INFO create resource"}));
  std::vector<std::string> diffs;
  for (const log::Record& rec : Records()) {
    // The level is checked too, because the trace record has the same message but carries
    // `contents` instead of `diff`.
    if (rec.level == log::LevelInfo && rec.message == "update resource") {
      diffs.push_back(AttrText(rec, "diff"));
    }
  }
  EXPECT_EQ(diffs, (Strings{"[Spec.Color: blue != red]", "[Spec.Color: blue != red]"}));
  EXPECT_TRUE(store_->Writes().empty());
  EXPECT_TRUE(fresh.uid.empty());
  EXPECT_EQ(snapshot.spec.color, "red");
  EXPECT_EQ(Stored<Widget>("w").spec.color, "red");
}

// A status update carries only the status; the spec change made before it stays a difference and
// goes out with the next update.
TEST_F(WriteTest, UpdateStatusKeepsOtherChangesForTheNextUpdate) {
  Widget w = Created(NewWidget("w"));
  Widget snapshot = w;
  store_->ClearWrites();
  ClearRecords();

  w.spec.size = 5;
  w.status.phase = service::v1::StatusPhaseOk;
  ASSERT_FALSE(r_.UpdateStatus({}, w, snapshot));
  const log::Record info = Find(log::LevelInfo, "update resource status");
  // The comparison covers the whole object, so the spec change is listed although this request
  // does not store it. Nothing follows the last != because the phase was empty before.
  EXPECT_EQ(AttrText(info, "diff"), "[Spec.Size: 5 != 1 Status.CommonStatus.Phase: ok != ]");
  EXPECT_EQ(store_->Requests(Verb::kUpdateStatus), 1u);
  Widget stored = Stored<Widget>("w");
  EXPECT_EQ(stored.spec.size, 1);
  EXPECT_EQ(stored.status.phase.str(), "ok");
  // The snapshot holds the server's answer, still size 1, while the object keeps 5. This gap is
  // what makes the next Update send the spec.
  EXPECT_EQ(snapshot.spec.size, 1);
  EXPECT_EQ(w.spec.size, 5);

  ASSERT_FALSE(r_.Update({}, w, snapshot));
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 1u);
  stored = Stored<Widget>("w");
  EXPECT_EQ(stored.spec.size, 5);
  EXPECT_EQ(stored.status.phase.str(), "ok");
  // Object and snapshot now agree in both parts, so neither call sends anything: the two writes
  // counted below are the status update and the update above.
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  ASSERT_FALSE(r_.UpdateStatus({}, w, snapshot));
  EXPECT_EQ(store_->Writes().size(), 2u) << "nothing left to send";
}

// The UID alone decides. The first call creates and writes the server's UID into the object, which
// turns the second call into an update.
TEST_F(WriteTest, UpsertCreatesThenUpdates) {
  Widget w = NewWidget("w");
  Widget snapshot;
  ASSERT_FALSE(r_.Upsert({}, w, snapshot));
  EXPECT_FALSE(w.uid.empty());
  EXPECT_EQ(store_->Requests(Verb::kCreate), 1u);
  EXPECT_EQ(snapshot.uid, w.uid);

  w.spec.size = 3;
  ASSERT_FALSE(r_.Upsert({}, w, snapshot));
  EXPECT_EQ(store_->Requests(Verb::kCreate), 1u);
  EXPECT_EQ(store_->Requests(Verb::kUpdate), 1u);
  EXPECT_EQ(Stored<Widget>("w").spec.size, 3);
}

TEST_F(WriteTest, CreateFillsTypeInformationAndNamesGeneratedObjects) {
  Widget w = NewWidget("");
  w.generate_name = "w-";
  Widget snapshot;
  ASSERT_FALSE(r_.Create({}, w, snapshot));
  EXPECT_EQ(w.kind, "Widget");
  EXPECT_EQ(w.api_version, "test.qel.vorn/v1");
  // The two characters of the prefix and a suffix of five added on creation.
  EXPECT_EQ(w.name.size(), 7u) << w.name;
  EXPECT_EQ(snapshot.name, w.name);
  EXPECT_EQ(snapshot.resource_version, w.resource_version);
  // The record is written before the request, when the final name is not known yet, so it shows
  // the prefix with dots.
  EXPECT_EQ(AttrText(Find(log::LevelInfo, "create resource"), "resource"), "Widget ns/w-...");
  const std::string contents = AttrText(Find(log::LevelTrace, "create resource"), "contents");
  // Rendered before the request as well: the name is still empty, which leaves the blank in front
  // of the prefix.
  EXPECT_NE(contents.find("ObjectMeta:{ w- ns "), std::string::npos) << contents;

  // Type information that is partly set is left alone.
  r_.DryRun = true;
  // The registry is asked only when the type information is wholly empty. Here the version is set,
  // so the kind stays empty, and dry run keeps the incomplete object from being sent.
  Widget partial = NewWidget("partial");
  partial.api_version = "test.qel.vorn/v1";
  Widget partial_snapshot;
  ASSERT_FALSE(r_.Create({}, partial, partial_snapshot));
  EXPECT_TRUE(partial.kind.empty());
}

TEST_F(WriteTest, CreateWithoutKnownKindFailsBeforeAnything) {
  kube::Scheme empty;
  kube::Scheme twice;
  ASSERT_FALSE(kube::testing::AddWidgetToScheme(twice));
  // Registers the same C++ type under a second kind, so a lookup by type finds both Widget and
  // Gadget and cannot choose.
  ASSERT_FALSE((twice.Add<Widget, WidgetList>(kube::testing::kWidgetGroupVersion, "Gadget",
                                              "GadgetList", "gadgets")));
  struct Case {
    const char* what;
    const kube::Scheme* scheme;
    Error want;
  };
  const Case cases[] = {
      {"unknown", &empty, ErrNoGroupVersionKindFound},
      {"no registry", nullptr, ErrNoGroupVersionKindFound},
      {"two kinds", &twice, ErrMultipleGroupVersionKindFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null registry is treated like one without kinds, so it gives the same error as the empty
    // one.
    r_.Scheme = c.scheme;
    Widget w = NewWidget("w");
    Widget snapshot;
    const Error err = r_.Create({}, w, snapshot);
    EXPECT_TRUE(Is(err, c.want));
    // Compares the beginning only: rfind with position 0 matches at the start or not at all. The
    // object's text follows the colon.
    EXPECT_EQ(
        err.Message().rfind("GroupVersionKind empty and " + c.want.Message() + ": &Widget{", 0), 0u)
        << err.Message();
    // The kind is resolved before the first record and the request, so a failure there leaves no
    // trace of a create.
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(store_->Writes().empty());
  }
}

TEST_F(WriteTest, FailedWritesNameVerbAndObject) {
  Widget w = Created(NewWidget("w"));
  Widget snapshot = w;
  Widget dup = NewWidget("w");
  Widget dup_snapshot;
  Error err = r_.Create({}, dup, dup_snapshot);
  EXPECT_TRUE(kube::IsAlreadyExists(err));
  EXPECT_EQ(err.Message().rfind("unable to create Widget \"ns/w\": ", 0), 0u) << err.Message();
  // The snapshot is assigned after a successful create only, so it is still the default object.
  EXPECT_TRUE(dup_snapshot.uid.empty());

  // Copied before the update below and so left with the old resource version; its own update then
  // meets a conflict.
  Widget stale = w;
  w.spec.size = 2;
  ASSERT_FALSE(r_.Update({}, w, snapshot));
  // Copied before the size changes, since without a difference the update would return without a
  // request.
  Widget stale_snapshot = stale;
  stale.spec.size = 3;
  err = r_.Update({}, stale, stale_snapshot);
  EXPECT_TRUE(kube::IsConflict(err));
  EXPECT_EQ(err.Message().rfind("unable to update Widget \"ns/w\": ", 0), 0u) << err.Message();
  EXPECT_EQ(stale_snapshot.spec.size, 1) << "a failed write leaves the snapshot";

  store_->Inject({.verb = Verb::kUpdateStatus,
                  .kind = kWidgetKind,
                  .error = kube::NewNotFound(kWidgets, "w"),
                  .times = 1});
  // Gives the status update something to send; with nothing changed it would not reach the
  // injected error.
  w.status.phase = service::v1::StatusPhaseOk;
  err = r_.UpdateStatus({}, w, snapshot);
  EXPECT_TRUE(kube::IsNotFound(err));
  EXPECT_EQ(err.Message(),
            "unable to update status Widget \"ns/w\": widgets.test.qel.vorn \"w\" not found");

  Widget missing = NewWidget("missing");
  // Set by hand because Delete, unlike Create, does not fill in type information from the
  // registry, and the error text names the kind.
  missing.kind = "Widget";
  err = r_.Delete({}, missing);
  EXPECT_TRUE(kube::IsNotFound(err));
  EXPECT_EQ(err.Message(),
            "unable to delete Widget \"ns/missing\": widgets.test.qel.vorn \"missing\" not found");
}

TEST_F(WriteTest, DeleteLogsAndDeletes) {
  Widget w = Created(NewWidget("w"));
  ClearRecords();
  ASSERT_FALSE(r_.Delete({}, w));
  // Even at trace level a delete leaves one record, as it does not log the object's contents.
  EXPECT_EQ(Messages(log::LevelTrace), Strings{"INFO delete resource"});
  EXPECT_EQ(AttrText(Records().front(), "resource"), "Widget ns/w");
  Widget out;
  EXPECT_TRUE(kube::IsNotFound(client_->Get({"ns", "w"}, out)));
}

TEST_F(WriteTest, GetWithCopy) {
  Widget w = Created(NewWidget("w"));
  Widget object;
  Widget snapshot;
  ASSERT_FALSE(r_.GetWithCopy({}, {"ns", "w"}, object, snapshot));
  EXPECT_EQ(object.uid, w.uid);
  EXPECT_TRUE(compare::Equal(object, snapshot));
  // Separate copies: a change to one never reaches the other.
  object.spec.settings["k"] = "v";
  EXPECT_TRUE(snapshot.spec.settings.empty());

  // A failed read is returned unchanged and leaves the snapshot.
  snapshot.spec.size = 42;
  // The size of 42 set just before is a marker: it would be overwritten if a failed read touched
  // the snapshot.
  const Error not_found = r_.GetWithCopy({}, {"ns", "nope"}, object, snapshot);
  EXPECT_TRUE(kube::IsNotFound(not_found));
  EXPECT_EQ(not_found.Message(), "widgets.test.qel.vorn \"nope\" not found");
  EXPECT_EQ(snapshot.spec.size, 42);

  // A stored document that does not decode into the kind is an error, not a crash.
  Result<std::string> bad = store_->Create(
      kWidgetKind, "ns",
      R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget","metadata":{"name":"bad"},"spec":{"size":"big"}})");
  // The store accepts the raw document although its size is a string; the mismatch comes up when
  // the read decodes it into the record.
  ASSERT_TRUE(bad.has_value()) << bad.error().Message();
  const Error undecodable = r_.GetWithCopy({}, {"ns", "bad"}, object, snapshot);
  EXPECT_TRUE(undecodable);
  EXPECT_NE(undecodable.Message().find("unable to decode"), std::string::npos)
      << undecodable.Message();
  EXPECT_EQ(snapshot.spec.size, 42);
}

// The read that starts a pass: a stored object goes on with its snapshot, a missing one ends the
// pass quietly, any other failure ends it with the error the manager retries.
TEST_F(WriteTest, FetchObjectEndsThePassOnlyWhenTheReadDoes) {
  Widget w = Created(NewWidget("w"));
  Widget object;
  Widget snapshot;
  // An empty optional means that the pass goes on.
  EXPECT_FALSE(r_.FetchObject({}, {"ns", "w"}, object, snapshot).has_value());
  EXPECT_EQ(object.uid, w.uid);
  EXPECT_TRUE(compare::Equal(object, snapshot));

  std::optional<Result<kube::ReconcileResult>> gone =
      r_.FetchObject({}, {"ns", "nope"}, object, snapshot);
  ASSERT_TRUE(gone.has_value());
  // Two layers: the optional says that the pass ends, the result inside says how. A missing object
  // ends it without an error and with no requeue time, so nothing is retried.
  ASSERT_TRUE(gone->has_value()) << gone->error().Message();
  EXPECT_EQ((*gone)->requeue_after.count(), 0);

  store_->Inject({.verb = Verb::kGet, .kind = kWidgetKind, .error = Error::New("down")});
  std::optional<Result<kube::ReconcileResult>> failed =
      r_.FetchObject({}, {"ns", "w"}, object, snapshot);
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  // The prefix is added around the cause, and since the cause is not a not-found, the error goes
  // to the manager for a retry.
  EXPECT_EQ(failed->error().Message(), "unable to fetch object: down");
  EXPECT_FALSE(kube::IsNotFound(failed->error()));
}

// Credentials never reach a record in the clear: the difference list and the contents mask them,
// and so does the text of an object in an error.
TEST_F(WriteTest, SecretsAreMaskedInRecordsAndErrors) {
  Vault v;
  v.name = "v";
  v.namespace_ = "ns";
  v.spec.owner = "alice";
  v.spec.credentials["password"] = "hunter2";
  Vault snapshot;
  ASSERT_FALSE(r_.Create({}, v, snapshot));
  v.spec.credentials["password"] = "swordfish";
  v.spec.credentials["token"] = "tok-123";
  v.spec.owner = "bob";
  ASSERT_FALSE(r_.Update({}, v, snapshot));
  // Masking concerns texts only; the store receives the real value.
  EXPECT_EQ(Stored<Vault>("v").spec.credentials.at("password"), "swordfish") << "still written";
  // A changed password is still reported as a difference, with both sides masked. The token is
  // missing from the snapshot, which shows as no value.
  EXPECT_EQ(AttrText(Find(log::LevelInfo, "update resource"), "diff"),
            "[Spec.Owner: bob != alice Spec.Credentials.map[password]: <masked> != <masked> "
            "Spec.Credentials.map[token]: <masked> != <no value>]");

  kube::Scheme empty;
  // With no kind to be found, Create fails with an error that quotes the object's text, the third
  // place where a credential could appear.
  r_.Scheme = &empty;
  Vault unknown = v;
  // The earlier Create filled in the type information; left in place, the registry would not be
  // asked and the error would not arise.
  unknown.kind.clear();
  unknown.api_version.clear();
  Vault unknown_snapshot;
  const Error err = r_.Create({}, unknown, unknown_snapshot);
  ASSERT_TRUE(err);

  std::vector<std::string> texts{err.Message()};
  for (const log::Record& rec : Records()) {
    for (const log::Attr& a : rec.attrs) texts.push_back(AttrText(rec, a.key));
  }
  // Makes sure that the search below has texts to look through: the error's message and the
  // attributes of the records.
  EXPECT_GE(texts.size(), 4u);
  for (const std::string& text : texts) {
    for (const char* secret : {"hunter2", "swordfish", "tok-123"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace tessaly::reconciler::testing
