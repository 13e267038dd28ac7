/*
 * Runs the API server inside the test process on a loopback port and checks what a client sees:
 * status codes, JSON documents, headers, event streams and the moment a connection closes. The
 * fixture opens a store, serves the built-in kinds in it, starts a server over it and points an
 * HTTP client at the port; Call then turns one request into an Answer. Event streams are read by
 * WatchEvents, and raw sockets are used where framing, timing or an unread stream matters. A test
 * that needs other options closes the fixture's pair and opens a new one, since the store has to
 * outlive its server. The table functions are tested directly, and the listen addresses with
 * servers started without the fixture.
 */
#include "kube/localapi/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/log/log_testing.h"
#include "kube/localapi/discovery.h"
#include "kube/localapi/request.h"
#include "kube/localapi/table.h"
#include "tests/support/process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/wait.h"

namespace tessaly::kube::localapi {
namespace {

using nlohmann::json;
using ::tessaly::testing::RawConnection;
using ::tessaly::testing::WaitFor;
using ::testing::HasSubstr;

// One HTTP answer taken apart for the checks. A request that got no answer leaves the status at 0
// and the body null. When the text is not JSON, as with the "ok" of /readyz, body is the library's
// discarded value, so such answers are compared through text.
struct Answer {
  int status = 0;
  json body;
  std::string text;
  std::vector<std::string> warnings;  // the values of the Warning headers
};

// A custom kind without a schema, so the tests can put any field under spec, such as size, tags or
// color, and find it kept. Its status subresource is what adds "widgets/status" to discovery.
constexpr std::string_view kWidgetDefinition = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "widgets.test.qel.vorn"},
  "spec": {"group": "test.qel.vorn", "scope": "Namespaced",
           "names": {"kind": "Widget", "plural": "widgets", "listKind": "WidgetList"},
           "versions": [{"name": "v1", "served": true, "storage": true,
                         "subresources": {"status": {}}}]}})";

// Gives each test a store, a server and a client of its own, so object names and resource versions
// start afresh. SetUp opens them with default options; a test that wants a token, TLS, a state
// file or a shorter history calls Close and then Open with its own.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }
  void TearDown() override { Close(); }

  // Returns void because the ASSERT macros leave the function with a plain return. Close has to
  // come first when a pair is already open: the assignment to store_ would otherwise destroy the
  // old store while the old server still serves it.
  void Open(ServerOptions options, std::string state_file = "") {
    testing::StoreOptions store_options;
    // With this set, a write into a namespace that does not exist is refused, which the "nope"
    // case of RefusedRequests relies on.
    store_options.namespaces = true;
    store_options.state_file = std::move(state_file);
    // The history length is read here and nowhere else, so a test has to change history_size_
    // before it calls Open.
    store_options.history_size = history_size_;
    Result<std::unique_ptr<testing::Store>> store = testing::Store::Open(store_options);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    // What Serve returns converts to true when it holds an error, hence ASSERT_FALSE. The kinds
    // are in place before the server starts, so the first request already finds them.
    for (const testing::ResourceType& t : DefaultKinds()) ASSERT_FALSE(store_->Serve(t));
    // Taken before the options are moved into the server; after the move the string could be empty
    // and Call would send no token.
    token_ = options.token;
    Result<std::unique_ptr<Server>> server = Server::Start(*store_, std::move(options));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The default listen address has port 0, so the real port is known only once the server has
    // started.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // Bounds a request that is never answered: after 10 seconds without data it fails the test
    // instead of hanging it. Several tests below use this limit as their measure of "answered".
    client_->set_read_timeout(10, 0);
    // Covers the requests made on client_ directly, such as the chunked upload in the Token test.
    // Call sets the header itself.
    if (!token_.empty()) client_->set_bearer_token_auth(token_.c_str());
  }

  // Takes things down in the reverse order of use: the client, then the server, whose Stop waits
  // for the requests in flight, and the store last, since those requests still read it. Calling it
  // when nothing is open does nothing, so a test may close by itself and TearDown may follow.
  void Close() {
    client_.reset();
    if (server_) server_->Stop();
    server_.reset();
    store_.reset();
  }

  // Sends one request with any method and gathers the answer. Failing to get an answer at all is
  // recorded as a test failure here, so callers check only the status and contents; they go on
  // with the empty Answer, whose status 0 equals no expected code.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& type = "application/json") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    // A request without a body carries no Content-Type, whatever the type argument says, so the
    // default argument does not affect GET or a plain DELETE.
    if (!body.empty()) req.set_header("Content-Type", type);
    if (!token_.empty()) req.set_header("Authorization", "Bearer " + token_);
    httplib::Result res = client_->send(req);
    Answer out;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    // The header can occur several times in one answer, one value per complaint, so the values are
    // fetched by index and kept in the order sent.
    for (std::size_t i = 0; i < res->get_header_value_count("Warning"); ++i) {
      out.warnings.push_back(res->get_header_value("Warning", i));
    }
    // The last argument turns parse exceptions off: a body that is not JSON yields a discarded
    // value instead of ending the test with an exception.
    out.body = json::parse(res->body, nullptr, false);
    return out;
  }

  // Creates a ConfigMap in "default" and returns its resource version.
  std::string CreateConfigMap(const std::string& name, const json& labels = json::object()) {
    // The object has the data {"k": "v"}, which later checks and field selectors count on. The
    // status is checked with EXPECT because a function that returns a value cannot use ASSERT. The
    // version returned is that of the creation, so a watch started from it sees what came after
    // this object, not the object itself.
    const Answer a = Call(
        "POST", "/api/v1/namespaces/default/configmaps",
        json{{"metadata", {{"name", name}, {"labels", labels}}}, {"data", {{"k", "v"}}}}.dump());
    EXPECT_EQ(a.status, 201) << a.text;
    return a.body["metadata"].value("resourceVersion", "");
  }

  std::size_t history_size_ = 1000;
  std::string token_;
  // Members are destroyed from the last to the first, so even without Close the client would go
  // before the server and the server before the store it serves.
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

// The names of the resources of a discovery document.
std::vector<std::string> ResourceNames(const json& list) {
  std::vector<std::string> out;
  for (const json& r : list["resources"]) out.push_back(r["name"]);
  return out;
}

TEST_F(ServerTest, Discovery) {
  Answer a = Call("GET", "/api");
  EXPECT_EQ(a.body["versions"], json({"v1"}));
  a = Call("GET", "/api/v1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["groupVersion"], "v1");
  // A superset match leaves room for further core kinds, while the exact matches further down fix
  // the full list of the named groups and of the leases group.
  EXPECT_THAT(ResourceNames(a.body),
              ::testing::IsSupersetOf({"configmaps", "namespaces", "namespaces/status", "pods",
                                       "pods/status", "secrets", "services", "events"}));
  for (const json& r : a.body["resources"]) {
    if (r["name"] == "configmaps") {
      EXPECT_EQ(r["kind"], "ConfigMap");
      EXPECT_EQ(r["namespaced"], true);
      EXPECT_THAT(
          r["verbs"].get<std::vector<std::string>>(),
          ::testing::IsSupersetOf({"get", "list", "watch", "create", "update", "patch", "delete"}));
    }
    if (r["name"] == "namespaces") {
      EXPECT_EQ(r["namespaced"], false);
    }
  }
  a = Call("GET", "/apis");
  std::vector<std::string> groups;
  for (const json& g : a.body["groups"]) groups.push_back(g["name"]);
  // ElementsAre fixes the order as well as the contents. The core group is not among them: it is
  // served under /api and has no name to list here.
  EXPECT_THAT(groups, ::testing::ElementsAre("apiextensions.k8s.io", "coordination.k8s.io"));
  a = Call("GET", "/apis/coordination.k8s.io");
  EXPECT_EQ(a.body["preferredVersion"]["groupVersion"], "coordination.k8s.io/v1");
  a = Call("GET", "/apis/coordination.k8s.io/v1");
  EXPECT_THAT(ResourceNames(a.body), ::testing::ElementsAre("leases"));
  // The group of the test definitions is unknown until a definition is created, so both its
  // addresses are missing here. DefinitionServesItsKind shows the version address appearing and
  // going away again.
  EXPECT_EQ(Call("GET", "/apis/test.qel.vorn/v1").status, 404);
  EXPECT_EQ(Call("GET", "/apis/test.qel.vorn").status, 404);
  EXPECT_EQ(Call("GET", "/version").body["major"], "1");
  EXPECT_EQ(Call("GET", "/readyz").text, "ok");

  // kubectl finds the fieldValidation parameter on the PATCH operation of each kind.
  a = Call("GET", "/openapi/v3");
  ASSERT_TRUE(a.body["paths"].contains("api/v1")) << a.text;
  // The address is taken from the index and followed as given, as a client does, because it
  // carries a hash that changes with the document.
  const std::string url = a.body["paths"]["apis/coordination.k8s.io/v1"]["serverRelativeURL"];
  a = Call("GET", url);
  // A reference into a.body, so a must not be assigned again while patch is in use. The requests
  // after it are used as temporaries for that reason.
  const json& patch =
      a.body["paths"]["/apis/coordination.k8s.io/v1/namespaces/{namespace}/leases/{name}"]["patch"];
  EXPECT_EQ(patch["x-kubernetes-group-version-kind"]["kind"], "Lease");
  EXPECT_EQ(patch["parameters"][0]["name"], "fieldValidation");
  EXPECT_EQ(Call("GET", "/openapi/v3/apis/test.qel.vorn/v1").status, 404);
}

TEST_F(ServerTest, CreateGetUpdateDelete) {
  const std::string v1 = CreateConfigMap("c");
  Answer a = Call("GET", "/api/v1/namespaces/default/configmaps/c");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"]["k"], "v");
  EXPECT_EQ(a.body["metadata"]["resourceVersion"], v1);

  // The copy keeps the resource version it was read with. The first PUT matches that version and
  // moves the object to a new one; sending the same document again therefore names a version that
  // is no longer current and is a Conflict.
  json doc = a.body;
  doc["data"]["k"] = "w";
  a = Call("PUT", "/api/v1/namespaces/default/configmaps/c", doc.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["data"]["k"], "w");
  // The old version again: a Conflict as a Status document.
  a = Call("PUT", "/api/v1/namespaces/default/configmaps/c", doc.dump());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["kind"], "Status");
  EXPECT_EQ(a.body["status"], "Failure");
  EXPECT_EQ(a.body["reason"], "Conflict");
  EXPECT_EQ(a.body["code"], 409);
  EXPECT_EQ(a.body["details"]["name"], "c");
  EXPECT_THAT(a.body["message"].get<std::string>(), HasSubstr("the object has been modified"));

  // Delete with options (preconditions that do not hold are a Conflict).
  a = Call("DELETE", "/api/v1/namespaces/default/configmaps/c",
           R"({"kind":"DeleteOptions","apiVersion":"v1","preconditions":{"uid":"other"}})");
  EXPECT_EQ(a.status, 409) << a.text;
  // Two bodies that are no options object: "[]" is valid JSON of the wrong type, and the other
  // opens 100000 arrays inside each other. The second must be refused with a plain 400, which a
  // parser recursing once per level could fail to reach for want of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& bad : {std::string("[]"), deep}) {
    a = Call("DELETE", "/api/v1/namespaces/default/configmaps/c", bad);
    EXPECT_EQ(a.status, 400) << a.text;
  }
  a = Call("DELETE", "/api/v1/namespaces/default/configmaps/c",
           R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})");
  EXPECT_EQ(a.status, 200) << a.text;
  // The deletion before this could answer 200 only because the three refused ones had left the
  // object in place; now it is really gone, with the message kubectl users know.
  a = Call("GET", "/api/v1/namespaces/default/configmaps/c");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body["reason"], "NotFound");
  EXPECT_EQ(a.body["message"], R"(configmaps "c" not found)");
}

