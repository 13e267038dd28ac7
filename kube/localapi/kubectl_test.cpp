// The localapi binary with the real kubectl: the commands a developer and the end-to-end tests use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

using nlohmann::json;
using tessaly::testing::BackgroundProcess;
using tessaly::testing::ProcessResult;
using tessaly::testing::ProcessSpec;
using tessaly::testing::TempDir;
using ::testing::HasSubstr;

// SetUp probes this same path with access(), so the decision to skip and the later runs agree on
// one binary.
constexpr const char* kKubectl = "/usr/bin/kubectl";

// The root of the schema preserves unknown fields, so a Widget keeps a spec of any shape. The
// tests rely on this when they store size, tags, color and count without declaring them.
constexpr std::string_view kDefinition = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.test.qel.vorn
spec:
  group: test.qel.vorn
  scope: Namespaced
  names: {kind: Widget, plural: widgets, singular: widget, listKind: WidgetList}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// Gives each test its own localapi process, with its certificate, token, kubeconfig and state file
// in one temporary directory. The tests then drive that server through Ok, which demands success,
// or Run, which leaves the exit code to the caller. Objects last from step to step within a test
// but are not shared between tests.
class KubectlTest : public ::testing::Test {
 protected:
  // RestartKeepsTheObjects calls this a second time in the same test, so it must work in a
  // directory that already holds files from the first run. The certificate and port are chosen
  // anew, while state.json is left as the stopped server wrote it. A skip returns before server_
  // is filled.
  void SetUp() override {
    if (access(kKubectl, X_OK) != 0) GTEST_SKIP() << "kubectl is not installed";
    const std::string cert = dir_.path() + "/tls.crt";
    const std::string key = dir_.path() + "/tls.key";
    // The certificate is self-signed and carries the address as a subject alternative name,
    // because Go clients such as kubectl match an IP address against that and not against the CN.
    // With -nodes the key is written unencrypted, so no passphrase is asked for.
    auto made = tessaly::testing::RunProcess(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                  cert}});
    ASSERT_TRUE(made && made->exit_code == 0);
    const std::string token = dir_.Write("token", "t0ken\n");
    kubeconfig_ = dir_.path() + "/kubeconfig";
    const std::string address_file = dir_.path() + "/address";
    // A restart in the same directory must wait for the new server's file.
    std::filesystem::remove(address_file);
    // Nothing in the fixture writes the kubeconfig or the address file: both paths are handed to
    // the server, which has to fill them. The state file sits in dir_ too, which is how objects
    // outlive a restart.
    ProcessSpec spec{
        .program = LOCALAPI_BINARY,
        .args = {"--listen", "127.0.0.1:" + std::to_string(tessaly::testing::FreeLoopbackPort()),
                 "--address-file", address_file, "--kubeconfig", kubeconfig_, "--tls-cert-file",
                 cert, "--tls-key-file", key, "--token-file", token, "--state-file",
                 dir_.path() + "/state.json"}};
    auto started = BackgroundProcess::Start(spec, dir_.path() + "/localapi.log");
    ASSERT_TRUE(started) << started.error().Message();
    server_.emplace(std::move(*started));
    // The address file appearing is the sign that the server is up. The loop reports no timeout of
    // its own; it merely ends after 20 seconds, and the check of the https prefix below tells
    // whether an address arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(address_file) && std::chrono::steady_clock::now() < deadline) {
      // A server that dies while starting fails the test at once with its log, instead of using up
      // the 20 seconds.
      ASSERT_TRUE(server_->Running())
          << tessaly::testing::ReadWholeFile(dir_.path() + "/localapi.log");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The text is kept whole, including the last character, which RefusedWithoutTheToken cuts off
    // before it builds a URL from it.
    address_ = tessaly::testing::ReadWholeFile(address_file);
    ASSERT_THAT(address_, ::testing::StartsWith("https://127.0.0.1:"));
  }

  // GoogleTest calls this after a skipped or failed SetUp as well, when server_ may be empty.
  // Otherwise it is also a check of its own: every test expects the server to end with code 0 on
  // SIGTERM.
  void TearDown() override {
    if (!server_) return;
    const ProcessResult ended = server_->Stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_EQ(ended.exit_code, 0) << tessaly::testing::ReadWholeFile(dir_.path() + "/localapi.log");
  }

  // Only builds the description of the run. Run executes it to the end, the watch tests start it
  // in the background, and RefusedWithoutTheToken swaps its KUBECONFIG first.
  ProcessSpec Kubectl(std::vector<std::string> args, std::string input = "") const {
    return {.program = kKubectl,
            .args = std::move(args),
            // kubectl keeps its discovery cache under $HOME.
            .env = {{"KUBECONFIG", kubeconfig_}, {"HOME", dir_.path()}},
            .stdin_data = std::move(input),
            .timeout = std::chrono::seconds(30)};
  }

  // Does not judge the exit code, so it suits commands that are meant to fail. A process that
  // could not be run is recorded as a failure and yields an empty result; ASSERT macros cannot be
  // used here because the function returns a value.
  ProcessResult Run(std::vector<std::string> args, std::string input = "") const {
    auto result = tessaly::testing::RunProcess(Kubectl(std::move(args), std::move(input)));
    EXPECT_TRUE(result) << result.error().Message();
    return result ? *result : ProcessResult{};
  }

  // Runs kubectl and expects it to succeed; returns its output.
  std::string Ok(std::vector<std::string> args, std::string input = "") const {
    // The command line is put together for the failure message before args is moved from.
    std::string line;
    for (const auto& a : args) line += a + " ";
    const ProcessResult r = Run(std::move(args), std::move(input));
    // A failure is recorded but the test goes on. Only standard output is returned, so a test that
    // wants to check warnings on standard error must use Run.
    EXPECT_EQ(r.exit_code, 0) << "kubectl " << line << "\n" << r.out << r.err;
    return r.out;
  }

  // Declared first and so destroyed last: the directory outlasts server_, whose files lie in it.
  TempDir dir_;
  std::string kubeconfig_;
  std::string address_;
  // Empty until a server has started, and again between the two servers of RestartKeepsTheObjects.
  std::optional<BackgroundProcess> server_;
};

