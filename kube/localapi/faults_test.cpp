/*
 * Tests the faults at two levels: the injector and the parsers on their own, then a running server
 * reached over HTTP. The server tests share a fixture that opens a store, starts a server on it
 * and sends requests with the token of a chosen user. They compare three views of the same
 * request: the answer the client got, what the store holds, and what the audit log and the counts
 * recorded. Ratios of 0 or 1 keep the outcome of each request certain there.
 */
#include "kube/localapi/faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kube/localapi/server.h"
#include "tests/support/process.h"

namespace tessaly::kube::localapi {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The codes of n requests in a row, with 0 for each one served; every call moves the injector's
// generator and counts on.
std::vector<int> Draws(FaultInjector& injector, std::string_view user, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(injector.Draw(user));
  return out;
}

TEST(FaultInjectorTest, DrawsFollowTheSeedRatioCodesAndUsers) {
  Faults faults;
  faults.fail_ratio = 0.3;
  faults.fail_codes = {429, 500, 503};
  faults.seed = 42;
  FaultInjector a(faults);
  FaultInjector b(faults);
  const std::vector<int> first = Draws(a, "tessaly", 2000);
  // The same seed, the same refusals; setting the faults again starts over.
  EXPECT_EQ(first, Draws(b, "tessaly", 2000));
  // a has already drawn 2000 times, so an equal second run proves that Set restarts the sequence
  // rather than continuing it.
  a.Set(faults);
  EXPECT_EQ(first, Draws(a, "tessaly", 2000));
  faults.seed = 43;
  b.Set(faults);
  EXPECT_NE(first, Draws(b, "tessaly", 2000));

  // Counts the 0 of served requests beside the codes. Of 2000 draws at ratio 0.3 about 1400 are
  // served and 600 refused, some 200 for each of the three codes; the bounds leave wide room
  // around that.
  std::map<int, int> seen;
  for (int code : first) ++seen[code];
  EXPECT_GT(seen[0], 1200);  // about 70 % served
  EXPECT_LT(seen[0], 1600);
  for (int code : {429, 500, 503}) EXPECT_GT(seen[code], 100) << code;
  // Four entries are 0 and the three configured codes, so no other value was ever drawn.
  EXPECT_EQ(seen.size(), 4U);
  const FaultCounts counts = a.Counts();
  // Twice, because a made the same 2000 draws two times and Set does not clear the counts.
  EXPECT_EQ(counts.failed, 2 * static_cast<std::uint64_t>(2000 - seen[0]));
  EXPECT_EQ(counts.by_code.at(500), 2 * static_cast<std::uint64_t>(seen[500]));

  // Only the users named meet faults; none at ratio 0, every request at ratio 1.
  faults.users = {"tessaly"};
  // With ratio 1 a user who is concerned can never get 0, so the zeros for "admin" can only come
  // from the user list.
  faults.fail_ratio = 1;
  faults.cut_watches_after = std::chrono::seconds(2);
  a.Set(faults);
  EXPECT_EQ(Draws(a, "admin", 50), std::vector<int>(50, 0));
  EXPECT_EQ(a.WatchCut("admin").count(), 0);
  EXPECT_EQ(a.WatchCut("tessaly"), std::chrono::seconds(2));
  for (int code : Draws(a, "tessaly", 50)) EXPECT_NE(code, 0);
  faults.fail_ratio = 0;
  a.Set(faults);
  EXPECT_EQ(Draws(a, "tessaly", 50), std::vector<int>(50, 0));
}

TEST(FaultsTest, ParseSettings) {
  Faults base;
  // Differs from the default seed of 1, so the later check can tell a kept value from a reset one.
  base.seed = 9;
  Result<Faults> set = ParseFaults(
      R"({"failRatio":0.25,"failCodes":[500,503],"cutWatchesAfter":"1.5s","users":["a","b"]})",
      base);
  Result<Faults> seeded = ParseFaults(R"({"seed":5,"failAfterWrite":true})", base);
  ASSERT_TRUE(seeded) << seeded.error().Message();
  EXPECT_EQ(seeded->seed, 5U);
  EXPECT_TRUE(seeded->fail_after_write);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_EQ(set->fail_ratio, 0.25);
  EXPECT_EQ(set->fail_codes, (std::vector<int>{500, 503}));
  EXPECT_EQ(set->cut_watches_after, std::chrono::milliseconds(1500));
  EXPECT_EQ(set->users, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set->seed, 9U);  // keys left out keep their values
  // An empty object names no key, so the result must equal the base in every field.
  Result<Faults> same = ParseFaults("{}", *set);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *set);