// An update that sends no managedFields (as a client that leaves them out of what it keeps)
// keeps the stored entries of other managers, and the writer's own entry is added.
TEST_F(ServerTest, AnUpdateWithoutManagedFieldsKeepsTheStoredOnes) {
  // The fieldManager parameter names the writer, so the creation leaves exactly one entry,
  // alice's, which is kept for comparison with what is stored after bob's update.
  Answer a = Call("POST", "/api/v1/namespaces/default/configmaps?fieldManager=alice",
                  R"({"metadata":{"name":"m"},"data":{"a":"1"}})");
  ASSERT_EQ(a.status, 201) << a.text;
  const json alice = a.body["metadata"]["managedFields"];
  ASSERT_EQ(alice.size(), 1u);
  json doc = a.body;
  doc["metadata"].erase("managedFields");
  doc["data"]["b"] = "2";
  a = Call("PUT", "/api/v1/namespaces/default/configmaps/m?fieldManager=bob", doc.dump());
  ASSERT_EQ(a.status, 200) << a.text;
  const json entries =
      Call("GET", "/api/v1/namespaces/default/configmaps/m").body["metadata"]["managedFields"];
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  // The order of the two entries is not part of the promise, so alice's is looked up by name and
  // the remaining one is taken as bob's.
  const json& first = entries[0]["manager"] == "alice" ? entries[0] : entries[1];
  const json& second = entries[0]["manager"] == "alice" ? entries[1] : entries[0];
  // The whole entry is compared, so its recorded time and fields must be untouched too. Bob sent
  // "a" with the value it already had and added "b", so he owns only f:b; sending an unchanged
  // value does not make him its owner.
  EXPECT_EQ(first, alice[0]);
  EXPECT_EQ(second["manager"], "bob");
  EXPECT_EQ(second["fieldsV1"], json::parse(R"({"f:data":{"f:b":{}}})"));
}

TEST_F(ServerTest, DeletePropagationPolicies) {
  // An owner ConfigMap with one dependent that blocks it; returns the owner's uid.
  const auto family = [&](const std::string& owner) {
    // The dependent has to name the owner by the uid the server assigned, so the owner is created
    // and read back first. Both names derive from the argument, so every call needs a new owner
    // name.
    CreateConfigMap(owner);
    const std::string uid =
        Call("GET", "/api/v1/namespaces/default/configmaps/" + owner).body["metadata"]["uid"];
    const json ref = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"name", owner},
                      {"uid", uid},
                      {"blockOwnerDeletion", true}};
    const Answer a = Call(
        "POST", "/api/v1/namespaces/default/configmaps",
        json{{"metadata", {{"name", owner + "-dependent"}, {"ownerReferences", {ref}}}}}.dump());
    EXPECT_EQ(a.status, 201) << a.text;
  };
  const std::string path = "/api/v1/namespaces/default/configmaps/";
  // A case is tried through the body or through the query, told apart by the leading "?", because
  // clients may send the same option either way and both must have the same effect.
  struct Case {
    std::string options;  // the body, or the query after "?"
    json finalizers;      // of the owner in the answer; null: it went at once
    bool dependent_kept;  // else collected
  };
  // Foreground and Orphan leave the owner in place with a finalizer until the collector has dealt
  // with the dependents, so the answer still shows it with that finalizer. Background, which is
  // also what an absent option means here, removes the owner at once and leaves the dependent to
  // the collector. The older orphanDependents=true acts as Orphan.
  const Case cases[] = {
      {R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})",
       json::array({"foregroundDeletion"}), false},
      {"?propagationPolicy=Foreground", json::array({"foregroundDeletion"}), false},
      {R"({"propagationPolicy":"Orphan"})", json::array({"orphan"}), true},
      {"?propagationPolicy=Orphan", json::array({"orphan"}), true},
      {R"({"orphanDependents":true})", json::array({"orphan"}), true},
      {"?orphanDependents=true", json::array({"orphan"}), true},
      {R"({"propagationPolicy":"Background"})", json(), false},
      {"", json(), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string owner = "owner" + std::to_string(n++);
    family(owner);
    const bool query = c.options.starts_with("?");
    const Answer a =
        Call("DELETE", path + owner + (query ? c.options : ""), query ? "" : c.options);
    ASSERT_EQ(a.status, 200) << a.text;
    // An absent finalizers field reads as null, which equals the json() of the Background cases.
    // The line after it ties the two marks together: an owner waiting on a finalizer has a
    // deletionTimestamp, and one removed at once has none.
    EXPECT_EQ(a.body["metadata"].value("finalizers", json()), c.finalizers);
    EXPECT_EQ(a.body["metadata"].contains("deletionTimestamp"), !c.finalizers.is_null());
    // Once the collector is done, after the answer: the owner is gone, its dependent with it or
    // without the reference.
    store_->CollectNow();
    EXPECT_EQ(Call("GET", path + owner).status, 404);
    const Answer dependent = Call("GET", path + owner + "-dependent");
    // For an orphaned dependent it is not enough to survive: its reference to the vanished owner
    // must be gone too, or a later collection would find it pointing at nothing.
    EXPECT_EQ(dependent.status, c.dependent_kept ? 200 : 404) << dependent.text;
    if (c.dependent_kept) EXPECT_FALSE(dependent.body["metadata"].contains("ownerReferences"));
  }

  // Options a server refuses, each before anything is done.
  family("kept");
  // The code tells two kinds of mistake apart: a value that cannot be read as its type, such as 7
  // for a policy or "maybe" for a boolean, is 400, while a readable value that is not allowed, or
  // two options that exclude each other, is 422.
  const struct {
    std::string options;
    int status;
    std::string message;
  } refused[] = {
      {R"({"propagationPolicy":"Sideways"})", 422,
       R"(DeleteOptions.meta.k8s.io "" is invalid: propagationPolicy: Unsupported value: )"
       R"("Sideways": supported values: "Foreground", "Background", "Orphan", "nil")"},
      {"?propagationPolicy=Sideways", 422, R"(Unsupported value: "Sideways")"},
      {R"({"propagationPolicy":"Orphan","orphanDependents":false})", 422,
       "orphanDependents and deletionPropagation cannot be both set"},
      {R"({"propagationPolicy":7})", 400, "propagationPolicy must be a string"},
      {R"({"orphanDependents":"yes"})", 400, "orphanDependents a boolean"},
      {"?orphanDependents=maybe", 400, R"(orphanDependents: invalid boolean "maybe")"},
  };
  for (const auto& r : refused) {
    const bool query = r.options.starts_with("?");
    const Answer a =
        Call("DELETE", path + "kept" + (query ? r.options : ""), query ? "" : r.options);
    EXPECT_EQ(a.status, r.status) << r.options << ": " << a.text;
    EXPECT_THAT(a.body.value("message", ""), HasSubstr(r.message)) << r.options;
  }
  // A Background deletion would show here as a 404 and a Foreground or Orphan one as a
  // deletionTimestamp, so these checks cover every way a refused request could still have begun
  // its work.
  const Answer kept = Call("GET", path + "kept");
  ASSERT_EQ(kept.status, 200);
  EXPECT_FALSE(kept.body["metadata"].contains("deletionTimestamp"));
}

