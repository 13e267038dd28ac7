/*
 * Drives a running local API server over HTTP and checks which writes reach a TLS webhook, what
 * each review carries and what the client gets back. Each test starts with a fresh store, server
 * and webhook, registers a configuration through the API itself, sends its writes and then
 * compares the answers with the reviews the webhook kept. The webhook answers on threads of its
 * own, so its list of reviews is shared with the test under a mutex. Reviews pile up through a
 * test, so the expected counts and indexes follow from the order of the writes before them.
 */
#include "kube/localapi/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kube/apistore/encoding.h"
#include "kube/localapi/server.h"
#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace tessaly::kube::localapi {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A TLS webhook on a loopback port that refuses objects labelled deny=yes and keeps every review.
class FakeWebhook {
 public:
  FakeWebhook(const std::string& cert, const std::string& key)
      : server_(cert.c_str(), key.c_str()) {
    server_.Post("/validate", [this](const httplib::Request& req, httplib::Response& res) {
      const json review = json::parse(req.body, nullptr, false);
      {
        // The handler runs on a server thread while the test may read through Reviews(). The
        // review is kept before the verdict, so refused writes are in the list as well.
        std::lock_guard lock(mu_);
        reviews_.push_back(review);
      }
      const json& request = review["request"];
      // A deletion carries no new object, so its verdict comes from the stored one; deleting an
      // object labelled deny=yes is therefore refused too.
      const json& object = request.contains("object") ? request["object"] : request["oldObject"];
      // The lookup needs metadata.labels to be an object, as operator[] on a const value does not
      // add a missing member.
      const bool deny = object["metadata"]["labels"].value("deny", "") == "yes";
      // The answer must repeat the request's uid; that is how an AdmissionReview response is tied
      // to its request.
      json response = {{"uid", request["uid"]}, {"allowed", !deny}};
      // The status has a reason but no message, and the tests expect the reason at the end of the
      // refusal's text.
      if (deny) response["status"] = {{"code", 403}, {"reason", "no thanks"}};
      res.set_content(json{{"apiVersion", "admission.k8s.io/v1"},
                           {"kind", "AdmissionReview"},
                           {"response", response}}
                          .dump(),
                      "application/json");
    });
    // Binding before the thread starts fixes the port, so Url() is right once the constructor
    // returns. The loop below then waits until the server runs: no test can call it too early, and
    // the destructor's stop() has a running server to end.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, which the join waits for. Both must come before the
  // members go: the handler uses mu_ and reviews_, and destroying a thread that is still joinable
  // ends the program.
  ~FakeWebhook() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/validate"; }
  // Gives a copy, so a test can look through it without the lock while further reviews arrive.
  std::vector<json> Reviews() {
    std::lock_guard lock(mu_);
    return reviews_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<json> reviews_;
};

// A loopback port nothing listens on.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to choose a free one; getsockname then tells which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // If either call fails the port stays 0. The number comes back in network byte order, hence
  // ntohs.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The fixture: a store with the default kinds and the webhook configurations, a server on it, and
// a webhook whose certificate comes from the fixture's own CA, so that only a caBundle with that
// CA vouches for it.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<tessaly::testing::TestCa> ca = tessaly::testing::TestCa::Make(dir_.path());
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
    Result<tessaly::testing::TestCa::Pair> pair = ca_.Issue("webhook");
    ASSERT_TRUE(pair) << pair.error().Message();
    webhook_.emplace(pair->cert, pair->key);

    testing::StoreOptions options;
    options.namespaces = true;
    store_ = std::make_unique<testing::Store>(options);
    for (const testing::ResourceType& t : DefaultKinds()) ASSERT_FALSE(store_->Serve(t));
    // DefaultKinds() leaves this kind out, so it is served separately; without it Register() would
    // have nowhere to post its configurations.
    ASSERT_FALSE(store_->Serve(ValidatingWebhookConfigurationType()));
    Result<std::unique_ptr<Server>> server = Server::Start(*store_, {});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // Longer than the 10 seconds a webhook gets by default, so a slow webhook shows up as the
    // server's answer and not as a read error of the client.
    client_->set_read_timeout(20, 0);
  }
  void TearDown() override {
    client_.reset();
    // A failed ASSERT in SetUp can end it before there is a server, and TearDown runs even then.
    if (server_) server_->Stop();
  }