  // Each text breaks one rule, and the whole message is compared, since it must name the key at
  // fault. The last case shows that a misspelt key is refused rather than ignored.
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"[]", "faults: not a JSON object"},
      {"{", "faults: not a JSON object"},
      {R"({"failRatio":1.5})", "faults: failRatio must be a number from 0 to 1"},
      {R"({"failRatio":"0.5"})", "faults: failRatio must be a number from 0 to 1"},
      {R"({"failCodes":[200]})", "faults: fail code 200 is not an error status (400 to 599)"},
      {R"({"failCodes":[])", "faults: not a JSON object"},
      {R"({"failCodes":[]})", "faults: failCodes must be a list of status codes"},
      {R"({"failCodes":["500"]})", "faults: failCodes must be a list of status codes"},
      {R"({"seed":-1})", "faults: seed must be a whole number of zero or more"},
      {R"({"seed":1.5})", "faults: seed must be a whole number of zero or more"},
      {R"({"cutWatchesAfter":"soon"})",
       "faults: cutWatchesAfter must be a duration such as \"2s\""},
      {R"({"cutWatchesAfter":"-1s"})", "faults: cutWatchesAfter must be a duration such as \"2s\""},
      {R"({"users":[1]})", "faults: users must be a list of user names"},
      {R"({"failAfterWrite":"yes"})", "faults: failAfterWrite must be true or false"},
      {R"({"fail_ratio":1})", "faults: unknown key \"fail_ratio\""},
  };
  for (const auto& c : kBad) {
    Result<Faults> r = ParseFaults(c.text, base);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }

  Result<std::vector<int>> codes = ParseFailCodes("429, 500");
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, (std::vector<int>{429, 500}));
  // The first two contain an empty item, "4xx" has text after its digits, and 600 and 399 lie just
  // outside the range.
  for (const char* bad : {"", "429,", "4xx", "600", "399"})
    EXPECT_FALSE(ParseFailCodes(bad)) << bad;
}