TEST_F(ServerTest, RefusedRequests) {
  // A request that must fail, with the code and a part of the message expected. The type is used
  // only when there is a body, so the cases without one leave it empty.
  struct Case {
    std::string method, path, body, type;
    int status;
    std::string message;  // a part of the Status message; empty: not checked
  };
  // The two size cases sit on either side of the limits: 2 MiB of data (2097152 bytes) passes the
  // request limit of 3145728 but not the object limit of 1572864, while 4 MiB of blanks (4194304)
  // fails on the request limit before it is looked at as JSON. The manager name of 129 bytes is
  // one over its limit. The same protobuf body is 400 for configmaps and 415 for pods, so the
  // formats accepted depend on the resource.
  const Case cases[] = {
      {"POST", "/api/v1/namespaces/nope/configmaps", R"({"metadata":{"name":"c"}})",
       "application/json", 404, R"(namespaces "nope" not found)"},
      {"POST", "/api/v1/namespaces/default/configmaps", "{", "application/json", 400,
       "unable to decode"},
      {"POST", "/api/v1/namespaces/default/configmaps", "x", "application/vnd.kubernetes.protobuf",
       400, "lacks its envelope"},
      {"POST", "/api/v1/namespaces/default/pods", "x", "application/vnd.kubernetes.protobuf", 415,
       "unknown format"},
      {"POST", "/api/v1/namespaces/default/configmaps", "a: b", "application/yaml", 415,
       "unknown format"},
      {"GET", "/api/v1/namespaces/default/widgets", "", "", 404,
       "could not find the requested resource"},
      {"GET", "/api/v1/namespaces/default/namespaces/x", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/default/configmaps/c/status", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/default/configmaps?labelSelector=a!%3Db", "", "", 400,
       "unable to parse requirement"},
      {"GET", "/api/v1/namespaces/default/configmaps?fieldSelector=spec.x", "", "", 400,
       "unable to parse requirement"},
      {"GET", "/api/v1/namespaces/default/configmaps?limit=x", "", "", 400, "invalid limit"},
      {"GET", "/api/v1/namespaces/default/configmaps?continue=zz", "", "", 400,
       "invalid continue token"},
      {"POST", "/api/v1/namespaces/default/configmaps?dryRun=Some", R"({"metadata":{"name":"c"}})",
       "application/json", 422, R"(dryRun: Unsupported value: []string{"Some"})"},
      {"PATCH", "/api/v1/namespaces/default/configmaps/c", "{}", "application/apply-patch+yaml",
       422, "fieldManager: Required value: is required for apply patch"},
      {"PATCH", "/api/v1/namespaces/default/configmaps/c?fieldManager=" + std::string(129, 'm'),
       "{}", "application/merge-patch+json", 422,
       "fieldManager: Too long: may not be more than 128 bytes"},
      {"PUT", "/api/v1/namespaces/default/configmaps", "{}", "application/json", 405, ""},
      {"POST", "/api", "{}", "application/json", 404, ""},
      {"DELETE", "/apis", "", "", 404, ""},
      {"POST", "/apis/coordination.k8s.io", "{}", "application/json", 404, ""},
      {"GET", "/apis/coordination.k8s.io/v1/namespaces/default/leases/a/b/c", "", "", 404, ""},
      {"GET", "/apis/coordination.k8s.io/v1/namespaces/default/leases?watch=1&timeoutSeconds=x", "",
       "", 400, "invalid timeoutSeconds"},
      // Paths are split before they are decoded, and no segment names "..".
      {"GET", "/api/v1/namespaces/..", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/../configmaps", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/default%2Fconfigmaps", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/default/configmaps/a%2Fb", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/default/configmaps/%zz", "", "", 404, ""},
      {"GET", "/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=0001", "", "", 400,
       "invalid resource version"},
      // Objects are held to the stored-object limit, bodies to the request limit.
      {"POST", "/api/v1/namespaces/default/configmaps",
       R"({"metadata":{"name":"big"},"data":{"k":")" + std::string(std::size_t{2} << 20, 'x') +
           R"("}})",
       "application/json", 413, "larger than the limit of 1572864 bytes"},
      {"POST", "/api/v1/namespaces/default/configmaps", std::string(std::size_t{4} << 20, ' '),
       "application/json", 413, "larger than the limit of 3145728 bytes"},
  };
  // Paths go out exactly as written in the cases, so escapes such as %2F and the broken %zz reach
  // the server unchanged and it is the server's decoding that is tested.
  client_->set_url_encode(false);
  for (const Case& c : cases) {
    const Answer a = Call(c.method, c.path, c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.text;
    // Even a path that names no resource has to answer with a Status document, and the code inside
    // it has to agree with the HTTP status, since clients read either one.
    EXPECT_EQ(a.body["kind"], "Status") << c.path;
    EXPECT_EQ(a.body["code"], c.status) << c.path;
    if (!c.message.empty()) {
      EXPECT_THAT(a.body.value("message", ""), HasSubstr(c.message)) << c.path;
    }
  }
}

TEST_F(ServerTest, ListSelectorsAndPages) {
  // The lists below are drawn from four objects: default/a (app=x, tier=web), default/b (app=x),
  // default/c (app=y) and other/a, which has neither labels nor data. The equal names in two
  // namespaces show that the order is by namespace first and then by name.
  CreateConfigMap("a", {{"app", "x"}, {"tier", "web"}});
  CreateConfigMap("b", {{"app", "x"}});
  CreateConfigMap("c", {{"app", "y"}});
  ASSERT_EQ(Call("POST", "/api/v1/namespaces", R"({"metadata":{"name":"other"}})").status, 201);
  ASSERT_EQ(
      Call("POST", "/api/v1/namespaces/other/configmaps", R"({"metadata":{"name":"a"}})").status,
      201);
  // Gives "namespace/name" for each item in the order of the answer, so the matchers check
  // selection and order together.
  auto names = [&](const std::string& path) {
    const Answer a = Call("GET", path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.text;
    std::vector<std::string> out;
    for (const json& i : a.body["items"]) {
      out.push_back(i["metadata"]["namespace"].get<std::string>() + "/" +
                    i["metadata"]["name"].get<std::string>());
    }
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(names("/api/v1/namespaces/default/configmaps?labelSelector=app%3Dx"),
              ElementsAre("default/a", "default/b"));
  EXPECT_THAT(names("/api/v1/namespaces/default/configmaps?labelSelector=app%3D%3Dx,tier%3Dweb"),
              ElementsAre("default/a"));
  EXPECT_THAT(names("/api/v1/configmaps?fieldSelector=metadata.name%3Da"),
              ElementsAre("default/a", "other/a"));
  EXPECT_THAT(names("/api/v1/configmaps?fieldSelector=metadata.namespace%3Dother"),
              ElementsAre("other/a"));
  EXPECT_THAT(names("/api/v1/configmaps?fieldSelector=metadata.namespace%3Ddefault,data.k%3Dv"),
              ElementsAre("default/a", "default/b", "default/c"));
  // An empty value matches objects that lack the field: only default/a has a tier label, so the
  // other three are selected.
  EXPECT_THAT(names("/api/v1/configmaps?fieldSelector=metadata.labels.tier%3D"),
              ElementsAre("default/b", "default/c", "other/a"));

  // Pages of two, across namespaces, with the list's kind and version.
  Answer a = Call("GET", "/api/v1/configmaps?limit=2");
  EXPECT_EQ(a.body["kind"], "ConfigMapList");
  // Four objects in pages of two: the first page ends after default/b, and the second holds
  // default/c and other/a. The second page is full as well, yet has no continue token, because
  // nothing is left after it; a client would otherwise fetch an empty third page.
  ASSERT_EQ(a.body["items"].size(), 2u);
  std::string token = a.body["metadata"].value("continue", "");
  ASSERT_FALSE(token.empty());
  a = Call("GET", "/api/v1/configmaps?limit=2&continue=" + token);
  ASSERT_EQ(a.body["items"].size(), 2u);
  EXPECT_EQ(a.body["items"][0]["metadata"]["name"], "c");
  EXPECT_EQ(a.body["items"][1]["metadata"]["namespace"], "other");
  EXPECT_FALSE(a.body["metadata"].contains("continue")) << a.text;

  // Nothing selected: an empty list, never null, whether the store's answer is passed on or
  // filtered and paged here.
  for (const char* path : {"/api/v1/namespaces/other/configmaps?labelSelector=app%3Dnone",
                           "/api/v1/configmaps?fieldSelector=metadata.name%3Dnone",
                           "/api/v1/configmaps?labelSelector=app%3Dnone&limit=1"}) {
    const Answer e = Call("GET", path);
    EXPECT_EQ(e.status, 200) << path << ": " << e.text;
    EXPECT_EQ(e.body["items"], json::array()) << path << ": " << e.text;
  }
}

TEST_F(ServerTest, StatusSubresource) {
  Answer a = Call(
      "POST", "/api/v1/namespaces/default/pods",
      R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c","image":"i"}]},"status":{"phase":"Running"}})");
  ASSERT_EQ(a.status, 201) << a.text;
  // The status sent with the creation is dropped, since a kind with a status subresource takes its
  // status only through that path.
  EXPECT_FALSE(a.body.contains("status"));
  json doc = a.body;
  doc["status"] = {{"phase", "Running"}};
  // The document changes both halves on purpose. Written to /status, only the status may take
  // effect, so the image has to come back as "i" and not "changed".
  doc["spec"]["containers"][0]["image"] = "changed";
  a = Call("PUT", "/api/v1/namespaces/default/pods/p/status", doc.dump());
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["status"]["phase"], "Running");
  EXPECT_EQ(a.body["spec"]["containers"][0]["image"], "i");
  a = Call("PATCH", "/api/v1/namespaces/default/pods/p/status",
           R"({"status":{"phase":"Succeeded"}})", "application/merge-patch+json");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["status"]["phase"], "Succeeded");
  EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/pods/p").body["status"]["phase"], "Succeeded");
}

