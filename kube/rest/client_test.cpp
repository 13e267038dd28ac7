/*
 * Drives the REST client against a local HTTP server and checks both ends: the requests the server
 * saw, and the objects, errors and reports the caller got. Where a test uses the server, it
 * registers the handlers first, then starts it, then makes a client from its address. A client
 * asks for discovery before its first request to a group version, so expected target lists begin
 * with GET /api/v1 and the rate limit tests count one token for it. Handlers run on the server's
 * threads, so state they share with a test body is atomic or guarded by a mutex.
 */
#include "kube/rest/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "kube/rest/test_server.h"
#include "kube/rest/transport.h"
#include "tests/support/process.h"

namespace tessaly::kube::rest {
namespace {

using testing::ConfigMapJson;
using testing::StatusJson;
using testing::TestServer;

// An empty part is found in any text, so callers have to pass a part that says something.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using RestClientTest = testing::ServerTest;

// The steps build on each other: the ConfigMap filled by Get is the one sent by Update and then
// named by Delete. Reordering them changes both the expected versions and the target list at the
// end.
TEST_F(RestClientTest, PathsMethodsBodiesAndAnswers) {
  server_.ServeCoreDiscovery();
  server_->Get("/api/v1/namespaces/ns/configmaps/x",
               [](const httplib::Request&, httplib::Response& res) {
                 res.set_content(ConfigMapJson("ns", "x", "7", R"({"k":"v"})"), "application/json");
               });
  server_->Post(
      "/api/v1/namespaces/ns/configmaps", [](const httplib::Request& req, httplib::Response& res) {
        // The test sets neither kind nor apiVersion on the object it creates, so these two checks
        // show that the body carries them anyway.
        EXPECT_TRUE(Contains(req.body, R"("kind":"ConfigMap")")) << req.body;
        EXPECT_TRUE(Contains(req.body, R"("apiVersion":"v1")")) << req.body;
        EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
        // Success is not only 200: a 201 has to be taken as success too, and its body decoded into
        // the caller's object.
        res.status = 201;
        res.set_content(R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"gen-abcde",)"
                        R"("namespace":"ns","uid":"u1","resourceVersion":"8"}})",
                        "application/json");
      });
  // This answer carries version 9 and no data. The object held k=v before the update, so finding
  // its data empty afterwards proves that the answer replaces the old content instead of being
  // merged into it.
  server_->Put("/api/v1/namespaces/ns/configmaps/x",
               [](const httplib::Request&, httplib::Response& res) {
                 res.set_content(ConfigMapJson("ns", "x", "9"), "application/json");
               });
  server_->Put("/api/v1/pods/p/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p","resourceVersion":"3"}})",
        "application/json");
  });
  server_->Delete("/api/v1/namespaces/ns/configmaps/x", [](const httplib::Request& req,
                                                           httplib::Response& res) {
    // The body is compared as a whole text, so field order counts. The test passes no delete
    // options, which makes Background the policy sent by default.
    EXPECT_EQ(req.body,
              R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Background"})");
    res.set_content(StatusJson(200, "", "deleted"), "application/json");
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  core::v1::ConfigMap cm;
  cm.data["stale"] = "gone";  // emptied before the answer is decoded
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that it
  // succeeded.
  ASSERT_FALSE(client->Get({"ns", "x"}, cm));
  EXPECT_EQ(cm.resource_version, "7");
  EXPECT_EQ(cm.data, (std::map<std::string, std::string>{{"k", "v"}}));

  core::v1::ConfigMap created;
  created.namespace_ = "ns";
  // The name stays empty here on purpose: Create accepts that when a name prefix is given, and the
  // final name, gen-abcde, comes back from the server.
  created.generate_name = "gen-";
  ASSERT_FALSE(client->Create(created));
  EXPECT_EQ(created.name, "gen-abcde");
  EXPECT_EQ(created.uid, "u1");

  ASSERT_FALSE(client->Update(cm));
  EXPECT_EQ(cm.resource_version, "9");
  EXPECT_TRUE(cm.data.empty());

  core::v1::Pod pod;  // cluster-scoped in this server's discovery: the namespace is not used
  pod.namespace_ = "ignored";
  pod.name = "p";
  ASSERT_FALSE(client->UpdateStatus(pod));
  EXPECT_EQ(pod.resource_version, "3");

  EXPECT_FALSE(client->Delete(cm));

  // Targets are the method and path in order of arrival. Comparing the full list also catches a
  // request too many, such as a second discovery for the Pod, which lives in the same group
  // version as the ConfigMap.
  const std::vector<std::string> targets = server_.Targets();
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /api/v1",  // discovery once for the group version
                         "GET /api/v1/namespaces/ns/configmaps/x",
                         "POST /api/v1/namespaces/ns/configmaps",
                         "PUT /api/v1/namespaces/ns/configmaps/x",
                         "PUT /api/v1/pods/p/status",
                         "DELETE /api/v1/namespaces/ns/configmaps/x",
                     }));
  // The discovery request is reported like the others, hence two GET entries before the POST and
  // six entries for five calls.
  EXPECT_EQ(Reported(), (std::vector<std::string>{"GET 200", "GET 200", "POST 201", "PUT 200",
                                                  "PUT 200", "DELETE 200"}));
  // Each request's latency is told by the server's host and the method.
  const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
  EXPECT_EQ(Timed(), (std::vector<std::string>{host + " GET", host + " GET", host + " POST",
                                               host + " PUT", host + " PUT", host + " DELETE"}));
}