  // caBundle is a field of bytes, which JSON carries as base64 text.
  std::string CaBundle() const {
    return testing::EncodeBase64(tessaly::testing::ReadWholeFile(ca_.ca_cert));
  }

  // Registers one webhook for writes of ConfigMaps.
  void Register(const std::string& name, const std::string& url, json extra = json::object(),
                std::vector<std::string> operations = {"CREATE", "UPDATE", "DELETE"}) {
    json hook = {{"name", name},
                 {"clientConfig", {{"url", url}, {"caBundle", CaBundle()}}},
                 {"rules",
                  {{{"operations", operations},
                    {"apiGroups", {""}},
                    {"apiVersions", {"v1"}},
                    {"resources", {"configmaps"}}}}},
                 {"sideEffects", "None"},
                 {"admissionReviewVersions", {"v1"}}};
    // update() replaces whole members and does not merge inside them. An extra clientConfig must
    // therefore bring both its url and its caBundle, while {"timeoutSeconds", 2} simply adds a
    // member.
    hook.update(extra);
    // The name serves both the webhook and its configuration, so the path ending in /down.test
    // deletes what Register("down.test", ...) made.
    const json config = {{"apiVersion", "admissionregistration.k8s.io/v1"},
                         {"kind", "ValidatingWebhookConfiguration"},
                         {"metadata", {{"name", name}}},
                         {"webhooks", {hook}}};
    const auto res =
        client_->Post("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations",
                      config.dump(), "application/json");
    // A failed ASSERT here leaves only this helper; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }

  struct Answer {
    // Stays 0, with a null body, when no response came. A response that is not JSON gives a
    // discarded value instead of an exception.
    int status = 0;
    json body;
  };
  Answer Send(const std::string& method, const std::string& path, const json& body = nullptr,
              const std::string& type = "application/json") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    // A null body, the default, sends neither content nor a Content-Type; an empty JSON object
    // would send both.
    if (!body.is_null()) {
      req.body = body.dump();
      req.set_header("Content-Type", type);
    }
    httplib::Result res = client_->send(req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return {};
    }
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  static json ConfigMap(const std::string& name, bool deny) {
    // The labels member is written even when it is empty, so the webhook's lookup finds an object.
    json labels = json::object();
    if (deny) labels["deny"] = "yes";
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"data", {{"k", "v"}}}};
  }

  tessaly::testing::TempDir dir_;
  tessaly::testing::TestCa ca_;
  // Optional because the certificate exists only after SetUp has issued it; emplace builds the
  // webhook in place, as its mutex cannot be moved.
  std::optional<FakeWebhook> webhook_;
  // The server is started on this store. Members are destroyed in reverse order, so the store
  // outlives it.
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

constexpr const char* kConfigMaps = "/api/v1/namespaces/default/configmaps";