TEST_F(ServerTest, PatchTypes) {
  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                 std::string(kWidgetDefinition))
                .status,
            201);
  ASSERT_EQ(Call("POST", "/apis/test.qel.vorn/v1/namespaces/default/widgets",
                 R"({"metadata":{"name":"w"},"spec":{"size":1,"tags":["a","b"]}})")
                .status,
            201);
  ASSERT_EQ(
      Call(
          "POST", "/api/v1/namespaces/default/pods",
          R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"a","image":"1"},{"name":"b","image":"2"}]}})")
          .status,
      201);
  const std::string widget = "/apis/test.qel.vorn/v1/namespaces/default/widgets/w";
  const std::string pod = "/api/v1/namespaces/default/pods/p";
  // One patch and one value to look for in the answer. For a refusal the pointer leads into the
  // Status document instead of the object.
  struct Case {
    std::string path, type, patch;
    int status;
    std::string pointer;  // a JSON pointer into the answer
    json value;
  };
  // The cases build on each other, so their order matters. The widget starts with size 1 and tags;
  // the first patch sets size 2 and removes tags through null, which is why the test for size 5
  // fails. The strategic form is refused for a custom kind, which has no merge keys, but works on
  // the pod. The forced apply then takes over the size as 7, so the same apply without force no
  // longer conflicts.
  const Case cases[] = {
      {widget, "application/merge-patch+json", R"({"spec":{"size":2,"tags":null}})", 200, "/spec",
       json{{"size", 2}}},
      {widget, "application/json-patch+json",
       R"([{"op":"add","path":"/spec/color","value":"red"}])", 200, "/spec/color", "red"},
      {widget, "application/json-patch+json", R"([{"op":"test","path":"/spec/size","value":5}])",
       400, "/reason", "BadRequest"},
      {widget, "application/strategic-merge-patch+json", R"({"spec":{"size":3}})", 415, "/reason",
       "UnsupportedMediaType"},
      {widget, "application/merge-patch+json", R"({"metadata":{"resourceVersion":"1"}})", 409,
       "/reason", "Conflict"},
      // Lists merge by their key in the strategic form: container "b" keeps its image.
      {pod, "application/strategic-merge-patch+json",
       R"({"spec":{"containers":[{"name":"a","image":"3"}]}})", 200, "/spec/containers",
       json::parse(R"([{"name":"a","image":"3"},{"name":"b","image":"2"}])")},
      {pod, "application/merge-patch+json", R"({"spec":{"containers":[{"name":"c","image":"4"}]}})",
       200, "/spec/containers", json::parse(R"([{"name":"c","image":"4"}])")},
      {pod, "application/merge-patch+json", "[", 400, "/reason", "BadRequest"},
      // Server-side apply: the size the merge patches above set is their manager's (the client's
      // user agent), so changing it needs force.
      {widget + "?fieldManager=a", "application/apply-patch+yaml",
       "apiVersion: test.qel.vorn/v1\nkind: Widget\nspec:\n  size: 7\n", 409,
       "/details/causes/0/field", ".spec.size"},
      {widget + "?fieldManager=a&force=true", "application/apply-patch+yaml",
       "apiVersion: test.qel.vorn/v1\nkind: Widget\nspec:\n  size: 7\n", 200, "/spec/size", 7},
      {widget + "?fieldManager=a", "application/apply-patch+yaml",
       R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget","spec":{"size":7}})", 200,
       "/metadata/managedFields/0/manager", "a"},
      {widget + "?fieldManager=a", "application/apply-patch+yaml",
       R"({"apiVersion":"test.qel.vorn/v1","kind":"Widget","spec":{"size":7}})", 200,
       "/metadata/managedFields/0/fieldsV1", json::parse(R"({"f:spec":{"f:size":{}}})")},
  };
  for (const Case& c : cases) {
    const Answer a = Call("PATCH", c.path, c.patch, c.type);
    EXPECT_EQ(a.status, c.status) << c.type << " " << c.patch << ": " << a.text;
    // A pointer that leads nowhere gives null instead of an exception, so a missing field shows up
    // as a failed comparison with the answer printed.
    EXPECT_EQ(a.body.value(json::json_pointer(c.pointer), json()), c.value)
        << c.patch << ": " << a.text;
  }
  // A merge patch needs an object to change: it does not create the missing one, unlike an apply
  // would.
  EXPECT_EQ(
      Call("PATCH", "/api/v1/namespaces/default/pods/none", "{}", "application/merge-patch+json")
          .status,
      404);
}

// Reads watch events from a stream until `count` have arrived or the stream ends.
std::vector<json> WatchEvents(int port, const std::string& path, std::size_t count,
                              const std::string& token = "") {
  // A client of its own, because the stream occupies its connection for as long as it runs, while
  // the test goes on making requests through client_.
  httplib::Client client("127.0.0.1", port);
  // A stream that stays silent for 10 seconds is given up, and the events so far are returned.
  // Callers therefore check the number of events before they look into them.
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
  std::vector<json> events;
  // Data arrives in pieces that need not end where a line ends. A piece ending in the middle of an
  // event leaves that part here until the rest comes; a piece with several lines yields several
  // events in one call.
  std::string buffer;
  client.Get(path, headers, [&](const char* data, std::size_t n) {
    buffer.append(data, n);
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      events.push_back(json::parse(buffer.substr(0, nl), nullptr, false));
      buffer.erase(0, nl + 1);
    }
    // Returning false makes the library abandon the transfer, which is how a watch without an end
    // is left once enough events are in. The check comes after the whole piece is used, so the
    // result can hold more than count when lines arrive together.
    return events.size() < count;
  });
  return events;
}