// The steps build on one another: the definition must be applied before a Widget can be, and each
// later check reads what the steps before it left in the server.
TEST_F(KubectlTest, CustomKindLifeCycle) {
  EXPECT_THAT(
      Ok({"apply", "-f", "-"}, std::string(kDefinition)),
      HasSubstr("customresourcedefinition.apiextensions.k8s.io/widgets.test.qel.vorn created"));
  const std::string widget = R"(apiVersion: test.qel.vorn/v1
kind: Widget
metadata: {name: w1, namespace: default}
spec: {size: 3, tags: [a, b]}
)";
  EXPECT_THAT(Ok({"apply", "-f", "-"}, widget), HasSubstr("widget.test.qel.vorn/w1 created"));
  json got = json::parse(Ok({"get", "widget", "w1", "-o", "json"}));
  // Both sides are parsed JSON, so key order and spacing in kubectl's output do not matter.
  EXPECT_EQ(got["spec"], json::parse(R"({"size":3,"tags":["a","b"]})"));

  // apply again with a change: the three-way merge patch.
  std::string changed = widget;
  // The 7 is the length of "size: 3" and must change with the searched text.
  changed.replace(changed.find("size: 3"), 7, "size: 4");
  EXPECT_THAT(Ok({"apply", "-f", "-"}, changed), HasSubstr("widget.test.qel.vorn/w1 configured"));
  EXPECT_THAT(Ok({"label", "widget", "w1", "team=blue"}), HasSubstr("labeled"));
  // The merge type is named because Kubernetes offers no strategic merge patch, kubectl's default,
  // for custom kinds.
  EXPECT_THAT(Ok({"patch", "widget", "w1", "--type", "merge", "-p", R"({"spec":{"color":"red"}})"}),
              HasSubstr("patched"));
  got = json::parse(Ok({"get", "widgets", "-l", "team=blue", "-o", "json"}));
  // An assertion, because the next line indexes the first item.
  ASSERT_EQ(got["items"].size(), 1u);
  // Shows that no write undid another: size 4 comes from the second apply, color from the patch,
  // and tags from the first apply.
  EXPECT_EQ(got["items"][0]["spec"], json::parse(R"({"size":4,"tags":["a","b"],"color":"red"})"));
  EXPECT_THAT(Ok({"get", "widgets"}), HasSubstr("w1"));

  EXPECT_THAT(Ok({"delete", "widget", "w1"}), HasSubstr(R"(widget.test.qel.vorn "w1" deleted)"));
  // kubectl delete waits by default until the object is gone, so this read needs no polling.
  const ProcessResult gone = Run({"get", "widget", "w1"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_THAT(gone.err, HasSubstr(R"(widgets.test.qel.vorn "w1" not found)"));
}

// A kind with a structural schema: kubectl explains it from the server's OpenAPI document and
// leaves the checking of fields to the server.
constexpr std::string_view kGadgetDefinition = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gadgets.test.qel.vorn
spec:
  group: test.qel.vorn
  scope: Namespaced
  names: {kind: Gadget, plural: gadgets, singular: gadget, listKind: GadgetList,
          shortNames: [gdg], categories: [gear]}
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    additionalPrinterColumns:
    - {name: Version, type: string, jsonPath: .spec.version}
    - {name: Phase, type: string, jsonPath: .status.phase}
    - {name: Age, type: date, jsonPath: .metadata.creationTimestamp}
    schema:
      openAPIV3Schema:
        type: object
        description: A gadget of the tests.
        properties:
          spec:
            type: object
            description: What the gadget is made of.
            properties:
              version: {type: string, description: The version of the gadget.}
              settings: {type: object, x-kubernetes-preserve-unknown-fields: true}
              clusters:
                type: array
                description: The gadget's clusters.
                items:
                  type: object
                  properties:
                    name: {type: string, description: The cluster's name.}
                    nodes: {type: integer, description: How many nodes it has.}
          status:
            type: object
            properties:
              phase: {type: string}
)";

// Follows one object with misspelt fields through creation and then through a patch, first with
// strict validation and then with warnings. The order matters: the strict attempt has to leave
// nothing behind for the next one to report "created".
TEST_F(KubectlTest, StructuralSchemaExplainedAndEnforced) {
  Ok({"apply", "-f", "-"}, std::string(kGadgetDefinition));
  EXPECT_THAT(Ok({"explain", "gadget.spec"}),
              ::testing::AllOf(HasSubstr("What the gadget is made of."), HasSubstr("clusters"),
                               HasSubstr("settings"), HasSubstr("version")));
  // The path names the array field and goes straight on to the fields of its items, without an
  // index.
  EXPECT_THAT(Ok({"explain", "gadget.spec.clusters"}),
              ::testing::AllOf(HasSubstr("The gadget's clusters."),
                               HasSubstr("The cluster's name."), HasSubstr("nodes")));
  EXPECT_THAT(Ok({"explain", "gadget.spec.clusters.nodes"}), HasSubstr("How many nodes it has."));

  // The three unknown fields sit at different places: a plain value in spec, an object in spec,
  // and a field inside a list item. The schema's settings accepts any content, but that does not
  // extend to "setings" beside it.
  const std::string misspelt = R"(apiVersion: test.qel.vorn/v1
kind: Gadget
metadata: {name: g}
spec:
  version: "1"
  versoin: "2"
  setings: {a: 1}
  clusters: [{name: a, nodse: 3}]
)";
  // Refused with --validate=strict, naming each field; nothing is stored.
  ProcessResult strict = Run({"apply", "--validate=strict", "-f", "-"}, misspelt);
  EXPECT_EQ(strict.exit_code, 1) << strict.out;
  // The paths are the server's, with the list index written out, as in spec.clusters[0].nodse.
  for (const char* field : {"spec.versoin", "spec.setings", "spec.clusters[0].nodse"}) {
    EXPECT_THAT(strict.err, HasSubstr(std::string("unknown field \"") + field + "\"")) << field;
  }
  EXPECT_EQ(Run({"get", "gadget", "g"}).exit_code, 1);

  // With warnings, the object is stored without the fields its schema lacks.
  ProcessResult warned = Run({"apply", "--validate=warn", "-f", "-"}, misspelt);
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_THAT(warned.out, HasSubstr("gadget.test.qel.vorn/g created"));
  for (const char* field : {"spec.versoin", "spec.setings", "spec.clusters[0].nodse"}) {
    EXPECT_THAT(warned.err, HasSubstr(std::string("Warning: unknown field \"") + field + "\""))
        << field;
  }
  // Of the five fields written, versoin, setings and nodse are dropped, which leaves version and a
  // cluster holding only its name.
  EXPECT_EQ(json::parse(Ok({"get", "gadget", "g", "-o", "json"}))["spec"],
            json::parse(R"({"version":"1","clusters":[{"name":"a"}]})"));

  // A change applied again goes through the patch path, judged the same way.
  std::string changed = misspelt;
  // The 12 counts version: "1" with its quotes. The search is case-sensitive, so the apiVersion
  // line above does not match.
  changed.replace(changed.find("version: \"1\""), 12, "version: \"3\"");
  strict = Run({"apply", "--validate=strict", "-f", "-"}, changed);
  EXPECT_EQ(strict.exit_code, 1) << strict.out;
  EXPECT_THAT(strict.err, HasSubstr("unknown field \"spec.versoin\""));
  // The refused patch changed nothing: the stored version is still 1, and becomes 3 only after the
  // run with warnings.
  EXPECT_EQ(Ok({"get", "gadget", "g", "-o", "jsonpath={.spec.version}"}), "1");
  warned = Run({"apply", "--validate=warn", "-f", "-"}, changed);
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_THAT(warned.err, HasSubstr("Warning: unknown field \"spec.versoin\""));
  EXPECT_EQ(Ok({"get", "gadget", "g", "-o", "jsonpath={.spec.version}"}), "3");
}