// The refusals come from the client itself. The target list is what proves it, since an error
// alone could also have come from the server.
TEST_F(RestClientTest, RefusesNamesThatChangeThePathAndUnservedKinds) {
  server_.ServeCoreDiscovery();
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  core::v1::ConfigMap cm;
  cm.namespace_ = "ns";
  // An empty name would delete the whole collection.
  Error err = client->Delete(cm);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Message(), "resource name may not be empty")) << err.Message();
  // Put into a path as they are, the dots would step through it, a slash would add a segment, and
  // %2F may be read as a slash by a server. Get takes the name from the key and Update takes it
  // from the object, so both ways in are tried.
  for (const std::string name : {"..", ".", "a/b", "a%2Fb"}) {
    cm.name = name;
    EXPECT_TRUE(client->Get({"ns", name}, cm)) << name;
    EXPECT_TRUE(client->Update(cm)) << name;
  }
  cm.name = "x";
  // The namespace is a path segment as well and has to pass the same kind of check, even when the
  // name is good.
  cm.namespace_ = "..";
  EXPECT_TRUE(client->Delete(cm));
  core::v1::ConfigMapList list;
  // Joined into a selector, this value would read a=b,c!=d, which is two requirements instead of
  // one.
  EXPECT_TRUE(client->List(list, {"ns", {{"a", "b,c!=d"}}}));
  // Discovery is the single request that went out; none of the refused calls reached the server.
  EXPECT_EQ(server_.Targets(), std::vector<std::string>{"GET /api/v1"});

  // A kind that the server does not list ends as a no-match error, which a caller can tell apart
  // from an object that is not found.
  core::v1::Endpoints ep;  // not in the discovery list
  ep.namespace_ = "ns";
  ep.name = "e";
  EXPECT_TRUE(IsNoMatch(client->Get({"ns", "e"}, ep)));

  // Here the ConfigMap type is registered under a group that the server does not serve. The kind
  // set on the object below selects that registration, and the failed lookup of the whole group
  // must give the same no-match error as a single unlisted kind.
  Scheme other = testing::CoreScheme();
  ASSERT_FALSE((other.Add<core::v1::ConfigMap, core::v1::ConfigMapList>(
      {"absent.test", "v1"}, "Thing", "ThingList", "things")));
  Result<std::unique_ptr<RestClient>> client2 = RestClient::New(other, {.host = server_.Url()});
  ASSERT_TRUE(client2);
  core::v1::ConfigMap thing;
  thing.SetGroupVersionKind({"absent.test", "v1", "Thing"});
  const Error no_group = (*client2)->Get({"ns", "t"}, thing);
  EXPECT_TRUE(IsNoMatch(no_group)) << no_group.Message();

  // A token with a line break would add a header of its own: refused, and not shown.
  const std::size_t seen = server_.Targets().size();
  std::unique_ptr<RestClient> injected =
      NewClient({.host = server_.Url(), .bearer_token = "t\r\nX-Injected: 1"});
  ASSERT_NE(injected, nullptr);
  core::v1::ConfigMap other_cm;
  const Error refused = injected->Get({"other", "x"}, other_cm);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(Contains(refused.Message(), "the bearer token contains control characters"));
  // The error text may end up in logs, so it has to name the problem without quoting the token.
  EXPECT_FALSE(Contains(refused.Message(), "Injected"));
  EXPECT_EQ(server_.Targets().size(), seen);
}