// The pages of one list answer with the version of the first, whatever changed between them: a
// client that watches from the version of its last page still gets every change made since the
// list began. A list continued from a version the server never reached is 410.
TEST_F(ServerTest, ListPagesShareTheFirstPagesVersion) {
  for (const char* name : {"a", "b", "c"}) CreateConfigMap(name);
  Answer first = Call("GET", "/api/v1/namespaces/default/configmaps?limit=2");
  ASSERT_EQ(first.status, 200) << first.text;
  // The version of the first page is what the second page must repeat. Had the second page
  // answered with the store's newer version, a watch from it would start after the change to "a"
  // and the client would never hear of it.
  const std::string listed = first.body["metadata"]["resourceVersion"];
  const std::string token = first.body["metadata"].value("continue", "");
  ASSERT_FALSE(token.empty()) << first.text;
  // "a", handed out already, changes before the next page is asked for.
  ASSERT_EQ(Call("PATCH", "/api/v1/namespaces/default/configmaps/a", R"({"data":{"k":"later"}})",
                 "application/merge-patch+json")
                .status,
            200);
  Answer second = Call("GET", "/api/v1/namespaces/default/configmaps?limit=2&continue=" + token);
  ASSERT_EQ(second.status, 200) << second.text;
  ASSERT_EQ(second.body["items"].size(), 1u);
  EXPECT_EQ(second.body["items"][0]["metadata"]["name"], "c");
  const std::string version = second.body["metadata"]["resourceVersion"];
  EXPECT_EQ(version, listed);
  // The change to "a" fell between the two pages and is in neither of them, so it must come as the
  // first event of a watch from the list's version.
  const std::vector<json> events =
      WatchEvents(server_->Port(),
                  "/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + version, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "MODIFIED");
  EXPECT_EQ(events[0]["object"]["data"]["k"], "later");

  // A version 1000 past the current one stands for a token from a server whose state was lost. The
  // token itself is well formed, so the answer is 410, which tells the client to list again.
  const std::string future = std::to_string(std::stoull(store_->ResourceVersion()) + 1000);
  const Answer expired = Call("GET", "/api/v1/namespaces/default/configmaps?limit=2&continue=" +
                                         EncodeContinue({future, {"default", "a"}}));
  EXPECT_EQ(expired.status, 410) << expired.text;
  EXPECT_EQ(expired.body["reason"], "Expired") << expired.text;
  // Tokens that cannot be read, one with a version that is no number and one that was never
  // encoded here, are the client's mistake and so 400, not 410.
  for (const std::string& bad : {EncodeContinue({"x", {"default", "a"}}), std::string("0a61")}) {
    EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps?continue=" + bad).status, 400)
        << bad;
  }
}

TEST_F(ServerTest, WatchFromAVersion) {
  // The later watch starts from this version, so the creation of "a" itself is not replayed; what
  // follows it is the creation of "b" and the change to "a", in that order.
  const std::string v1 = CreateConfigMap("a");
  CreateConfigMap("b", {{"app", "x"}});
  json doc = Call("GET", "/api/v1/namespaces/default/configmaps/a").body;
  doc["data"]["k"] = "changed";
  ASSERT_EQ(Call("PUT", "/api/v1/namespaces/default/configmaps/a", doc.dump()).status, 200);

  std::vector<json> events = WatchEvents(
      server_->Port(), "/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + v1, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[0]["object"]["metadata"]["name"], "b");
  EXPECT_EQ(events[1]["type"], "MODIFIED");
  EXPECT_EQ(events[1]["object"]["data"]["k"], "changed");

  // Selectors filter the events: an object that starts to match is ADDED, one that stops is
  // DELETED for the watcher. Live changes arrive on the open stream.
  std::vector<json> live;
  std::thread reader([&] {
    live = WatchEvents(server_->Port(),
                       "/api/v1/configmaps?watch=true&labelSelector=app%3Dx&resourceVersion=" +
                           store_->ResourceVersion(),
                       3);
  });
  // The reader takes the current version itself before it connects. The pause lets it do so first;
  // a change made earlier than that would lie before the watch's starting point and never arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CreateConfigMap("c");
  CreateConfigMap("d", {{"app", "x"}});
  const auto merge = [&](const std::string& name, const std::string& patch) {
    EXPECT_EQ(Call("PATCH", "/api/v1/namespaces/default/configmaps/" + name, patch,
                   "application/merge-patch+json")
                  .status,
              200);
  };
  // Of the five changes made from here back to the creation of "c", the watcher sees three. The
  // creation and the patch of "c" stay hidden because it never has app=x; "d" is ADDED with the
  // label and DELETED when it becomes y, though it still exists; "b" matched before and after, so
  // its change is MODIFIED.
  merge("d", R"({"metadata":{"labels":{"app":"y"}}})");
  merge("c", R"({"data":{"k":"2"}})");
  merge("b", R"({"data":{"k":"2"}})");
  reader.join();
  ASSERT_EQ(live.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ADDED", "d"}, {"DELETED", "d"}, {"MODIFIED", "b"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(live[i]["type"], want[i].first) << i;
    EXPECT_EQ(live[i]["object"]["metadata"]["name"], want[i].second) << i;
  }

  // From "" the current objects come first (timeoutSeconds=0 is the server's own limit).
  events = WatchEvents(server_->Port(),
                       "/api/v1/namespaces/default/"
                       "configmaps?watch=1&timeoutSeconds=0&fieldSelector=metadata.name%3Da",
                       1);
  // Only "a" passes the name selector. It comes as ADDED although it was changed long before,
  // since a watch without a version first presents what exists now.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[0]["object"]["metadata"]["name"], "a");
}

// A version too old for the history, or one the server never reached (its client knew a server
// whose state is lost): one ERROR event with 410, so that the client lists again.
TEST_F(ServerTest, WatchFromAVersionNotHeldIsAnErrorEvent) {
  Close();
  // Set between Close and Open, as the length is fixed when the store opens. Three objects are
  // created after v1, and three changes do not fit into a history of two, so a watch from v1 would
  // miss one and has to be refused.
  history_size_ = 2;
  Open({});
  const std::string v1 = CreateConfigMap("a");
  std::string last;
  for (const char* name : {"b", "c", "d"}) last = CreateConfigMap(name);
  const std::string future = std::to_string(std::stoull(last) + 1000);
  for (const auto& [from, message] : {std::pair{v1, "too old resource version"},
                                      std::pair{future, "too large resource version"}}) {
    SCOPED_TRACE(from);
    // Five events are asked for so that stopping after one is the server's doing: it has to end
    // the stream after the ERROR event rather than leave the client waiting on it.
    const std::vector<json> events =
        WatchEvents(server_->Port(),
                    "/api/v1/namespaces/default/configmaps?watch=1&resourceVersion=" + from, 5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "ERROR");
    const json& status = events[0]["object"];
    EXPECT_EQ(status["kind"], "Status");
    EXPECT_EQ(status["reason"], "Expired");
    EXPECT_EQ(status["code"], 410);
    EXPECT_THAT(status["message"].get<std::string>(), HasSubstr(message));
  }
}

TEST_F(ServerTest, WatchEndsAfterTimeoutWithBookmarks) {
  Close();
  ServerOptions options;
  // With an interval of 100 ms and a watch of one second there is time for several bookmarks; the
  // test asks for just two, which a slow machine can still manage.
  options.bookmark_interval = std::chrono::milliseconds(100);
  Open(options);
  const std::string v1 = CreateConfigMap("a");
  const auto start = std::chrono::steady_clock::now();
  const std::vector<json> events =
      WatchEvents(server_->Port(),
                  "/api/v1/namespaces/default/"
                  "configmaps?watch=1&allowWatchBookmarks=true&timeoutSeconds=1&resourceVersion=" +
                      v1,
                  1000);
  // More events are asked for than could come, so the server's timeoutSeconds=1 is what ends the
  // stream. The lower bound of 900 ms allows for a little inexactness in the timers, and the upper
  // one stays below the client's own 10 second limit, so that limit cannot be what ended it.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_GE(events.size(), 2u);
  for (const json& e : events) {
    // Nothing changes during the watch, so bookmarks are its only events and each repeats the
    // starting version. Their object has the watched kind, as clients decode it like any other
    // event.
    EXPECT_EQ(e["type"], "BOOKMARK");
    EXPECT_EQ(e["object"]["kind"], "ConfigMap");
    EXPECT_EQ(e["object"]["metadata"]["resourceVersion"], v1);
  }
}

TEST_F(ServerTest, StopEndsOpenWatches) {
  std::vector<json> events;
  std::thread reader([&] {
    events =
        WatchEvents(server_->Port(),
                    "/api/v1/configmaps?watch=1&resourceVersion=" + store_->ResourceVersion(), 10);
  });
  // Gives the watch time to open, so that Stop meets a stream in progress. The test never writes,
  // so the stream has no reason of its own to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  // Called while the reader is still waiting for events; joining first would wait for the client's
  // time limit. The bound of 5 seconds is half of that limit, so passing it shows that Stop ended
  // the stream. TearDown calls Stop a second time, which is allowed.
  server_->Stop();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The stream just ends: no ERROR event is sent that a client could take for an expired version.
  EXPECT_TRUE(events.empty());
}

TEST_F(ServerTest, Token) {
  Close();
  ServerOptions options;
  options.token = "s3cret";
  Open(options);
  EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps").status, 200);
  // The wrong tokens include one a character short and one a character long, so a comparison by
  // prefix in either direction would be caught, and the right token under another scheme. The
  // empty entry stands for no header at all.
  for (const char* header :
       {"", "Bearer wrong", "Bearer s3cre", "Bearer s3cret2", "Basic s3cret"}) {
    httplib::Headers headers;
    if (*header != '\0') headers.emplace("Authorization", header);
    // A client without the fixture's token, so that the header under test is the only one sent.
    httplib::Client bare("127.0.0.1", server_->Port());
    httplib::Result res = bare.Get("/api/v1/namespaces/default/configmaps", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << header;
    EXPECT_EQ(json::parse(res->body, nullptr, false)["reason"], "Unauthorized");
    // Health and version stay open, as probes need them.
    EXPECT_EQ(bare.Get("/healthz", headers)->status, 200);
  }
  // The token is checked before a body is read: a client that waits for "100 Continue" is told
  // at once, and a chunked body (no length to check) is counted as it comes.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawConnection conn(server_->Port());
    ASSERT_TRUE(conn.Connected());
    // A length of 100 MiB and no body: only an answer before the body ends this.
    const std::string head =
        std::string("POST /api/v1/namespaces/default/configmaps HTTP/1.1\r\n") +
        "Host: x\r\nAuthorization: Bearer wrong\r\nContent-Type: application/json\r\n" +
        "Content-Length: 104857600\r\n" + expect + "\r\n";
    ASSERT_TRUE(conn.Send(head));
    // The first status line counts. With the Expect header it must be the 401 itself and not "100
    // Continue", which would invite the client to send its 100 MiB; without it, the server must
    // not wait for the body either.
    EXPECT_EQ(conn.ReceiveUntil("\r\n", std::chrono::seconds(5)).substr(0, 12), "HTTP/1.1 401");
  }
  // The server answers while the body still comes and closes the connection, so the client's
  // next write fails; the HTTP library writes without MSG_NOSIGNAL, and the SIGPIPE of that write
  // would end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // This client has the right token, so the body is read. It has no length, so the server learns
  // its size only by counting.
  httplib::Result chunked = client_->Post(
      "/api/v1/namespaces/default/configmaps",
      [](std::size_t offset, httplib::DataSink& sink) {
        // The upload is 5 MiB in blocks of 64 KiB, 80 blocks if all were taken. The limit of 3 MiB
        // is reached with block 48, so the server has to refuse it at block 49, well before the
        // end.
        if (offset >= (std::size_t{5} << 20)) {
          sink.done();
          return true;
        }
        const std::string block(64 << 10, ' ');
        return sink.write(block.data(), block.size());
      },
      "application/json");
  // There has to be an answer even though the client's sending was cut off, so the 413 must reach
  // it before the connection is torn down.
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
}

// Watches hold their own connections and no request worker, and slow or idle clients are ended
// after the deadline for a request head: with more open watches than the server ever had workers,
// a few clients dripping a head and many idle connections, requests are answered at once and a
// change reaches the watches.
TEST_F(ServerTest, WatchesAndSlowOrIdleClientsHoldUpNoRequest) {
  using namespace std::chrono_literals;
  // The connections are held to the end of the test, as dropping one would close it and free
  // whatever it occupies on the server.
  std::vector<std::unique_ptr<RawConnection>> watches;
  for (int i = 0; i < 140; ++i) {
    watches.push_back(std::make_unique<RawConnection>(server_->Port()));
    ASSERT_TRUE(watches.back()->Send(
        "GET /api/v1/namespaces/default/configmaps?watch=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Reading each answer's head makes sure that all watches are really open before the changes
  // begin, so every one of them must get every change.
  for (auto& w : watches) {
    EXPECT_THAT(w->ReceiveUntil("\r\n\r\n", 5s), HasSubstr("Transfer-Encoding: chunked"));
  }
  std::vector<std::unique_ptr<RawConnection>> slow;
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 10; ++i) slow.push_back(std::make_unique<RawConnection>(server_->Port()));
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<RawConnection>(server_->Port()));
  // One character of this goes out per second on each slow connection. Seven seconds send only
  // "GET /ap", so the head is never complete, yet the connection is never quiet; the deadline has
  // to count from the beginning and not from the last byte.
  const std::string head = "GET /api/v1/namespaces HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t second = 0; second < 7; ++second) {
    for (auto& c : slow) c->Send(head.substr(second, 1));
    // The time covers one write and one list together. The loop lasts longer than the 5 second
    // deadline, so requests are measured both while the slow and idle connections are held and
    // after the server has dropped them.
    const auto asked = std::chrono::steady_clock::now();
    CreateConfigMap("c" + std::to_string(second));
    EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "second " << second;
    // Waits for a point counted from the start, so the time the requests take does not stretch the
    // schedule: round 6 begins about 6 seconds in.
    std::this_thread::sleep_until(start + (second + 1) * 1s);
  }
  // "c6" is the last of the seven objects created, so a watch that shows it has been served
  // through the whole run.
  for (auto& w : watches) {
    EXPECT_THAT(w->ReceiveUntil(R"("name":"c6")", 5s), HasSubstr(R"({"type":"ADDED")"));
  }
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(2s));
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(2s));
}