TEST_F(AdmissionTest, MatchingWritesAreJudgedByTheWebhook) {
  Register("deny.test", webhook_->Url());
  const std::string denied_text = R"(admission webhook "deny.test" denied the request: no thanks)";

  Answer a = Send("POST", kConfigMaps, ConfigMap("refused", true));
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.body["message"], denied_text);
  EXPECT_EQ(Send("GET", std::string(kConfigMaps) + "/refused").status, 404) << "nothing stored";

  a = Send("POST", kConfigMaps, ConfigMap("kept", false));
  ASSERT_EQ(a.status, 201) << a.body;
  // A patch is judged on the object it would make, beside the stored one.
  a = Send("PATCH", std::string(kConfigMaps) + "/kept",
           {{"metadata", {{"labels", {{"deny", "yes"}}}}}}, "application/merge-patch+json");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.body["message"], denied_text);
  // The object read back serves twice: it shows that the refused patch left no trace, and with one
  // value changed it is the full body of the PUT, at the resourceVersion it was read with.
  json update = Send("GET", std::string(kConfigMaps) + "/kept").body;
  EXPECT_FALSE(update["metadata"]["labels"].contains("deny")) << "the patch was not applied";
  update["data"]["k"] = "w";
  EXPECT_EQ(Send("PUT", std::string(kConfigMaps) + "/kept", update).status, 200);
  EXPECT_EQ(Send("DELETE", std::string(kConfigMaps) + "/kept").status, 200);
  // Kinds the rules do not name never reach the webhook.
  EXPECT_EQ(Send("POST", "/api/v1/namespaces/default/secrets",
                 {{"metadata", {{"name", "s"}, {"labels", {{"deny", "yes"}}}}}})
                .status,
            201);

  const std::vector<json> reviews = webhook_->Reviews();
  // In order: the refused create, the accepted one, the refused patch, the PUT and the deletion.
  // The reads and the Secret add none.
  ASSERT_EQ(reviews.size(), 5u);
  // There is no operation of its own for a patch: it counts as UPDATE and, like the PUT, carries
  // both objects.
  const struct {
    const char* operation;
    bool object, old_object;
  } want[] = {{"CREATE", true, false},
              {"CREATE", true, false},
              {"UPDATE", true, true},
              {"UPDATE", true, true},
              {"DELETE", false, true}};
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    const json& r = reviews[i];
    EXPECT_EQ(r["apiVersion"], "admission.k8s.io/v1");
    EXPECT_EQ(r["request"]["operation"], want[i].operation) << i;
    EXPECT_EQ(r["request"].contains("object"), want[i].object) << i;
    EXPECT_EQ(r["request"].contains("oldObject"), want[i].old_object) << i;
    EXPECT_EQ(r["request"]["namespace"], "default");
    EXPECT_EQ(r["request"]["resource"],
              (json{{"group", ""}, {"version", "v1"}, {"resource", "configmaps"}}));
  }
  EXPECT_EQ(reviews[0]["request"]["name"], "refused");
  EXPECT_EQ(reviews[2]["request"]["object"]["metadata"]["labels"]["deny"], "yes");
  EXPECT_FALSE(reviews[2]["request"]["oldObject"]["metadata"]["labels"].contains("deny"));
  EXPECT_EQ(reviews[3]["request"]["object"]["data"]["k"], "w");
}

// A server-side apply is judged as the create or the update it makes, whether its body is JSON or
// YAML.
TEST_F(AdmissionTest, ServerSideApplyIsJudged) {
  Register("deny.test", webhook_->Url());
  const std::string path = std::string(kConfigMaps) + "/applied?fieldManager=m";
  Answer a = Send("PATCH", path, ConfigMap("applied", true), "application/apply-patch+yaml");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(Send("GET", std::string(kConfigMaps) + "/applied").status, 404) << "nothing stored";
  a = Send("PATCH", path, ConfigMap("applied", false), "application/apply-patch+yaml");
  ASSERT_EQ(a.status, 200) << a.body;

  // Built by hand because Send() writes its body as JSON and this one is YAML text. The body
  // leaves out the name, which the path gives, and quotes 'yes' because YAML parsers may read the
  // bare word as a boolean.
  httplib::Request req;
  req.method = "PATCH";
  req.path = path;
  req.body = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  labels: {deny: 'yes'}\n";
  req.set_header("Content-Type", "application/apply-patch+yaml");
  httplib::Result res = client_->send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403) << res->body;
  EXPECT_FALSE(Send("GET", std::string(kConfigMaps) + "/applied")
                   .body["metadata"]["labels"]
                   .contains("deny"));

  const std::vector<json> reviews = webhook_->Reviews();
  ASSERT_EQ(reviews.size(), 3u);
  EXPECT_EQ(reviews[0]["request"]["operation"], "CREATE");
  // Again a CREATE: the first apply was refused, so there was still no object to update.
  EXPECT_EQ(reviews[1]["request"]["operation"], "CREATE");
  EXPECT_EQ(reviews[2]["request"]["operation"], "UPDATE");
  EXPECT_EQ(reviews[2]["request"]["object"]["metadata"]["labels"]["deny"], "yes");
  // The object as the apply would store it: the manager no longer sends the data it applied
  // before, so its value is gone from it.
  EXPECT_FALSE(reviews[2]["request"]["object"].value("data", json::object()).contains("k"))
      << reviews[2].dump();
}