TEST_F(RestClientTest, RefusalsBecomeApiErrors) {
  server_.ServeCoreDiscovery();
  // One handler serves every case, and the last path segment, captured by the pattern, picks the
  // answer. A new case needs a branch here and a row in the table below.
  server_->Get("/api/v1/namespaces/ns/configmaps/(.*)", [](const httplib::Request& req,
                                                           httplib::Response& res) {
    const std::string name = req.matches[1];
    if (name == "notfound") {
      res.status = 404;
      res.set_content(StatusJson(404, "NotFound", R"(configmaps \"notfound\" not found)",
                                 R"({"name":"notfound","kind":"configmaps"})"),
                      "application/json");
    } else if (name == "conflict") {
      res.status = 409;
      res.set_content(StatusJson(409, "Conflict", "Operation cannot be fulfilled"),
                      "application/json");
    } else if (name == "invalid") {
      res.status = 422;
      res.set_content(
          StatusJson(
              422, "Invalid", "ConfigMap is invalid",
              R"({"name":"invalid","kind":"ConfigMap","causes":[{"reason":"FieldValueInvalid",)"
              R"("message":"Invalid value","field":"metadata.labels"}]})"),
          "application/json");
    } else if (name == "busy") {
      // There is no body at all, so the reason and message have to be made from the status code,
      // and the delay from the header.
      res.status = 429;
      res.set_header("Retry-After", "7");
    } else if (name == "broken") {
      res.status = 500;
      // A body that is not a Status, such as a proxy's HTML page, must not hide the status code:
      // the result is still an API error with code 500.
      res.set_content("<html>oops</html>", "text/html");
    } else if (name == "truncated") {
      // The status stays 200 while the JSON breaks off in the middle. This is a failed decode and
      // not a refusal, so it is checked apart from the table.
      res.set_content(R"({"kind":"ConfigMap","metadata":{"name":)", "application/json");
    } else if (name == "nocode") {
      res.status = 403;
      // The Status leaves out its code, so the expected 403 can only come from the HTTP status
      // line.
      res.set_content(R"({"kind":"Status","reason":"Forbidden","message":"no"})",
                      "application/json");
    } else {
      res.status = 404;  // no body
    }
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  core::v1::ConfigMap cm;
  // One row of the table: the object name that selects the answer, and what the error has to look
  // like. A null predicate skips that check, and the code and reason are still compared.
  struct Case {
    std::string name;
    bool (*is)(const Error&) noexcept;
    int code;
    std::string reason;
    std::string message_part;
  };
  // Texts such as "(get configmaps busy)" are made by the client from the verb, resource and name,
  // because those answers bring no usable message. The others are the server's own words.
  const std::vector<Case> cases = {
      {"notfound", IsNotFound, 404, "NotFound", "configmaps \"notfound\" not found"},
      {"conflict", IsConflict, 409, "Conflict", "Operation cannot be fulfilled"},
      {"invalid", IsInvalid, 422, "Invalid", "ConfigMap is invalid"},
      {"busy", IsTooManyRequests, 429, "TooManyRequests", "(get configmaps busy)"},
      {"broken", IsInternalError, 500, "InternalError", "(get configmaps broken)"},
      {"nocode", nullptr, 403, "Forbidden", "no"},
      {"unknown", IsNotFound, 404, "NotFound",
       "the server could not find the requested resource (get configmaps unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = client->Get({"ns", c.name}, cm);
    const ApiStatus* s = StatusOf(err);
    // A null status would mean that the failure was not understood as an API refusal. Stopping
    // here also keeps the lines below from reading through a null pointer.
    ASSERT_NE(s, nullptr) << err.Message();
    if (c.is != nullptr) {
      EXPECT_TRUE(c.is(err));
    }
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_TRUE(Contains(err.Message(), c.message_part)) << err.Message();
  }
  const Error busy = client->Get({"ns", "busy"}, cm);
  // The loop has already shown that this name yields a status, so the pointer is used without
  // another check. The 7 is the Retry-After header of the answer, turned into a number of seconds.
  EXPECT_EQ(StatusOf(busy)->details.retry_after_seconds, 7);
  const Error invalid = client->Get({"ns", "invalid"}, cm);
  ASSERT_EQ(StatusOf(invalid)->details.causes.size(), 1u);
  // The fields stand in the order reason, message, field.
  EXPECT_EQ(StatusOf(invalid)->details.causes[0],
            (StatusCause{"FieldValueInvalid", "Invalid value", "metadata.labels"}));

  const Error truncated = client->Get({"ns", "truncated"}, cm);
  ASSERT_TRUE(truncated);
  // The server refused nothing, so there must be no status; otherwise callers would take a broken
  // answer for a decision of the API server.
  EXPECT_EQ(StatusOf(truncated), nullptr);
  EXPECT_TRUE(Contains(truncated.Message(), "unable to decode ConfigMap")) << truncated.Message();
}

TEST_F(RestClientTest, ListsPageByPageAndStartsAgainWhenTheTokenExpired) {
  server_.ServeCoreDiscovery();
  // Counts the requests for page p2. It is atomic because the handler raises it on a server thread
  // while the test body resets it later.
  std::atomic<int> expired_once{0};
  server_->Get("/api/v1/namespaces/ns/configmaps", [&](const httplib::Request& req,
                                                       httplib::Response& res) {
    const std::string cont = req.get_param_value("continue");
    // A parameter that is not in the query reads as an empty text, so this branch is the first
    // page. Its second item has the number 5 where the data needs a text, which makes that one
    // item undecodable while the rest of the page stays usable.
    if (cont == "") {
      res.set_content(
          R"({"kind":"ConfigMapList","metadata":{"resourceVersion":"5","continue":"p2"},"items":[)" +
              ConfigMapJson("ns", "b", "2") + "," + ConfigMapJson("ns", "bad", "3", R"({"k":5})") +
              "]}",
          "application/json");
    } else if (cont == "p2" && expired_once++ == 0) {
      res.status = 410;
      res.set_content(StatusJson(410, "Expired", "continue token expired"), "application/json");
    } else if (cont == "p2") {
      res.set_content(
          R"({"metadata":{"resourceVersion":"6"},"items":[)" + ConfigMapJson("ns", "a", "1") + "]}",
          "application/json");
    }
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  // The first list meets the expired token and is made again in one piece (no limit, and this
  // server then answers the first page only).
  Result<ListResult> first = client->ListKind({"", "v1", "ConfigMap"}, "ns", {});
  ASSERT_TRUE(first) << first.error().Message();
  // The first page said 5 and the last one 6; the version of the last page is the one that counts
  // for the whole list.
  EXPECT_EQ(first->resource_version, "6");
  std::vector<std::string> names;
  for (const auto& item : first->items) names.push_back(item->GetObjectMeta().name);
  // The server sent b on the first page and a on the second, so the order has to be made after the
  // pages are joined. The item b appears once: what was read before the restart is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));  // sorted
  ASSERT_EQ(first->undecodable.size(), 1u);
  // The key of an item is known even when its content does not decode, so a caller can say which
  // object is affected.
  EXPECT_EQ(first->undecodable[0].key, (ObjectKey{"ns", "bad"}));
  EXPECT_TRUE(
      Contains(first->undecodable[0].error.Message(), "unable to decode ConfigMap ns/bad: "))
      << first->undecodable[0].error.Message();
  // The limit of 500 is on the first two requests only. After the 410 the list is asked for
  // without a limit, yet a continue token in that answer is still followed.
  EXPECT_EQ(server_.Targets(), (std::vector<std::string>{
                                   "GET /api/v1",
                                   "GET /api/v1/namespaces/ns/configmaps?limit=500",
                                   "GET /api/v1/namespaces/ns/configmaps?limit=500&continue=p2",
                                   "GET /api/v1/namespaces/ns/configmaps",
                                   "GET /api/v1/namespaces/ns/configmaps?continue=p2",
                               }));

  // Through the client's List an item that does not decode is an error, and the selector is sent.
  core::v1::ConfigMapList list;
  // The counter stands at 2 by now, so page p2 does not expire again during this call.
  const Error err = client->List(list, {"ns", {{"app", "x"}, {"tier", "web"}}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Contains(err.Message(), "unable to decode ConfigMap ns/bad")) << err.Message();
  // Index 5 is the sixth request, the first one after the five listed above. In the query %3D is
  // the equals sign and %2C the comma, so the server sees app=x,tier=web as one parameter value.
  EXPECT_EQ(server_.Targets().at(5),
            "GET /api/v1/namespaces/ns/configmaps?limit=500&labelSelector=app%3Dx%2Ctier%3Dweb");

  // The informer's list gets each page as it comes, told where the list began again.
  expired_once = 0;
  std::vector<std::string> pages;
  Result<std::string> version = client->ListKindPages(
      {"", "v1", "ConfigMap"}, "ns",
      [&](ListResult& page, bool restart) {
        // Each page becomes one short text: a prefix if the list began again, the names in order,
        // and an exclamation mark before each name that did not decode.
        std::string text = restart ? "restart:" : "";
        for (const auto& item : page.items) text += item->GetObjectMeta().name + " ";
        for (const UndecodableObject& bad : page.undecodable) text += "!" + bad.key.name + " ";
        // Each item's text as received, in the page's body.
        EXPECT_TRUE(page.raw.empty());
        // Texts and items run in parallel, and the loop indexes both, so the sizes must agree
        // first. A failed ASSERT in here leaves only this callback, not the test.
        ASSERT_EQ(page.texts.size(), page.items.size());
        for (std::size_t i = 0; i < page.items.size(); ++i) {
          const std::string name = page.items[i]->GetObjectMeta().name;
          EXPECT_TRUE(Contains(std::string(page.texts[i]), "\"name\":\"" + name + "\""))
              << page.texts[i];
        }
        pages.push_back(text);
      },
      {});
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, "6");
  // The page with b arrives twice, because it was handed over before the token expired. A receiver
  // has to drop what it collected when restart is true, or it would hold that page twice; the flag
  // is set on the first page of the new round only.
  EXPECT_EQ(pages, (std::vector<std::string>{"b !bad ", "restart:b !bad ", "a "}));
}

TEST_F(RestClientTest, ListsOfAllNamespacesComeInNamespaceAndNameOrder) {
  server_.ServeCoreDiscovery();
  // The two orders differ because '-' sorts before '/'. Compared as whole keys, "a-b/x" comes
  // first; compared by namespace and then by name, "a" comes before "a-b".
  server_->Get("/api/v1/configmaps", [](const httplib::Request&, httplib::Response& res) {
    // The order of a server's storage keys: "a-b/x" < "a/x" < "a/y".
    res.set_content(R"({"metadata":{"resourceVersion":"9"},"items":[)" +
                        ConfigMapJson("a-b", "x", "1") + "," + ConfigMapJson("a", "x", "2") + "," +
                        ConfigMapJson("a", "y", "3") + "]}",
                    "application/json");
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  core::v1::ConfigMapList list;
  // Without a namespace the path has no namespaces segment, which is why the handler sits at
  // /api/v1/configmaps.
  ASSERT_FALSE(client->List(list));
  std::vector<std::string> keys;
  for (const core::v1::ConfigMap& cm : list.items) keys.push_back(KeyOf(cm).String());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/x", "a/y", "a-b/x"}));
  EXPECT_EQ(list.resource_version, "9");
  // The answer carries no kind, so the client has to fill it in.
  EXPECT_EQ(list.kind, "ConfigMapList");
  // The empty namespace asks for all of them. This runs the second way to list, which has to sort
  // in the same manner.
  Result<ListResult> result = client->ListKind({"", "v1", "ConfigMap"}, "", {});
  ASSERT_TRUE(result);
  keys.clear();
  for (const auto& item : result->items) keys.push_back(KeyOf(*item).String());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/x", "a/y", "a-b/x"}));
  // The documents are sorted with their items.
  ASSERT_EQ(result->raw.size(), 3u);
  // The document of a/x came second from the server and has to be first here. Sorting the items
  // alone would pair objects with the wrong text.
  EXPECT_EQ(*result->raw[0], ConfigMapJson("a", "x", "2"));
  EXPECT_EQ(*result->raw[2], ConfigMapJson("a-b", "x", "1"));
}

TEST_F(RestClientTest, TransportFailuresNameTheUrlWithoutTheQuery) {
  // Nothing in this test listens on the port, so the connection fails and no HTTP answer exists.
  const int port = tessaly::testing::FreeLoopbackPort();
  std::unique_ptr<RestClient> client =
      NewClient({.host = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_NE(client, nullptr);
  core::v1::ConfigMapList list;
  const Error err = client->List(list, {"ns", {{"secret", "token"}}});
  ASSERT_TRUE(err);
  // No status, because no server spoke: callers can tell a failed connection from a refusal.
  EXPECT_EQ(StatusOf(err), nullptr);
  EXPECT_TRUE(Contains(err.Message(), "GET http://127.0.0.1:" + std::to_string(port) + "/api/v1"))
      << err.Message();
  EXPECT_FALSE(Contains(err.Message(), "?")) << err.Message();
  // There is one report because discovery fails first and the list itself is never sent. Status 0
  // stands for a request without an answer.
  EXPECT_EQ(Reported(), std::vector<std::string>{"GET 0"});
  EXPECT_EQ(Timed(), std::vector<std::string>{"127.0.0.1:" + std::to_string(port) + " GET"});

  Result<std::unique_ptr<detail::Transport>> transport =
      detail::Transport::New({.host = "https://127.0.0.1:1/prefix/"});
  ASSERT_TRUE(transport);
  // The slash that ends the prefix must not double the one that begins the path, and the query is
  // cut off because a continue token or selector does not belong in error texts. No request is
  // made for this.
  EXPECT_EQ((*transport)->Describe({"GET", "/api/v1/secrets?continue=s3cr3t"}),
            "GET https://127.0.0.1:1/prefix/api/v1/secrets");

  // Three addresses that must fail when the client is made, not at the first request: a scheme
  // other than HTTP, no host, and user information before the host.
  for (const std::string host : {"ftp://127.0.0.1", "https://", "https://user@host"}) {
    EXPECT_FALSE(RestClient::New(scheme_, {.host = host})) << host;
  }
}

TEST_F(RestClientTest, StopTokenAndTimeoutEndAHangingRequest) {
  server_.ServeCoreDiscovery();
  // The handlers outlive this body (the server stops in the fixture's tear-down), so the gate they
  // wait on is shared with them, and it opens however the body ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        // The flag changes under the lock so that a handler that has just found it false cannot
        // miss the notification before it goes to sleep.
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  // The deleter only opens the gate; the memory belongs to the shared pointer. Being declared
  // after it, this guard runs first, also when an ASSERT ends the body early. Without it a handler
  // would wait forever and the server could not stop.
  const std::unique_ptr<Gate, void (*)(Gate*)> open_at_end(gate.get(), [](Gate* g) { g->Open(); });
  server_->Get("/api/v1/namespaces/ns/configmaps/hang",
               [gate](const httplib::Request&, httplib::Response& res) {
                 std::unique_lock lock(gate->mu);
                 // The condition covers a wake-up without cause and also a request that comes when
                 // the gate is already open.
                 gate->cv.wait(lock, [&] { return gate->open; });
                 res.set_content(ConfigMapJson("ns", "hang", "1"), "application/json");
               });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  core::v1::ConfigMap cm;
  // This gets discovery out of the way, so that the hanging get is the next request. No handler
  // exists for the name, hence the not found.
  ASSERT_TRUE(IsNotFound(client->Get({"ns", "warm-up"}, cm)));

  std::stop_source stop;
  Error err;
  // The thread writes err and cm, so the body must not touch either of them until the join.
  std::thread caller([&] { err = client->Get({"ns", "hang"}, cm, stop.get_token()); });
  // Wait until the server holds the request, then give up on it.
  while (server_.Targets().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop.request_stop();
  caller.join();
  EXPECT_TRUE(Is(err, ErrRequestCancelled)) << err.Message();

  // The gate is still closed, so the same path hangs for this client too. Its own discovery is
  // answered at once and only the get runs into the 200 ms.
  std::unique_ptr<RestClient> impatient =
      NewClient({.host = server_.Url(), .timeout = std::chrono::milliseconds(200)});
  ASSERT_NE(impatient, nullptr);
  const Error timed_out = impatient->Get({"ns", "hang"}, cm);
  ASSERT_TRUE(timed_out);
  // A timeout must not look like a cancellation: the caller asked for one and not for the other.
  EXPECT_FALSE(Is(timed_out, ErrRequestCancelled));
  EXPECT_TRUE(Contains(timed_out.Message(), "/api/v1/namespaces/ns/configmaps/hang"))
      << timed_out.Message();
}

TEST_F(RestClientTest, RateLimitWaitEndsWithTheStopToken) {
  server_.ServeCoreDiscovery();
  server_.Start();
  // At 0.001 requests per second a new token takes 1000 seconds. With the burst of 2 spent, the
  // next call can end in reasonable time only through the stop token.
  Result<std::unique_ptr<RestClient>> client =
      RestClient::New(scheme_, {.host = server_.Url(), .qps = 0.001, .burst = 2});
  ASSERT_TRUE(client);
  core::v1::ConfigMap cm;
  EXPECT_TRUE(IsNotFound((*client)->Get({"ns", "a"}, cm)));  // discovery and the get: both tokens
  std::stop_source stop;
  // The pause gives the main thread time to be waiting for its token when the stop arrives.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const Error err = (*client)->Get({"ns", "b"}, cm, stop.get_token());
  stopper.join();
  // This error is not the one for a cancelled request: here nothing was sent, so the caller knows
  // that the server cannot have acted on it.
  EXPECT_TRUE(Is(err, ErrRateLimitStopped)) << err.Message();
}

// The write gate is asked once the write has passed the rate limit: a write that waited for its
// token while the gate closed is refused and never sent; reads are not asked.
TEST_F(RestClientTest, TheWriteGateIsAskedAsTheWriteGoesOut) {
  server_.ServeCoreDiscovery();
  server_->Post("/api/v1/namespaces/ns/configmaps",
                [](const httplib::Request&, httplib::Response& res) {
                  res.status = 201;
                  res.set_content(ConfigMapJson("ns", "a", "2"), "application/json");
                });
  server_.Start();
  // Two tokens, then one every 500 ms.
  Result<std::unique_ptr<RestClient>> client =
      RestClient::New(scheme_, {.host = server_.Url(), .qps = 2, .burst = 2});
  ASSERT_TRUE(client);
  // Atomic, since another thread closes the gate while the call in the main thread reads it.
  std::atomic<bool> open = true;
  std::atomic<int> asked = 0;
  (*client)->SetWriteGate([&]() -> Error {
    // The count tells when and how often the gate is asked, which the refusal alone would not
    // show.
    ++asked;
    return open ? Error() : Error::New("not the leader");
  });
  core::v1::ConfigMap cm;
  EXPECT_TRUE(IsNotFound((*client)->Get({"ns", "a"}, cm)));  // discovery and the get: both tokens
  EXPECT_EQ(asked, 0);
  // The gate closes after 50 ms while the next token takes about 500 ms. A client that asked
  // before waiting would find the gate open and send the POST.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open = false;
  });
  core::v1::ConfigMap created;
  created.namespace_ = "ns";
  created.name = "a";
  const Error refused = (*client)->Create(created);  // waits for its token past the closing
  closer.join();
  EXPECT_TRUE(Contains(refused.Message(), "not the leader")) << refused.Message();
  // Exactly one call: the gate is not asked a first time before the wait.
  EXPECT_EQ(asked, 1);
  for (const std::string& target : server_.Targets()) {
    EXPECT_FALSE(target.starts_with("POST")) << target;
  }
  open = true;
  // The refusal does not stick to the client. The same object goes out once the gate is open
  // again.
  EXPECT_FALSE((*client)->Create(created));
  EXPECT_EQ(server_.Targets().back(), "POST /api/v1/namespaces/ns/configmaps");
}

}  // namespace
}  // namespace tessaly::kube::rest