// A watch whose client takes nothing holds up no other client: the events of large writes fill
// its socket (both ends' buffers) while another client goes on writing and listing, and every
// request of that client is answered; the server ends the stuck watch once an event of it is not
// taken within the write deadline.
TEST_F(ServerTest, AWatchNobodyReadsHoldsUpNoOtherClient) {
  using namespace std::chrono_literals;
  Close();
  // Records what the server logs, because the end of the stuck watch is first visible there: its
  // client reads nothing and so would not notice.
  log::testing::RecordingLogger log;
  ServerOptions options;
  options.logger = log.logger;
  Open(std::move(options));
  RawConnection stuck(server_->Port());
  ASSERT_TRUE(
      stuck.Send("GET /api/v1/namespaces/default/configmaps?watch=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The head is read to be sure the watch is running; from here on nothing more is taken from this
  // socket until the end of the test.
  ASSERT_THAT(stuck.ReceiveUntil("\r\n\r\n", 5s), HasSubstr("Transfer-Encoding: chunked"));
  // 6 MiB of events, more than loopback sockets buffer for a reader that reads nothing,
  // then more writes and lists; each request is answered within the client's read limit (10 s)
  // or fails the test.
  const std::string value(512 << 10, 'x');
  // Each object of 512 KiB stays below the stored-object limit of 1572864 bytes, so the size has
  // to be built up from twelve of them.
  for (int i = 0; i < 12; ++i) {
    const Answer created =
        Call("POST", "/api/v1/namespaces/default/configmaps",
             json{{"metadata", {{"name", "big-" + std::to_string(i)}}}, {"data", {{"v", value}}}}
                 .dump());
    ASSERT_EQ(created.status, 201) << created.text;
  }
  // The page limit of 1 keeps each list to a single object instead of the full 6 MiB, so these
  // rounds measure whether the server is free and not how fast it can send.
  for (int i = 0; i < 20; ++i) {
    CreateConfigMap("small-" + std::to_string(i));
    const Answer page = Call("GET", "/api/v1/namespaces/default/configmaps?limit=1");
    ASSERT_EQ(page.status, 200) << page.text;
    EXPECT_EQ(page.body["items"].size(), 1u);
  }
  EXPECT_TRUE(WaitFor(
      [&] { return !log.With("watch ended: its client did not take an event").empty(); }, 30s));
  // What the socket holds is read, then the end of the stream.
  EXPECT_TRUE(stuck.ClosedWithin(30s));
  EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps/small-19").status, 200);
}

// Heads that a proxy and this server could read apart are refused, and a Range header never
// cuts an answer into parts.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndRangesIgnored) {
  using namespace std::chrono_literals;
  // The head is left open, without the blank line, so each case can add its own framing lines
  // before closing it.
  const std::string post =
      "POST /api/v1/namespaces/default/configmaps HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\n";
  const std::string body = R"({"metadata":{"name":"framed"}})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    std::string name, request, status_line;
  };
  // The body has 30 bytes. Two equal lengths are refused although they agree; with 30 and 2, or
  // with a length beside chunked, two readers could disagree on where the body ends and take the
  // rest for another request.
  const Case cases[] = {
      {"two lengths", post + length + length + "\r\n" + body, "HTTP/1.1 400"},
      {"length and chunked", post + length + "Transfer-Encoding: chunked\r\n\r\n" + body,
       "HTTP/1.1 400"},
      {"two different lengths", post + length + "Content-Length: 2\r\n\r\n" + body, "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->Port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.ReceiveUntil("}", 3s);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    EXPECT_THAT(answer, HasSubstr(R"("reason":"BadRequest")"));
    // The connection has to close, because after such a head the server cannot tell where a next
    // request would begin.
    EXPECT_TRUE(conn.ClosedWithin(3s));
  }
  EXPECT_EQ(Call("GET", "/api/v1/namespaces/default/configmaps/framed").status, 404);

  CreateConfigMap("ranged");
  for (const char* range : {"bytes=0-1", "bytes=0-1,5-9"}) {
    RawConnection conn(server_->Port());
    ASSERT_TRUE(
        conn.Send(std::string("GET /api/v1/namespaces/default/configmaps/ranged HTTP/1.1\r\n"
                              "Host: x\r\nConnection: close\r\nRange: ") +
                  range + "\r\n\r\n"));
    // The marker begins with a NUL, which JSON text holds only in escaped form, so it is never
    // found and the call reads until the server closes, as "Connection: close" asks. The length 6
    // is given because a plain C string would end at that first NUL.
    const std::string answer = conn.ReceiveUntil(std::string_view("\0never", 6), 3s);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("multipart")));
    // The body starts four characters after the first blank line is found. Parsing it shows that
    // the whole object came, where a served range would have been a fragment of two bytes.
    EXPECT_EQ(json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["metadata"]["name"],
              "ranged");
  }
}

TEST_F(ServerTest, DefinitionServesItsKind) {
  Answer a = Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                  std::string(kWidgetDefinition));
  ASSERT_EQ(a.status, 201) << a.text;
  // The creation's own answer already reports the definition as established, so the kind can be
  // used in the very next request without waiting.
  EXPECT_EQ(a.body["status"]["conditions"][1]["type"], "Established");
  a = Call("GET", "/apis/test.qel.vorn/v1");
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(ResourceNames(a.body), ::testing::ElementsAre("widgets", "widgets/status"));
  // Custom kinds want the resource version on an update.
  a = Call("POST", "/apis/test.qel.vorn/v1/namespaces/default/widgets",
           R"({"metadata":{"name":"w"}})");
  ASSERT_EQ(a.status, 201) << a.text;
  // The document has no resourceVersion, which makes it invalid (422) for a custom kind, not a
  // Conflict: there is no version to compare.
  a = Call("PUT", "/apis/test.qel.vorn/v1/namespaces/default/widgets/w",
           R"({"metadata":{"name":"w"},"spec":{}})");
  EXPECT_EQ(a.status, 422) << a.text;

  // The definition has several mistakes, among them a scope that does not exist and no versions.
  // Only the message about its group "x", which has no dot, is checked.
  a = Call(
      "POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
      R"({"metadata":{"name":"gadgets"},"spec":{"group":"x","scope":"Both","names":{"plural":"gadgets"},"versions":[]}})");
  EXPECT_EQ(a.status, 422);
  EXPECT_THAT(a.body["message"].get<std::string>(),
              HasSubstr("should be a domain with at least one dot"));

  a = Call("DELETE",
           "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.test.qel.vorn");
  EXPECT_EQ(a.status, 200) << a.text;
  // Deleting the definition takes away the discovery of its group version and the path of its
  // objects, including the widget created above.
  EXPECT_EQ(Call("GET", "/apis/test.qel.vorn/v1").status, 404);
  EXPECT_EQ(Call("GET", "/apis/test.qel.vorn/v1/namespaces/default/widgets/w").status, 404);
}

// A kind with a structural schema: a nested record, a list of records and free JSON.
constexpr std::string_view kGadgetDefinition = R"({
  "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
  "metadata": {"name": "gadgets.test.qel.vorn"},
  "spec": {"group": "test.qel.vorn", "scope": "Namespaced",
           "names": {"kind": "Gadget", "plural": "gadgets", "listKind": "GadgetList"},
           "versions": [{"name": "v1", "served": true, "storage": true,
                         "subresources": {"status": {}},
                         "schema": {"openAPIV3Schema": {"type": "object", "properties": {
                           "spec": {"type": "object", "description": "What the gadget is.",
                             "properties": {
                               "version": {"type": "string"},
                               "clusters": {"type": "array", "items": {"type": "object",
                                 "properties": {"name": {"type": "string"}}}},
                               "settings": {"type": "object",
                                 "x-kubernetes-preserve-unknown-fields": true}}},
                           "status": {"type": "object", "properties": {
                             "phase": {"type": "string"}}}}}}}]}})";