TEST_F(AdmissionTest, FailurePolicyAndOperations) {
  // Only deletions go to this one: creates pass without a call.
  Register("deletes.test", webhook_->Url(), json::object(), {"DELETE"});
  // The label would make the webhook refuse, so the 201 shows that it was not asked.
  ASSERT_EQ(Send("POST", kConfigMaps, ConfigMap("a", true)).status, 201);
  EXPECT_EQ(Send("DELETE", std::string(kConfigMaps) + "/a").status, 403);
  EXPECT_EQ(webhook_->Reviews().size(), 1u);

  // A webhook that cannot be reached refuses, unless its failures are to be ignored.
  const int free_port = FreePort();
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(free_port) + "/validate";
  Register("down.test", nowhere, {{"timeoutSeconds", 2}});
  Answer a = Send("POST", kConfigMaps, ConfigMap("b", false));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_THAT(
      a.body["message"].get<std::string>(),
      StartsWith(
          R"(Internal error occurred: failed calling webhook "down.test": failed to call webhook: Post ")" +
          nowhere + "\""));
  // Removed before the next registration, or its refusal would hide that ignored.test lets the
  // create through.
  ASSERT_EQ(Send("DELETE",
                 "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/down.test")
                .status,
            200);
  Register("ignored.test", nowhere, {{"failurePolicy", "Ignore"}, {"timeoutSeconds", 2}});
  EXPECT_EQ(Send("POST", kConfigMaps, ConfigMap("c", false)).status, 201);
  ASSERT_EQ(
      Send("DELETE",
           "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations/ignored.test")
          .status,
      200);

  // A server whose certificate the caBundle does not vouch for is not trusted.
  tessaly::testing::TempDir other_dir;
  Result<tessaly::testing::TestCa> other = tessaly::testing::TestCa::Make(other_dir.path());
  ASSERT_TRUE(other);
  // The same running webhook, but with the CA of another directory in the caBundle, so only the
  // check of the certificate can fail.
  Register(
      "stranger.test", webhook_->Url(),
      {{"clientConfig",
        {{"url", webhook_->Url()},
         {"caBundle", testing::EncodeBase64(tessaly::testing::ReadWholeFile(other->ca_cert))}}}});
  a = Send("POST", kConfigMaps, ConfigMap("d", false));
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_THAT(a.body["message"].get<std::string>(),
              HasSubstr(R"(failed calling webhook "stranger.test")"));
  // The one review is that of the deletion above. The TLS handshake fails before a request body is
  // sent.
  EXPECT_EQ(webhook_->Reviews().size(), 1u) << "no review reached the untrusted server";
}

TEST_F(AdmissionTest, TheWebhookJudgesTheObjectAsItWouldBeStored) {
  Register("deny.test", webhook_->Url());
  json doc = ConfigMap("", false);
  doc["metadata"].erase("name");
  doc["metadata"]["generateName"] = "cm-";
  Answer a = Send("POST", kConfigMaps, doc);
  ASSERT_EQ(a.status, 201) << a.body;
  // A name the store refuses never reaches the webhook.
  EXPECT_EQ(Send("POST", kConfigMaps, ConfigMap("Not_A_Name", false)).status, 422);
  const std::vector<json> reviews = webhook_->Reviews();
  ASSERT_EQ(reviews.size(), 1u);
  const json& request = reviews[0]["request"];
  // The name is generated, so it can only be compared with the one in the answer.
  EXPECT_EQ(request["name"], a.body["metadata"]["name"]);
  EXPECT_EQ(request["dryRun"], false);
  // The generated name, uid and creation time the server set, no version yet.
  json stored = a.body;
  // The version comes with the storing, after the verdict. It is the one member by which the
  // answer may differ from the judged object.
  stored["metadata"].erase("resourceVersion");
  EXPECT_EQ(request["object"], stored);
}