// A served store with two users besides the admin, its audit log in a temporary directory.
class FaultServerTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts with its own store, server, log and counts. The
  // kinds are served before the server starts.
  void SetUp() override {
    testing::StoreOptions store_options;
    store_options.namespaces = true;
    Result<std::unique_ptr<testing::Store>> store = testing::Store::Open(store_options);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    for (const testing::ResourceType& t : DefaultKinds()) ASSERT_FALSE(store_->Serve(t));
    ServerOptions options;
    options.token = "admin-token";
    // Each pair is a token and the user name it stands for; the tests send the token and find the
    // name in the log and in the faults' user list.
    options.users = {{"first-token", "first"}, {"second-token", "second"}};
    options.audit_log = dir_.path() + "/audit.log";
    Result<std::unique_ptr<Server>> server = Server::Start(*store_, std::move(options));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // Sends one request over a new connection. The result is false when no answer came at all, so
  // callers must test it before reading the status; an error status still counts as an answer.
  httplib::Result Call(const std::string& token, const std::string& method, const std::string& path,
                       const std::string& body = "") {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(10, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    req.set_header("Authorization", "Bearer " + token);
    req.set_header("User-Agent", "faults-test/1.0");
    return client.send(req);
  }
  // Returns the status of the answer, or 0 when there was none, which no expected status equals.
  int Create(const std::string& token, const std::string& name) {
    httplib::Result r = Call(token, "POST", "/api/v1/namespaces/default/configmaps",
                             json{{"metadata", {{"name", name}}}}.dump());
    return r ? r->status : 0;
  }
  // Reads the log afresh on each call, one JSON object per line. A line that is not valid JSON
  // throws and fails the test.
  std::vector<json> AuditLines() {
    std::vector<json> out;
    std::ifstream in(dir_.path() + "/audit.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The order matters: members are destroyed from last to first, so the server goes before the
  // store it was started on and the directory holding its log.
  tessaly::testing::TempDir dir_;
  std::unique_ptr<testing::Store> store_;
  std::unique_ptr<Server> server_;
};

TEST_F(FaultServerTest, RefusedRequestsDoNothingAndTheAuditLogNamesEveryWriter) {
  EXPECT_EQ(Create("first-token", "a"), 201);
  EXPECT_EQ(Create("second-token", "b"), 201);
  // An unknown token is turned away before any user is known, and this attempt is missing from the
  // log checked below.
  EXPECT_EQ(Create("wrong-token", "c"), 401);

  // Only the admin sets faults; the first user's requests fail from then on, the second's do not.
  httplib::Result denied = Call("first-token", "PUT", "/localapi/faults", R"({"failRatio":1})");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  EXPECT_THAT(denied->body, HasSubstr("user \\\"first\\\" may not change the faults"));
  // A ratio above 1 is refused by the parser, which the endpoint reports as 400.
  httplib::Result bad = Call("admin-token", "PUT", "/localapi/faults", R"({"failRatio":2})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Ratio 1 with a single code makes each refusal of the first user certain to be 429. The keys
  // left out keep their values, so writes are refused before being done.
  httplib::Result set = Call("admin-token", "PUT", "/localapi/faults",
                             R"({"failRatio":1,"failCodes":[429],"users":["first"]})");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(server_->GetFaults().users, (std::vector<std::string>{"first"}));

  httplib::Result busy = Call("first-token", "POST", "/api/v1/namespaces/default/configmaps",
                              json{{"metadata", {{"name", "d"}}}}.dump());
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429);
  const json status = json::parse(busy->body);
  EXPECT_EQ(status["reason"], "TooManyRequests");
  EXPECT_EQ(status["details"]["retryAfterSeconds"], 1);
  // Reads are refused as well; this one and the create before it make up the two failures counted
  // below.
  httplib::Result read = Call("first-token", "GET", "/api/v1/namespaces/default/configmaps/a");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 429);
  EXPECT_EQ(Create("second-token", "e"), 201);
  // Discovery and health are not resource requests: they are served.
  httplib::Result discovery = Call("first-token", "GET", "/api/v1");
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery->status, 200);
  // Asks the store directly, past the server and its faults, to prove that the refused create left
  // nothing behind.
  EXPECT_FALSE(store_->Get({"", "v1", "ConfigMap"}, "default", "d"));

  httplib::Result shown = Call("admin-token", "GET", "/localapi/faults");
  ASSERT_TRUE(shown);
  const json doc = json::parse(shown->body);
  EXPECT_EQ(doc["faults"]["failRatio"], 1.0);
  EXPECT_EQ(doc["counts"]["failed"], 2);
  EXPECT_EQ(doc["counts"]["byCode"]["429"], 2);

  // Every write, refused or not, with its user, its agent and what the server made of it.
  const std::vector<json> lines = AuditLines();
  // The four are the creates of a, b, d and e in the order sent. The reads, the changes of the
  // faults and the create with the wrong token are not among them.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0]["user"], "first");
  EXPECT_EQ(lines[0]["userAgent"], "faults-test/1.0");
  EXPECT_EQ(lines[0]["verb"], "create");
  EXPECT_EQ(lines[0]["kind"], "ConfigMap");
  EXPECT_EQ(lines[0]["namespace"], "default");
  EXPECT_EQ(lines[0]["name"], "a");
  EXPECT_EQ(lines[0]["code"], 201);
  EXPECT_EQ(lines[0]["injected"], false);
  // The default makes a missing field read as empty, so the check fails cleanly where a lookup
  // would not.
  EXPECT_FALSE(lines[0].value("uid", "").empty());
  EXPECT_FALSE(lines[0].value("resourceVersion", "").empty());
  EXPECT_EQ(lines[1]["user"], "second");
  EXPECT_EQ(lines[2]["user"], "first");
  EXPECT_EQ(lines[2]["code"], 429);
  EXPECT_EQ(lines[2]["injected"], true);
  // Nothing was stored for the refused create, so there is no uid to record.
  EXPECT_FALSE(lines[2].contains("uid"));
  EXPECT_EQ(lines[3]["user"], "second");
  EXPECT_EQ(lines[3]["name"], "e");
  // The tokens themselves are never written.
  std::ifstream in(dir_.path() + "/audit.log");
  std::stringstream text;
  text << in.rdbuf();
  for (const char* token : {"admin-token", "first-token", "second-token"}) {
    EXPECT_EQ(text.str().find(token), std::string::npos) << token;
  }
}

// A server that fails after it stored the change: the write is done, its client hears 500.
TEST_F(FaultServerTest, AWriteRefusedAfterItWasDoneIsStored) {
  Faults faults;
  faults.fail_ratio = 1;
  faults.fail_codes = {500};
  faults.users = {"first"};
  faults.fail_after_write = true;
  // Sets the faults on the server object itself, without going through the admin endpoint.
  server_->SetFaults(faults);
  EXPECT_EQ(Create("first-token", "done-anyway"), 500);
  // The client heard 500, yet the object exists; only the store can show this, as the first user's
  // reads are refused too.
  EXPECT_TRUE(store_->Get({"", "v1", "ConfigMap"}, "default", "done-anyway"));
  httplib::Result read =
      Call("first-token", "GET", "/api/v1/namespaces/default/configmaps/done-anyway");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 500);
  EXPECT_EQ(Create("second-token", "other"), 201);
  const std::vector<json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 2U);
  // The log keeps the outcome of the write itself, 201, and not the 500 the client heard; the
  // injected flag tells that the answer was replaced.
  EXPECT_EQ(lines[0]["code"], 201);
  EXPECT_EQ(lines[0]["injected"], true);
  EXPECT_FALSE(lines[0].value("uid", "").empty());
  EXPECT_EQ(lines[1]["injected"], false);
  // The write and the read of the first user; the second user's create is served and not counted.
  EXPECT_EQ(server_->GetFaultCounts().failed, 2U);
}