TEST_F(ServerTest, OpenApiDocumentsCarryTheDefinitionsSchemas) {
  // Looks up the address of a group version's document in the index, afresh on each call since the
  // address changes. A group version that is not listed gives an empty string; contains comes
  // first because reading a missing key of a const object is not allowed.
  const auto document_url = [&](const std::string& gv) -> std::string {
    const Answer root = Call("GET", "/openapi/v3");
    EXPECT_EQ(root.status, 200) << root.text;
    const json& paths = root.body["paths"];
    return paths.contains(gv) ? paths[gv].value("serverRelativeURL", "") : "";
  };
  EXPECT_EQ(document_url("apis/test.qel.vorn/v1"), "");
  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                 std::string(kGadgetDefinition))
                .status,
            201);
  const std::string url = document_url("apis/test.qel.vorn/v1");
  ASSERT_THAT(url, ::testing::StartsWith("/openapi/v3/apis/test.qel.vorn/v1?hash="));
  Answer a = Call("GET", url);
  ASSERT_EQ(a.status, 200) << a.text;
  const json& schemas = a.body["components"]["schemas"];
  // Schemas are named by the group turned round, then version and kind: test.qel.vorn with v1 and
  // Gadget gives vorn.qel.test.v1.Gadget.
  const json& gadget = schemas["vorn.qel.test.v1.Gadget"];
  EXPECT_EQ(gadget["x-kubernetes-group-version-kind"],
            json::parse(R"([{"group":"test.qel.vorn","version":"v1","kind":"Gadget"}])"));
  const json crd = json::parse(kGadgetDefinition);
  // The published schema must equal the definition's own, description and extension fields
  // included, as that is what kubectl explain prints.
  EXPECT_EQ(gadget["properties"]["spec"],
            crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"]);
  EXPECT_EQ(gadget["properties"]["kind"]["type"], "string");
  // Every reference names a schema of the document.
  const std::function<void(const json&)> refs_resolve = [&](const json& node) {
    if (node.is_object() && node.contains("$ref")) {
      const std::string ref = node["$ref"];
      ASSERT_THAT(ref, ::testing::StartsWith("#/components/schemas/"));
      // The prefix "#/components/schemas/" has 21 characters; what follows is the schema's key.
      EXPECT_TRUE(schemas.contains(ref.substr(21))) << ref;
    }
    if (node.is_structured()) {
      for (const json& child : node) refs_resolve(child);
    }
  };
  refs_resolve(a.body);
  EXPECT_EQ(gadget["properties"]["metadata"]["allOf"][0]["$ref"],
            "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta");
  EXPECT_EQ(schemas["vorn.qel.test.v1.GadgetList"]["properties"]["items"]["items"]["$ref"],
            "#/components/schemas/vorn.qel.test.v1.Gadget");
  // The writes of the collection, objects and status take fieldValidation.
  const std::string base = "/apis/test.qel.vorn/v1/namespaces/{namespace}/gadgets";
  for (const auto& [path, method] :
       std::vector<std::pair<std::string, std::string>>{{base, "post"},
                                                        {base + "/{name}", "put"},
                                                        {base + "/{name}", "patch"},
                                                        {base + "/{name}/status", "patch"}}) {
    const json& op = a.body["paths"][path][method];
    EXPECT_EQ(op["x-kubernetes-group-version-kind"]["kind"], "Gadget") << path << " " << method;
    EXPECT_EQ(op["parameters"][0]["name"], "fieldValidation") << path << " " << method;
  }
  EXPECT_EQ(a.body["paths"]["/apis/test.qel.vorn/v1/gadgets"]["get"]["x-kubernetes-action"],
            "list");

  // A changed definition changes the document and its address; a deleted one removes both.
  json changed = Call("GET",
                      "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/"
                      "gadgets.test.qel.vorn")
                     .body;
  // A property is added to the definition read back from the server, so the PUT carries the
  // current resource version that a custom kind's definition is checked against.
  changed["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["spec"]["properties"]
         ["color"] = {{"type", "string"}};
  ASSERT_EQ(
      Call("PUT", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.test.qel.vorn",
           changed.dump())
          .status,
      200);
  const std::string changed_url = document_url("apis/test.qel.vorn/v1");
  // The hash in the address follows the contents, so a client that keeps documents by address
  // fetches the new one instead of using its old copy.
  EXPECT_NE(changed_url, url);
  EXPECT_EQ(Call("GET", changed_url)
                .body["components"]["schemas"]["vorn.qel.test.v1.Gadget"]["properties"]["spec"]
                     ["properties"]["color"]["type"],
            "string");
  ASSERT_EQ(Call("DELETE",
                 "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/gadgets.test.qel.vorn")
                .status,
            200);
  EXPECT_EQ(document_url("apis/test.qel.vorn/v1"), "");
  EXPECT_EQ(Call("GET", "/openapi/v3/apis/test.qel.vorn/v1").status, 404);

  // Core kinds are described as objects of any members, with their kind.
  a = Call("GET", document_url("api/v1"));
  EXPECT_EQ(a.body["components"]["schemas"]["core.v1.ConfigMap"]["x-kubernetes-group-version-kind"]
                  [0]["kind"],
            "ConfigMap");
}

TEST_F(ServerTest, FieldValidationOfWrites) {
  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                 std::string(kGadgetDefinition))
                .status,
            201);
  const std::string gadgets = "/apis/test.qel.vorn/v1/namespaces/default/gadgets";
  // "version" is spelt right; "versoin" and "setings" are not in the schema. The key inside the
  // unknown "setings" is not reported on its own, as the whole field is already unknown.
  const std::string misspelt =
      R"({"metadata":{"name":"g"},"spec":{"version":"1","versoin":"2","setings":{"a":1}}})";
  // The warnings come sorted by path and not in the order of the body, where "versoin" stands
  // first.
  const std::vector<std::string> both = {R"(299 - "unknown field \"spec.setings\"")",
                                         R"(299 - "unknown field \"spec.versoin\"")"};
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> warnings;
  };
  // An absent parameter behaves as Warn. Strict and the unknown value Loud both give 400, but for
  // different reasons, which the messages checked after the loop tell apart.
  const Case cases[] = {
      {"", 201, both},
      {"?fieldValidation=Warn", 201, both},
      {"?fieldValidation=Ignore", 201, {}},
      {"?fieldValidation=Strict", 400, {}},
      {"?fieldValidation=Loud", 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = Call("POST", gadgets + c.query, misspelt);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.warnings, c.warnings);
    if (a.status == 201) {
      // The unknown fields are pruned under Warn and Ignore alike; the parameter decides only
      // whether the client is told. The deletion then frees the name "g" for the next case, while
      // refused cases stored nothing to delete.
      EXPECT_EQ(a.body["spec"], json({{"version", "1"}}));
      EXPECT_EQ(Call("DELETE", gadgets + "/g").status, 200);
    }
  }
  Answer a = Call("POST", gadgets + "?fieldValidation=Strict", misspelt);
  EXPECT_EQ(a.body["reason"], "BadRequest");
  EXPECT_EQ(a.body["message"],
            R"(Gadget in version "v1" cannot be handled as a Gadget: strict decoding error: )"
            R"(unknown field "spec.setings", unknown field "spec.versoin")");
  // No "g" may exist now: the last accepted one was deleted in the loop, and a strict refusal
  // stores nothing.
  EXPECT_EQ(Call("GET", gadgets + "/g").status, 404);
  EXPECT_THAT(
      Call("POST", gadgets + "?fieldValidation=Loud", misspelt).body["message"].get<std::string>(),
      HasSubstr(R"("Ignore", "Warn" or "Strict")"));

  // Updates, patches and status writes are judged alike.
  a = Call("POST", gadgets, R"({"metadata":{"name":"g"},"spec":{"version":"1"}})");
  ASSERT_EQ(a.status, 201) << a.text;
  EXPECT_THAT(a.warnings, ::testing::IsEmpty());
  json doc = a.body;
  // A list with one record, in which "nodes" is unknown. The path in the warning names the element
  // by its index, so a user can find it in a long list.
  doc["spec"]["clusters"] = {{{"name", "a"}, {"nodes", 3}}};
  a = Call("PUT", gadgets + "/g", doc.dump());
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_THAT(a.warnings,
              ::testing::ElementsAre(R"(299 - "unknown field \"spec.clusters[0].nodes\"")"));
  // Strict applies to what the patch brings in: the field is refused although the stored object
  // itself is valid.
  a = Call("PATCH", gadgets + "/g?fieldValidation=Strict", R"({"spec":{"colour":"red"}})",
           "application/merge-patch+json");
  EXPECT_EQ(a.status, 400) << a.text;
  EXPECT_THAT(a.body["message"].get<std::string>(), HasSubstr(R"(unknown field "spec.colour")"));
  a = Call("PATCH", gadgets + "/g/status", R"({"status":{"phase":"ok","phaze":"x"}})",
           "application/merge-patch+json");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["status"], json({{"phase", "ok"}}));
  EXPECT_THAT(a.warnings, ::testing::ElementsAre(R"(299 - "unknown field \"status.phaze\"")"));
  // A name made to end the head stays within its one header, escaped.
  a = Call("PATCH", gadgets + "/g", R"({"spec":{"a\r\nX-Evil: 1":1}})",
           "application/merge-patch+json");
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_THAT(a.warnings,
              ::testing::ElementsAre(R"(299 - "unknown field \"spec.a\\r\\nX-Evil: 1\"")"));
}

TEST(TableTest, AgesAsKubectlPrintsThem) {
  struct Case {
    long long seconds;
    const char* text;
  };
  // The values sit at the borders where the form changes: 119 seconds stay seconds and 120 become
  // 2m; 185 show both parts and 600 only minutes; 10799 seconds are still 179m while 10800 are 3h.
  // Days go on past a year, so 400 days stay 400d, and a year counts as 365 days: 1096 days are
  // 3y1d. A time in the future counts as 0s.
  const Case cases[] = {{-5, "0s"},
                        {0, "0s"},
                        {119, "119s"},
                        {120, "2m"},
                        {185, "3m5s"},
                        {600, "10m"},
                        {3 * 3600 - 1, "179m"},
                        {3 * 3600, "3h"},
                        {4 * 3600 + 60, "4h1m"},
                        {47 * 3600, "47h"},
                        {2 * 86400, "2d"},
                        {3 * 86400 + 7200, "3d2h"},
                        {400 * 86400, "400d"},
                        {3 * 365 * 86400 + 86400, "3y1d"},
                        {9LL * 365 * 86400, "9y"}};
  for (const Case& c : cases) {
    EXPECT_EQ(HumanAge(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
}

TEST(TableTest, RowsShowTheDeclaredColumns) {
  // Version v1 declares four columns and v2 none, so one definition serves both forms. The path of
  // Tags lacks the leading dot and must be read all the same; that of Nodes picks the second
  // element of a list.
  const json crd = {
      {"spec",
       {{"versions",
         {{{"name", "v1"},
           {"additionalPrinterColumns",
            {{{"name", "Phase"}, {"type", "string"}, {"jsonPath", ".status.phase"}},
             {{"name", "Nodes"}, {"type", "integer"}, {"jsonPath", ".spec.clusters[1].nodes"}},
             {{"name", "Tags"}, {"type", "string"}, {"jsonPath", "spec.tags"}},
             {{"name", "Age"}, {"type", "date"}, {"jsonPath", ".metadata.creationTimestamp"}}}}},
          {{"name", "v2"}}}}}}};
  const json item = json::parse(R"({"metadata":{"name":"g","namespace":"n",
      "creationTimestamp":"2026-01-01T00:00:00Z"},"spec":{"clusters":[{},{"nodes":3}],
      "tags":["a"]},"status":{"phase":"ok"}})");
  const json bare = json::parse(R"({"metadata":{"name":"h"}})");
  // A fixed time instead of the real clock makes the age exact: 90 seconds are below the 120 at
  // which minutes begin, so the cell reads "90s".
  const auto now = std::chrono::system_clock::from_time_t(1767225600 + 90);  // 90 s later
  json table = json::parse(TableDocument(crd.dump(), "v1", {{item.dump(), bare.dump()}, "7", "c"},
                                         RowObject::kMetadata, now));
  EXPECT_EQ(table["kind"], "Table");
  EXPECT_EQ(table["metadata"], json({{"resourceVersion", "7"}, {"continue", "c"}}));
  std::vector<std::string> names;
  for (const json& c : table["columnDefinitions"]) names.push_back(c["name"]);
  // The Name column is put in front of those the definition declares.
  EXPECT_THAT(names, ::testing::ElementsAre("Name", "Phase", "Nodes", "Tags", "Age"));
  // Values keep their type where a cell can hold it, so Nodes is the number 3 and not a string. A
  // list is shown as its JSON text, and a date as the age since then.
  EXPECT_EQ(table["rows"][0]["cells"], json({"g", "ok", 3, R"(["a"])", "90s"}));
  EXPECT_EQ(table["rows"][0]["object"]["metadata"]["namespace"], "n");
  // A path that leads nowhere gives an empty string in each column type, the integer and the date
  // included, so a row always has as many cells as there are columns.
  EXPECT_EQ(table["rows"][1]["cells"], json({"h", "", "", "", ""}));
  // A version without columns: the name and the age; the rows as asked for.
  table = json::parse(
      TableDocument(crd.dump(), "v2", {{item.dump()}, "7", ""}, RowObject::kObject, now));
  EXPECT_EQ(table["rows"][0]["cells"], json({"g", "90s"}));
  // With kObject the row carries the full item, with kMetadata at least its metadata, and with
  // kNone the field is absent altogether.
  EXPECT_EQ(table["rows"][0]["object"], item);
  table =
      json::parse(TableDocument(crd.dump(), "v2", {{item.dump()}, "7", ""}, RowObject::kNone, now));
  EXPECT_FALSE(table["rows"][0].contains("object"));
}

TEST_F(ServerTest, RestartOverTheStateFileKeepsObjectsAndKinds) {
  tessaly::testing::TempDir dir;
  const std::string state = dir.path() + "/state.json";
  Close();
  Open({}, state);
  ASSERT_EQ(Call("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions",
                 std::string(kWidgetDefinition))
                .status,
            201);
  ASSERT_EQ(Call("POST", "/api/v1/namespaces", R"({"metadata":{"name":"team"}})").status, 201);
  Answer a = Call("POST", "/apis/test.qel.vorn/v1/namespaces/team/widgets",
                  R"({"metadata":{"name":"w"},"spec":{"n":1}})");
  ASSERT_EQ(a.status, 201);
  const json before = a.body;
  // Kept to check that the counter is restored too. Were it to start again from a lower value,
  // clients holding old versions would take new changes for ones they had already seen.
  const std::string version = store_->ResourceVersion();

  Close();
  // Open serves only the built-in kinds again; the widget kind has to come back from the
  // definition stored in the file.
  Open({}, state);
  EXPECT_EQ(store_->ResourceVersion(), version);
  a = Call("GET", "/apis/test.qel.vorn/v1/namespaces/team/widgets/w");
  ASSERT_EQ(a.status, 200) << a.text;
  // The whole object is compared, so its uid, creation time and resource version must also survive
  // the restart.
  EXPECT_EQ(a.body, before);
  EXPECT_THAT(ResourceNames(Call("GET", "/apis/test.qel.vorn/v1").body),
              ::testing::Contains("widgets"));
  a = Call("POST", "/api/v1/namespaces/team/configmaps", R"({"metadata":{"name":"c"}})");
  ASSERT_EQ(a.status, 201) << a.text;
  // Versions are compared as numbers, since as strings "10" would sort before "9". The namespace
  // "team" is also shown to be restored, as the creation would be a 404 without it.
  EXPECT_GT(std::stoull(a.body["metadata"]["resourceVersion"].get<std::string>()),
            std::stoull(version));
}

TEST_F(ServerTest, Tls) {
  tessaly::testing::TempDir dir;
  const std::string cert = dir.path() + "/tls.crt";
  const std::string key = dir.path() + "/tls.key";
  // Makes a throwaway self-signed certificate, so the test needs the openssl program at this path.
  // The address has to be in subjectAltName, because the client connects by IP address and
  // verifies it against the certificate.
  Result<tessaly::testing::ProcessResult> made = tessaly::testing::RunProcess(
      {.program = "/usr/bin/openssl",
       .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                cert}});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
  Close();
  ServerOptions options;
  options.tls_cert_file = cert;
  options.tls_key_file = key;
  Open(options);
  EXPECT_EQ(server_->Address(), "https://127.0.0.1:" + std::to_string(server_->Port()));
  // The client that Open sets up speaks plain HTTP, so this test brings its own. Being
  // self-signed, the certificate acts as its own authority, which lets verification stay on.
  httplib::SSLClient tls("127.0.0.1", server_->Port());
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  httplib::Result res = tls.Get("/api/v1/namespaces");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // A fresh store already holds two namespaces before any test creates one.
  EXPECT_EQ(json::parse(res->body)["items"].size(), 2u);

  ServerOptions broken;
  // With the two files swapped neither holds what is expected of it. Start must report this as an
  // error rather than come up without TLS.
  broken.tls_cert_file = key;
  broken.tls_key_file = cert;
  EXPECT_FALSE(Server::Start(*store_, broken));
}

}  // namespace
}  // namespace tessaly::kube::localapi