TEST_F(AdmissionTest, DryRunIsCheckedAndAnsweredAndStoresNothing) {
  Register("deny.test", webhook_->Url());
  const std::string path = std::string(kConfigMaps) + "/dry";
  Answer a = Send("POST", std::string(kConfigMaps) + "?dryRun=All", ConfigMap("dry", false));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body["metadata"]["name"], "dry");
  EXPECT_FALSE(a.body["metadata"].value("uid", "").empty());
  EXPECT_FALSE(a.body["metadata"].contains("resourceVersion"));
  EXPECT_EQ(Send("GET", path).status, 404);
  ASSERT_EQ(webhook_->Reviews().size(), 1u);
  EXPECT_EQ(webhook_->Reviews()[0]["request"]["dryRun"], true);
  a = Send("POST", std::string(kConfigMaps) + "?dryRun=All", ConfigMap("denied", true));
  EXPECT_EQ(a.status, 403) << a.body;

  // The same name as in the dry run: this create succeeds only if the dry run did not take it.
  ASSERT_EQ(Send("POST", kConfigMaps, ConfigMap("dry", false)).status, 201);
  // The reference for the rest of the test. It includes the resourceVersion, so even a write that
  // left the data alone would show in the comparisons.
  const json stored = Send("GET", path).body;
  json changed = stored;
  changed["data"]["k"] = "w";
  a = Send("PUT", path + "?dryRun=All", changed);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"]["k"], "w");
  a = Send("PATCH", path + "?dryRun=All", {{"data", {{"k", "x"}}}}, "application/merge-patch+json");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["data"]["k"], "x");
  // A deletion may ask for a dry run in its body or in the query. The second one finds the object
  // only because the first left it in place.
  a = Send("DELETE", path, {{"dryRun", {"All"}}});
  EXPECT_EQ(a.status, 200) << a.body;
  a = Send("DELETE", path + "?dryRun=All");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Send("GET", path).body, stored) << "nothing changed";

  // Values other than All are refused, by the options kind of the write.
  const struct {
    const char* method;
    const char* kind;
  } refused[] = {{"POST", "CreateOptions"},
                 {"PUT", "UpdateOptions"},
                 {"PATCH", "PatchOptions"},
                 {"DELETE", "DeleteOptions"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.method);
    const std::string target =
        (std::string(r.method) == "POST" ? std::string(kConfigMaps) : path) + "?dryRun=Some";
    // The POST sends an object whose name is already stored; the 422 expected for it shows that
    // the dryRun value is answered first.
    const json body = std::string(r.method) == "DELETE"  ? json()
                      : std::string(r.method) == "PATCH" ? json{{"data", {{"k", "y"}}}}
                                                         : stored;
    a = Send(
        r.method, target, body,
        std::string(r.method) == "PATCH" ? "application/merge-patch+json" : "application/json");
    EXPECT_EQ(a.status, 422) << a.body;
    EXPECT_EQ(a.body["message"], std::string(r.kind) +
                                     R"(.meta.k8s.io "" is invalid: dryRun: Unsupported value: )"
                                     R"([]string{"Some"}: supported values: "All")");
    EXPECT_EQ(a.body["details"]["causes"][0]["field"], "dryRun");
    EXPECT_EQ(a.body["details"]["causes"][0]["reason"], "FieldValueNotSupported");
  }
  EXPECT_EQ(Send("GET", path).body, stored);
}

}  // namespace
}  // namespace tessaly::kube::localapi