TEST_F(FaultServerTest, WatchesAreCutInTheMiddleOfALine) {
  // Created before the faults are set, so the watch has three existing objects to report at once.
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(Create("admin-token", name), 201);
  Faults faults;
  // The failure ratio stays at its default of 0, so the watch request itself is accepted and only
  // its stream is cut.
  faults.cut_watches_after = std::chrono::milliseconds(400);
  faults.users = {"first"};
  server_->SetFaults(faults);

  httplib::Client client("127.0.0.1", server_->Port());
  client.set_read_timeout(10, 0);
  httplib::Headers headers = {{"Authorization", "Bearer first-token"}};
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  // The receiver may be called with pieces of any size, so the text is gathered first and split
  // into lines afterwards. Returning true asks for more, which leaves ending the stream to the
  // server.
  httplib::Result r = client.Get("/api/v1/namespaces/default/configmaps?watch=true", headers,
                                 [&](const char* data, std::size_t n) {
                                   body.append(data, n);
                                   return true;
                                 });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  // The lower bound shows that the stream lived for its 400 ms. The upper one lies below the 10
  // second read timeout, so the end came from the cut and not from the client giving up.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The three events whole, then a piece of a line that is no JSON.
  const std::size_t last_nl = body.rfind('\n');
  ASSERT_NE(last_nl, std::string::npos) << body;
  std::istringstream whole(body.substr(0, last_nl + 1));
  std::vector<std::string> names;
  for (std::string line; std::getline(whole, line);) {
    names.push_back(json::parse(line)["object"]["metadata"]["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  const std::string rest = body.substr(last_nl + 1);
  EXPECT_FALSE(rest.empty());
  // With exceptions turned off, a text that does not parse gives a discarded value, which is what
  // the cut piece must be.
  EXPECT_TRUE(json::parse(rest, nullptr, false).is_discarded()) << rest;
  EXPECT_EQ(server_->GetFaultCounts().cut, 1U);

  // Another user's watch is not cut: it lasts until its own time is up.
  httplib::Headers second = {{"Authorization", "Bearer second-token"}};
  const auto start2 = std::chrono::steady_clock::now();
  httplib::Result r2 =
      client.Get("/api/v1/namespaces/default/configmaps?watch=true&timeoutSeconds=1", second,
                 [&](const char*, std::size_t) { return true; });
  ASSERT_TRUE(r2);
  // The watch asked for one second; 900 ms leaves some slack for timing and is still well past the
  // 400 ms cut.
  EXPECT_GE(std::chrono::steady_clock::now() - start2, std::chrono::milliseconds(900));
  // Still 1: a watch that ends at its own timeout is not counted as cut.
  EXPECT_EQ(server_->GetFaultCounts().cut, 1U);
}

}  // namespace
}  // namespace tessaly::kube::localapi