namespace tessaly::kube::localapi {
namespace {

// Listen addresses follow the program's one host:port rule.
TEST(ServerStartTest, ListenAddresses) {
  testing::Store store;
  struct Case {
    std::string listen, error;
  };
  // The messages come from two steps. Splitting the text fails with "address ...": without a colon
  // there is no port, and an IPv6 address without brackets leaves it unclear which colon starts
  // the port. Only then is the port itself judged, with "listen address ...": it has to be a
  // number, and 65536 is one more than the largest port.
  const Case cases[] = {
      {"127.0.0.1:0", ""},
      {"8080", "address 8080: missing port in address"},
      {"::1:0", "address ::1:0: too many colons in address"},
      {"[::1:0", "address [::1:0: missing ']' in address"},
      {"127.0.0.1:http", "listen address \"127.0.0.1:http\": invalid port"},
      {"127.0.0.1:65536", "listen address \"127.0.0.1:65536\": invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    // Each server is destroyed at the end of its round, before the store declared above the loop,
    // so the rounds can share that store one after another.
    Result<std::unique_ptr<Server>> server = Server::Start(store, {.listen = c.listen});
    if (c.error.empty()) {
      ASSERT_TRUE(server) << server.error().Message();
      continue;
    }
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace tessaly::kube::localapi