// Writes kubectl makes with --dry-run=server are answered but store nothing; values the schema
// refuses come back with the server's causes.
TEST_F(KubectlTest, ServerDryRunAndValuesTheSchemaRefuses) {
  Ok({"apply", "-f", "-"}, std::string(kGadgetDefinition));
  const std::string gadget = R"(apiVersion: test.qel.vorn/v1
kind: Gadget
metadata: {name: g, namespace: default}
spec: {version: "1", clusters: [{name: a, nodes: 3}]}
)";
  // A uid is assigned by the server, so finding one shows that the answer is the object as the
  // server would have created it, and not kubectl's own input.
  EXPECT_THAT(Ok({"create", "--dry-run=server", "-f", "-", "-o", "json"}, gadget),
              HasSubstr(R"("uid")"));
  EXPECT_THAT(Ok({"apply", "--dry-run=server", "-f", "-"}, gadget),
              HasSubstr("gadget.test.qel.vorn/g created (server dry run)"));
  EXPECT_EQ(Run({"get", "gadget", "g"}).exit_code, 1) << "nothing stored";

  std::string bad = gadget;
  // Turns the integer 3 into the string "3", the one change that breaks the schema; 8 is the
  // length of "nodes: 3".
  bad.replace(bad.find("nodes: 3"), 8, "nodes: \"3\"");
  // A dry run must meet the same checks as a real write, so both modes expect the same refusal.
  for (const char* dry : {"--dry-run=server", "--dry-run=none"}) {
    const ProcessResult refused = Run({"apply", dry, "-f", "-"}, bad);
    EXPECT_EQ(refused.exit_code, 1) << dry << refused.out;
    // The quoted "string" in the message is the type that was sent, not its value "3".
    EXPECT_THAT(refused.err,
                HasSubstr(R"(spec.clusters[0].nodes: Invalid value: "string": spec.clusters[0].)"
                          R"(nodes in body must be of type integer: "string")"))
        << dry;
  }
  // The word "created", not "configured", again shows that the dry runs and the refused writes
  // before it stored nothing.
  EXPECT_THAT(Ok({"apply", "-f", "-"}, gadget), HasSubstr("gadget.test.qel.vorn/g created"));
  EXPECT_THAT(Ok({"delete", "gadget", "g", "--dry-run=server"}),
              HasSubstr(R"(gadget.test.qel.vorn "g" deleted (server dry run))"));
  // The object can still be read after the dry-run deletion.
  EXPECT_EQ(Ok({"get", "gadget", "g", "-o", "jsonpath={.spec.version}"}), "1");
}

// kubectl prints the columns the definition declares, and finds the kind by its short name and
// its category.
TEST_F(KubectlTest, PrinterColumnsShortNamesAndCategories) {
  Ok({"apply", "-f", "-"}, std::string(kGadgetDefinition));
  // Must come before g2, since the server refuses objects in a namespace that does not exist.
  Ok({"create", "namespace", "team"});
  Ok({"apply", "-f", "-"},
     "apiVersion: test.qel.vorn/v1\nkind: Gadget\nmetadata: {name: g1}\n"
     "spec: {version: '7'}\n");
  // g2 has neither spec nor status, so its Version and Phase cells stay blank in the tables below.
  Ok({"apply", "-f", "-"},
     "apiVersion: test.qel.vorn/v1\nkind: Gadget\nmetadata: {name: g2, namespace: team}\n");
  // The definition turns on the status subresource, and by the Kubernetes rules a status sent to
  // the main resource is then ignored. It has to be patched through the subresource.
  Ok({"patch", "gadget", "g1", "--subresource=status", "--type", "merge", "-p",
      R"({"status":{"phase":"ok"}})"});
  const std::string table = Ok({"get", "gdg"});
  // MatchesRegex must match the entire output, so this also proves that there are no further
  // columns and that g2, in another namespace, is not listed. The age is expected in seconds,
  // which holds for an object created moments ago.
  EXPECT_THAT(table, ::testing::MatchesRegex("NAME +VERSION +PHASE +AGE\n"
                                             "g1 +7 +ok +[0-9]+s\n"));
  // Across all namespaces a NAMESPACE column comes first. In g2's row the spaces run from the name
  // straight to the age, over the two blank cells.
  EXPECT_THAT(Ok({"get", "gear", "-A"}),
              ::testing::MatchesRegex("NAMESPACE +NAME +VERSION +PHASE +AGE\n"
                                      "default +g1 +7 +ok +[0-9]+s\n"
                                      "team +g2 +[0-9]+s\n"));
  EXPECT_THAT(Ok({"get", "gadget", "g2", "-n", "team", "--no-headers"}),
              ::testing::MatchesRegex("g2 +[0-9]+s\n"));
  // Other forms are the objects as stored.
  EXPECT_EQ(Ok({"get", "gdg", "g1", "-o", "jsonpath={.status.phase}"}), "ok");

  // A watch prints the rows as the objects change.
  const std::string log = dir_.path() + "/watch.out";
  auto watch = BackgroundProcess::Start(Kubectl({"get", "gdg", "-w"}), log);
  ASSERT_TRUE(watch) << watch.error().Message();
  // Polls the log for up to 20 seconds, reading it from the start each time, so a row printed
  // before the call is found too.
  const auto seen = [&](const std::string& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::testing::Value(tessaly::testing::ReadWholeFile(log),
                           ::testing::ContainsRegex(pattern))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The first row has to appear before the patch is sent. Otherwise the watch might begin after
  // the change, and "done" would come from the first listing and not from a watch event.
  ASSERT_TRUE(seen("g1 +7 +ok")) << tessaly::testing::ReadWholeFile(log);
  Ok({"patch", "gadget", "g1", "--subresource=status", "--type", "merge", "-p",
      R"({"status":{"phase":"done"}})"});
  EXPECT_TRUE(seen("g1 +7 +done")) << tessaly::testing::ReadWholeFile(log);
  // The watch does not end by itself, so it is stopped with a signal and its exit code is not
  // checked.
  watch->Stop(SIGTERM, std::chrono::seconds(5));
}

TEST_F(KubectlTest, DeleteWithEachCascade) {
  Ok({"apply", "-f", "-"}, std::string(kDefinition));
  // A widget and a ConfigMap it owns, whose reference blocks the widget's deletion.
  const auto family = [&](const std::string& name) {
    // The widget goes in first because the server assigns its uid, and the ConfigMap's owner
    // reference has to carry that uid.
    Ok({"apply", "-f", "-"},
       "apiVersion: test.qel.vorn/v1\nkind: Widget\nmetadata: {name: " + name + "}\n");
    const std::string uid = Ok({"get", "widget", name, "-o", "jsonpath={.metadata.uid}"});
    Ok({"apply", "-f", "-"}, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name +
                                 "-part\n  ownerReferences:\n  - {apiVersion: test.qel.vorn/v1, "
                                 "kind: Widget, name: " +
                                 name + ", uid: " + uid + ", blockOwnerDeletion: true}\n");
  };
  // cascade is passed to --cascade and also makes up the object's name; part_kept says whether the
  // owned ConfigMap should survive the widget.
  struct Case {
    std::string cascade;
    bool part_kept;
  };
  for (const Case& c :
       {Case{"foreground", false}, Case{"orphan", true}, Case{"background", false}}) {
    SCOPED_TRACE(c.cascade);
    // A name for each case, such as w-orphan, keeps the ConfigMap left by the orphan case away
    // from the others.
    const std::string name = "w-" + c.cascade;
    family(name);
    EXPECT_THAT(Ok({"delete", "widget", name, "--cascade=" + c.cascade}),
                HasSubstr("widget.test.qel.vorn \"" + name + "\" deleted"));
    EXPECT_EQ(Run({"get", "widget", name}).exit_code, 1);
    // In the background the collector takes the part after the answer; the other cascades waited
    // for it before the widget went.
    if (!c.part_kept) {
      // In the foreground case the part is already gone by now, and the wait must still end with
      // 0.
      Ok({"wait", "--for=delete", "configmap/" + name + "-part", "--timeout=30s"});
    }
    const ProcessResult part = Run({"get", "configmap", name + "-part", "-o", "json"});
    ASSERT_EQ(part.exit_code, c.part_kept ? 0 : 1) << part.err;
    // An orphaned part has to lose its owner reference altogether; one that still pointed at the
    // deleted widget would mark it for garbage collection.
    if (c.part_kept) EXPECT_FALSE(json::parse(part.out)["metadata"].contains("ownerReferences"));
  }

  // A dependent with a finalizer holds the widget in the foreground: kubectl is told it is being
  // deleted, and the widget goes once the finalizer is removed.
  family("held");
  // The finalizer must be in place before the deletion starts, or the part could go at once and
  // nothing would hold the widget.
  Ok({"patch", "configmap", "held-part", "--type", "merge", "-p",
      R"({"metadata":{"finalizers":["test.qel.vorn/hold"]}})"});
  // Without --wait=false kubectl would wait for the widget to go, which cannot happen until the
  // finalizer is removed further down.
  Ok({"delete", "widget", "held", "--cascade=foreground", "--wait=false"});
  // That the widget can be read at all shows it is still there; this finalizer is what keeps it
  // until its blocking dependents are gone.
  EXPECT_EQ(Ok({"get", "widget", "held", "-o", "jsonpath={.metadata.finalizers}"}),
            R"(["foregroundDeletion"])");
  // In a merge patch null removes the key. With its last finalizer gone, the deletion of the part,
  // already under way, can finish.
  Ok({"patch", "configmap", "held-part", "--type", "merge", "-p",
      R"({"metadata":{"finalizers":null}})"});
  // The collector lets the widget go after the part's answer.
  Ok({"wait", "--for=delete", "widget/held", "--timeout=30s"});
  EXPECT_EQ(Run({"get", "widget", "held"}).exit_code, 1);
  EXPECT_EQ(Run({"get", "configmap", "held-part"}).exit_code, 1);
}

TEST_F(KubectlTest, WatchSeesAChange) {
  Ok({"apply", "-f", "-"},
     "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: watched}\ndata: {a: b}\n");
  const std::string log = dir_.path() + "/watch.out";
  // Asks for JSON, so the log shows the data itself and not only a table row.
  auto watch =
      BackgroundProcess::Start(Kubectl({"get", "configmap", "watched", "-w", "-o", "json"}), log);
  ASSERT_TRUE(watch) << watch.error().Message();
  // The first event is the current state; the change follows.
  const auto wait_for = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // A plain substring search, so the texts passed in must match kubectl's indented JSON, with
      // a space after the colon.
      if (tessaly::testing::ReadWholeFile(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Waits for the old value first, so that the new one can only have come through the running
  // watch.
  ASSERT_TRUE(wait_for(R"("a": "b")")) << tessaly::testing::ReadWholeFile(log);
  // No type is given, so this is a strategic merge patch, which core kinds support.
  Ok({"patch", "configmap", "watched", "-p", R"({"data":{"a":"changed"}})"});
  EXPECT_TRUE(wait_for(R"("a": "changed")")) << tessaly::testing::ReadWholeFile(log);
  watch->Stop(SIGTERM, std::chrono::seconds(5));
}

TEST_F(KubectlTest, NamespaceAndConfigMap) {
  // Both namespaces are there from the start; no step creates them.
  EXPECT_THAT(Ok({"get", "namespaces"}),
              ::testing::AllOf(HasSubstr("default"), HasSubstr("kube-system")));
  EXPECT_THAT(Ok({"create", "namespace", "team"}), HasSubstr("namespace/team created"));
  EXPECT_THAT(Ok({"create", "configmap", "settings", "-n", "team", "--from-literal=mode=fast"}),
              HasSubstr("configmap/settings created"));
  EXPECT_EQ(Ok({"get", "cm", "settings", "-n", "team", "-o", "jsonpath={.data.mode}"}), "fast");
  Ok({"create", "secret", "generic", "key", "-n", "team", "--from-literal=pass=word"});
  // Secret data is returned in base64: the four bytes of "word" become d29y for "wor" and ZA== for
  // "d" with its padding.
  EXPECT_EQ(Ok({"get", "secret", "key", "-n", "team", "-o", "jsonpath={.data.pass}"}), "d29yZA==");
  const ProcessResult refused = Run({"create", "configmap", "x", "-n", "absent"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr(R"(namespaces "absent" not found)"));
  // Strategic merge patch of a core kind through apply.
  Ok({"apply", "-f", "-"},
     "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: applied, namespace: team}\ndata: {a: '1', "
     "b: '2'}\n");
  // The second apply leaves out b. kubectl compares with what it applied last time, so b is
  // removed and not merely left alone, and the data ends as a alone with the value 3.
  Ok({"apply", "-f", "-"},
     "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: applied, namespace: team}\ndata: {a: "
     "'3'}\n");
  EXPECT_EQ(json::parse(Ok({"get", "cm", "applied", "-n", "team", "-o", "json"}))["data"],
            json({{"a", "3"}}));
  EXPECT_THAT(Ok({"delete", "namespace", "team"}), HasSubstr(R"(namespace "team" deleted)"));
  // Deleting the namespace takes its contents along, so the ConfigMap can no longer be read.
  EXPECT_EQ(Run({"get", "cm", "settings", "-n", "team"}).exit_code, 1);
}

// The definitions and the samples applied on the server's side; a second manager that changes a
// field the first applied is refused with the conflict until it forces it, and then has it.
TEST_F(KubectlTest, ServerSideApplyOfTheSamples) {
  const std::string deploy = DEPLOY_DIR;
  // The definitions go in before the samples, which contain objects of the kinds they declare.
  for (const char* crd :
       {"service.qel.vorn_definitions.yaml", "service.qel.vorn_provisions.yaml"}) {
    EXPECT_THAT(Ok({"apply", "--server-side", "-f", deploy + "/crds/" + crd}),
                HasSubstr("serverside-applied"));
  }
  const std::string applied = Ok({"apply", "--server-side", "-f", deploy + "/samples"});
  EXPECT_THAT(applied, HasSubstr("namespace/shop serverside-applied"));
  EXPECT_THAT(applied, HasSubstr("definition.service.qel.vorn/sample-db-1.0.0 serverside-applied"));
  EXPECT_THAT(applied, HasSubstr("provision.service.qel.vorn/orders-db serverside-applied"));
  // Returns the stored settings together with a map from each manager to the fields it owns under
  // spec.settings. kubectl hides managed fields unless asked, hence the extra flag.
  const auto managers = [&] {
    json got = json::parse(
        Ok({"get", "provision", "orders-db", "-n", "shop", "-o", "json", "--show-managed-fields"}));
    json out = json::object();
    // Each entry is copied because operator[] on a mutable json inserts null for a missing key. A
    // manager that owns nothing under settings therefore appears with null and does not drop out
    // of the map.
    for (json e : got["metadata"]["managedFields"]) {
      out[e["manager"].get<std::string>()] = e["fieldsV1"]["f:spec"]["f:settings"];
    }
    return std::pair{got["spec"]["settings"], out};
  };
  auto [settings, owners] = managers();
  EXPECT_EQ(settings, json({{"disk", "10Gi"}}));
  // "kubectl" is the manager name that kubectl uses for server-side apply when none is given.
  EXPECT_EQ(owners, json::parse(R"({"kubectl":{"f:disk":{}}})"));

  std::string provision = tessaly::testing::ReadWholeFile(deploy + "/samples/20-provision.yaml");
  // Changes only the disk size, so exactly one field conflicts; 10 is the length of "disk: 10Gi".
  provision.replace(provision.find("disk: 10Gi"), 10, "disk: 20Gi");
  const ProcessResult refused =
      Run({"apply", "--server-side", "--field-manager=other", "-f", "-"}, provision);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr(R"(Apply failed with 1 conflict: conflict with "kubectl": )"
                                     ".spec.settings.disk"));
  // The refused apply must leave the value as it was.
  EXPECT_EQ(managers().first, json({{"disk", "10Gi"}}));
  EXPECT_THAT(
      Ok({"apply", "--server-side", "--field-manager=other", "--force-conflicts", "-f", "-"},
         provision),
      HasSubstr("provision.service.qel.vorn/orders-db serverside-applied"));
  std::tie(settings, owners) = managers();
  EXPECT_EQ(settings, json({{"disk", "20Gi"}}));
  // Ownership of disk has moved to the second manager. The first keeps its entry for other fields,
  // but has nothing left under settings and so shows null.
  EXPECT_EQ(owners, json::parse(R"({"kubectl":null,"other":{"f:disk":{}}})"));
}

TEST_F(KubectlTest, RefusedWithoutTheToken) {
  // A kubeconfig may be JSON, since JSON is valid YAML. Certificate checks are switched off so
  // that the run gets past the self-signed certificate and fails on the wrong token instead.
  const std::string other = dir_.Write("other", R"({"apiVersion":"v1","kind":"Config",
    "clusters":[{"name":"c","cluster":{"server":")" +
                                                    address_.substr(0, address_.size() - 1) +
                                                    R"(","insecure-skip-tls-verify":true}}],
    "users":[{"name":"u","user":{"token":"wrong"}}],
    "contexts":[{"name":"x","context":{"cluster":"c","user":"u"}}],"current-context":"x"})");
  ProcessSpec spec = Kubectl({"get", "configmaps"});
  spec.env["KUBECONFIG"] = other;
  // Called directly because Run would build its own spec with the fixture's kubeconfig.
  auto r = tessaly::testing::RunProcess(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  // This is the text kubectl prints for a 401 answer.
  EXPECT_THAT(r->err, HasSubstr("the server has asked for the client to provide credentials"));
}

}  // namespace

// --help and -h print the usage with every flag and end well, whatever follows them.
TEST(LocalapiBinaryTest, HelpPrintsTheUsage) {
  // In the third case -h stands between a valid flag and an unknown one. Help must win there,
  // although an unknown flag by itself ends with code 2 in the next test. No fixture is used, so
  // kubectl need not be installed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--log-level", "debug", "-h", "--unknown"}}) {
    auto r = tessaly::testing::RunProcess({.program = LOCALAPI_BINARY, .args = args});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << args[0] << ": " << r->err;
    EXPECT_THAT(r->out, HasSubstr("Usage: localapi [flags]"));
    for (const std::string_view flag : {"--listen", "--token-auth-file", "--fail-after-write"}) {
      EXPECT_THAT(r->out, HasSubstr(flag)) << args[0];
    }
    EXPECT_THAT(r->out, HasSubstr("(default 127.0.0.1:0)"));
    EXPECT_EQ(r->err, "");
  }
}

TEST(LocalapiBinaryTest, BadInvocationsFailWithAMessage) {
  TempDir dir;
  // This file serves as a broken state file and also as a broken certificate and key.
  const std::string bad_state = dir.Write("state.json", "{not json");
  const std::string empty_token = dir.Write("token", "\n");
  const std::string no_user = dir.Write("tokens.csv", "# a comment\nsecret-only\n");
  // Code 2 stands for a command line that cannot be parsed: an unknown flag, a missing argument, a
  // stray word. Code 1 stands for a flag that was read but whose value or file cannot be used. The
  // message need only be part of standard error.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // Several pairs separate near neighbours: "soon" is no duration while "0s" is one but too short,
  // and 1.5 is a number outside the range while "much" is none, though both get the same message.
  const Case cases[] = {
      {{"--unknown", "x"}, 2, "unknown flag: --unknown"},
      {{"--listen"}, 2, "flag needs an argument: --listen"},
      {{"stray"}, 2, "unexpected argument"},
      {{"--listen", "127.0.0.1"}, 1, "missing port"},
      {{"--listen", "127.0.0.1:99999"}, 1, "invalid port"},
      {{"--state-file", bad_state}, 1, "unable to read state file"},
      {{"--token-file", empty_token}, 1, "is empty"},
      {{"--token-file", dir.path() + "/absent"}, 1, "unable to read the token file"},
      {{"--tls-cert-file", bad_state}, 1, "a TLS certificate needs its key"},
      {{"--tls-cert-file", bad_state, "--tls-key-file", bad_state},
       1,
       "unable to read certificate"},
      {{"--log-level", "loud"}, 1, "unknown log level"},
      {{"--bookmark-interval", "soon"}, 1, "--bookmark-interval: time: invalid duration"},
      {{"--bookmark-interval", "0s"}, 1, "--bookmark-interval: 0s is shorter than 10ms"},
      {{"--token-auth-file", no_user},
       1,
       "token auth file " + no_user + ": line 2: want \"token,user\""},
      {{"--token-auth-file", dir.path() + "/absent"}, 1, "unable to read the token auth file"},
      {{"--fail-ratio", "1.5"}, 1, "--fail-ratio: \"1.5\" is not a number from 0 to 1"},
      {{"--fail-ratio", "much"}, 1, "--fail-ratio: \"much\" is not a number from 0 to 1"},
      {{"--fail-codes", "200"}, 1, "--fail-codes: fail code 200 is not an error status"},
      {{"--fail-seed", "-3"}, 1, "--fail-seed: \"-3\" is not a whole number"},
      {{"--cut-watches-after", "soon"}, 1, "--cut-watches-after: \"soon\" is not a duration"},
      {{"--fail-after-write", "maybe"},
       1,
       "--fail-after-write: \"maybe\" is neither true nor false"},
      {{"--audit-log", dir.path() + "/absent/audit.log"}, 1, "unable to open the audit log"},
  };
  for (const Case& c : cases) {
    auto r = tessaly::testing::RunProcess({.program = LOCALAPI_BINARY, .args = c.args});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.code) << c.args[0] << ": " << r->err;
    EXPECT_THAT(r->err, HasSubstr(c.message)) << c.args[0];
  }
}

TEST_F(KubectlTest, RestartKeepsTheObjects) {
  Ok({"apply", "-f", "-"}, std::string(kDefinition));
  Ok({"apply", "-f", "-"},
     "apiVersion: test.qel.vorn/v1\nkind: Widget\nmetadata: {name: kept}\nspec: {count: 1}\n");
  // An equal resource version after the restart shows that the object was loaded as it was and not
  // written again.
  const std::string before =
      Ok({"get", "widget", "kept", "-o", "jsonpath={.metadata.resourceVersion}"});
  // Stops the first server before a second one uses the same state file. SIGINT is sent here,
  // while TearDown sends SIGTERM, so both signals are shown to end the server with code 0.
  ASSERT_EQ(server_->Stop(SIGINT, std::chrono::seconds(10)).exit_code, 0);
  // Cleared so that TearDown does not stop the old process again if SetUp fails before it has
  // started a new one.
  server_.reset();
  SetUp();
  EXPECT_EQ(Ok({"get", "widget", "kept", "-o", "jsonpath={.metadata.resourceVersion}"}), before);
  EXPECT_EQ(Ok({"get", "widget", "kept", "-o", "jsonpath={.spec.count}"}), "1");
}
