// Watches of the REST client against a scripted stream, and an informer cache over the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "kube/manager/cache.h"
#include "kube/manager/test_support.h"
#include "kube/rest/client.h"
#include "kube/rest/test_server.h"

namespace tessaly::kube::rest {
namespace {

using testing::ConfigMapJson;
using testing::StatusJson;
using testing::TestServer;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

std::string Event(const std::string& type, const std::string& object) {
  return R"({"type":")" + type + R"(","object":)" + object + "}\n";
}

// Writes `chunks` as a chunked stream, then ends it cleanly (or, with `drop`, breaks it off).
void Stream(httplib::Response& res, std::vector<std::string> chunks, bool drop = false) {
  res.set_chunked_content_provider("application/json",
                                   [chunks, drop](std::size_t, httplib::DataSink& sink) {
                                     for (const std::string& c : chunks)
                                       sink.write(c.data(), c.size());
                                     if (drop) return false;
                                     sink.done();
                                     return true;
                                   });
}

// Keeps a stream open until the client goes away or the server stops.
void Hold(httplib::Response& res, TestServer& server, std::vector<std::string> chunks = {}) {
  res.set_chunked_content_provider("application/json",
                                   [&server, chunks](std::size_t, httplib::DataSink& sink) {
                                     for (const std::string& c : chunks)
                                       sink.write(c.data(), c.size());
                                     while (!server.stopping && sink.write("\n", 1)) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }
                                     return false;
                                   });
}

using RestWatchTest = testing::ServerTest;

// A cache of config maps over the client, with short back-offs, running until Stop or its end.
struct RunningCache {
  RunningCache(const Scheme& scheme, RestClient& client)
      : cache(scheme, client, log.logger,
              {.initial_backoff = std::chrono::milliseconds(5),
               .max_backoff = std::chrono::milliseconds(50)}) {
    EXPECT_TRUE(cache.GetInformer(kConfigMap));
    runner = std::jthread([this](std::stop_token stop) { cache.Run(stop); });
  }
  void Stop() {
    runner.request_stop();
    if (runner.joinable()) runner.join();
  }
  manager_testing::RecordingLogger log;
  CacheReader cache;
  std::jthread runner;  // declared last: stopped before the cache goes
};

// A config map document `levels` deep in all (itself the first level), its depth in a key the
// record does not know.
std::string DeepConfigMap(const std::string& name, const std::string& rv, int levels) {
  const std::string doc = ConfigMapJson("ns", name, rv);
  const auto n = static_cast<std::size_t>(levels - 1);
  return doc.substr(0, doc.size() - 1) + R"(,"x":)" + std::string(n, '[') + std::string(n, ']') +
         "}";
}

// The depth limit is the object's own: the event line and the list page around it do not count.
// An object deeper than the limit is named by its key and left out; the rest goes on.
TEST_F(RestWatchTest, ObjectDepthIsCountedApartFromTheEventAndTheList) {
  server_.ServeCoreDiscovery();
  server_->Get("/api/v1/configmaps", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("watch")) {
      res.set_content(R"({"metadata":{"resourceVersion":"5"},"items":[)" +
                          DeepConfigMap("a", "1", 1000) + "," + DeepConfigMap("b", "2", 1001) +
                          "," + ConfigMapJson("ns", "c", "3") + "]}",
                      "application/json");
      return;
    }
    Stream(res, {Event("ADDED", DeepConfigMap("d", "6", 1000)),
                 Event("ADDED", DeepConfigMap("e", "7", 5000)),
                 Event("ADDED", ConfigMapJson("ns", "f", "8"))});
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  Result<ListResult> list = client->ListKind(kConfigMap, "", {});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->resource_version, "5");
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(KeyOf(*list->items[0]), (ObjectKey{"ns", "a"}));
  EXPECT_EQ(KeyOf(*list->items[1]), (ObjectKey{"ns", "c"}));
  ASSERT_EQ(list->undecodable.size(), 1u);
  EXPECT_EQ(list->undecodable[0].key, (ObjectKey{"ns", "b"}));
  EXPECT_NE(list->undecodable[0].error.Message().find("exceeded max depth"), std::string::npos)
      << list->undecodable[0].error.Message();

  Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, "", "5", {});
  ASSERT_TRUE(watch) << watch.error().Message();
  Result<WatchEvent> deep = (*watch)->Next({});
  ASSERT_TRUE(deep) << deep.error().Message();
  ASSERT_NE(deep->object, nullptr);
  EXPECT_EQ(deep->object->GetObjectMeta().name, "d");
  Result<WatchEvent> deeper = (*watch)->Next({});
  ASSERT_TRUE(deeper) << deeper.error().Message();
  EXPECT_EQ(deeper->object, nullptr);
  ASSERT_TRUE(deeper->undecodable);
  EXPECT_EQ(deeper->undecodable->key, (ObjectKey{"ns", "e"}));
  EXPECT_EQ(deeper->resource_version, "7");
  Result<WatchEvent> plain = (*watch)->Next({});
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_NE(plain->object, nullptr);
  EXPECT_EQ(plain->object->GetObjectMeta().name, "f");
}

TEST_F(RestWatchTest, DeliversEventsOfTheStreamInOrder) {
  server_.ServeCoreDiscovery();
  server_->Get("/api/v1/namespaces/ns/configmaps", [](const httplib::Request& req,
                                                      httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("watch"), "1");
    EXPECT_EQ(req.get_param_value("allowWatchBookmarks"), "true");
    EXPECT_EQ(req.get_param_value("resourceVersion"), "5");
    const std::string deleted = Event("DELETED", ConfigMapJson("ns", "a", "9"));
    Stream(res,
           {Event("ADDED", ConfigMapJson("ns", "a", "6", R"({"k":"v"})")),
            Event("BOOKMARK",
                  R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"resourceVersion":"7"}})"),
            Event("MODIFIED", ConfigMapJson("ns", "bad", "8", R"({"k":5})")), "\r\n",
            deleted.substr(0, 20), deleted.substr(20),
            Event("ERROR", StatusJson(410, "Expired", "too old resource version: 5 (8)"))});
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);
  Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, "ns", "5", {});
  ASSERT_TRUE(watch) << watch.error().Message();

  Result<WatchEvent> added = (*watch)->Next({});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->type, EventType::kAdded);
  ASSERT_NE(added->object, nullptr);
  EXPECT_EQ(dynamic_cast<core::v1::ConfigMap&>(*added->object).data.at("k"), "v");
  EXPECT_EQ(added->resource_version, "6");
  // The object's document comes along, as the line had it.
  ASSERT_NE(added->raw, nullptr);
  EXPECT_EQ(*added->raw, ConfigMapJson("ns", "a", "6", R"({"k":"v"})"));

  Result<WatchEvent> bookmark = (*watch)->Next({});
  ASSERT_TRUE(bookmark);
  EXPECT_EQ(bookmark->type, EventType::kBookmark);
  EXPECT_EQ(bookmark->resource_version, "7");

  Result<WatchEvent> bad = (*watch)->Next({});
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_EQ(bad->type, EventType::kModified);
  EXPECT_EQ(bad->object, nullptr);
  EXPECT_EQ(bad->raw, nullptr);
  ASSERT_TRUE(bad->undecodable);
  EXPECT_EQ(bad->undecodable->key, (ObjectKey{"ns", "bad"}));
  EXPECT_NE(bad->undecodable->error.Message().find("unable to decode ConfigMap ns/bad: "),
            std::string::npos);
  EXPECT_EQ(bad->resource_version, "8");

  Result<WatchEvent> deleted = (*watch)->Next({});
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(deleted->type, EventType::kDeleted);
  EXPECT_EQ(deleted->resource_version, "9");
  ASSERT_NE(deleted->raw, nullptr);
  EXPECT_EQ(*deleted->raw, ConfigMapJson("ns", "a", "9"));

  Result<WatchEvent> error = (*watch)->Next({});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, EventType::kError);
  EXPECT_TRUE(IsGone(error->error));
  EXPECT_EQ(error->error.Message(), "too old resource version: 5 (8)");

  Result<WatchEvent> end = (*watch)->Next({});
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrWatchClosed)) << end.error().Message();
  EXPECT_EQ(Reported(), (std::vector<std::string>{"GET 200", "GET 200"}));
  EXPECT_EQ(Timed().size(), 2U);  // a watch's once its status is known
}

TEST_F(RestWatchTest, BrokenStreamsFailNext) {
  server_.ServeCoreDiscovery();
  server_->Get("/api/v1/namespaces/(.*)/configmaps", [](const httplib::Request& req,
                                                        httplib::Response& res) {
    const std::string ns = req.matches[1];
    if (ns == "malformed")
      Stream(res, {R"({"type":"ADDED","object":)"
                   "\n"});
    if (ns == "unknown") Stream(res, {Event("SHRUGGED", ConfigMapJson("ns", "a", "1"))});
    if (ns == "truncated")
      Stream(res, {Event("ADDED", ConfigMapJson("ns", "a", "1")), R"({"type":"ADD)"}, true);
    if (ns == "unfinished") Stream(res, {R"({"type":"ADDED")"});
    if (ns == "gone") {
      res.status = 410;
      res.set_content(StatusJson(410, "Expired", "too old resource version"), "application/json");
    }
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  for (const std::string ns : {"malformed", "unknown", "truncated", "unfinished"}) {
    SCOPED_TRACE(ns);
    Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, ns, "", {});
    ASSERT_TRUE(watch) << watch.error().Message();
    // Whole events before the fault may come first (the server may not have sent them).
    Result<WatchEvent> event = (*watch)->Next({});
    for (int i = 0; event && i < 3; ++i) event = (*watch)->Next({});
    ASSERT_FALSE(event);
    EXPECT_FALSE(Is(event.error(), ErrWatchClosed)) << event.error().Message();
  }

  Result<std::unique_ptr<WatchStream>> gone = client->WatchKind(kConfigMap, "gone", "1", {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsGone(gone.error())) << gone.error().Message();
}

TEST_F(RestWatchTest, CloseAndStopTokensEndAnOpenStream) {
  server_.ServeCoreDiscovery();
  server_->Get("/api/v1/configmaps",
               [this](const httplib::Request&, httplib::Response& res) { Hold(res, server_); });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  {  // Close from another thread wakes a waiting Next.
    Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, "", "", {});
    ASSERT_TRUE(watch) << watch.error().Message();
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (*watch)->Close();
    });
    Result<WatchEvent> event = (*watch)->Next({});
    closer.join();
    ASSERT_FALSE(event);
    EXPECT_TRUE(Is(event.error(), ErrWatchClosed));
    (*watch)->Close();  // again: nothing happens
  }
  {  // The stop token of Next.
    Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, "", "", {});
    ASSERT_TRUE(watch);
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop.request_stop();
    });
    Result<WatchEvent> event = (*watch)->Next(stop.get_token());
    stopper.join();
    ASSERT_FALSE(event);
    EXPECT_TRUE(Is(event.error(), ErrWatchClosed));
  }
  {  // The stop token the watch was opened with ends its transfer.
    std::stop_source stop;
    Result<std::unique_ptr<WatchStream>> watch =
        client->WatchKind(kConfigMap, "", "", stop.get_token());
    ASSERT_TRUE(watch);
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop.request_stop();
    });
    Result<WatchEvent> event = (*watch)->Next({});
    stopper.join();
    ASSERT_FALSE(event);
    EXPECT_TRUE(Is(event.error(), ErrWatchClosed));
  }
}

// A cache over the client: the first watch is told its version is gone, the informer lists again
// and the cache converges on the second list and the events after it.
TEST_F(RestWatchTest, InformerCacheListsAgainAfterGoneAndConverges) {
  server_.ServeCoreDiscovery();
  std::atomic<int> lists{0};
  server_->Get("/api/v1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("watch")) {
      const std::string body =
          lists++ == 0
              ? R"({"metadata":{"resourceVersion":"10"},"items":[)" +
                    ConfigMapJson("ns", "a", "1") + "," + ConfigMapJson("ns", "b", "2") + "]}"
              : R"({"metadata":{"resourceVersion":"20"},"items":[)" +
                    ConfigMapJson("ns", "a", "11") + "," + ConfigMapJson("ns", "c", "12") + "]}";
      res.set_content(body, "application/json");
      return;
    }
    const std::string rv = req.get_param_value("resourceVersion");
    if (rv == "10") {
      Stream(res,
             {Event("ERROR", StatusJson(410, "Expired", "too old resource version: 10 (15)"))});
    } else if (rv == "20") {
      Stream(res, {Event("MODIFIED", ConfigMapJson("ns", "c", "21", R"({"k":"new"})"))});
    } else {
      Hold(res, server_);
    }
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  RunningCache running(scheme_, *client);
  CacheReader& cache = running.cache;
  ASSERT_FALSE(cache.WaitForCacheSync({}, Clock::now() + std::chrono::seconds(20)));

  const auto version = [&](const std::string& name) {
    core::v1::ConfigMap cm;
    return cache.Get({"ns", name}, cm) ? std::string("<none>") : cm.resource_version;
  };
  EXPECT_TRUE(manager_testing::WaitFor([&] {
    return version("a") == "11" && version("b") == "<none>" && version("c") == "21";
  })) << version("a")
      << " " << version("b") << " " << version("c");
  EXPECT_EQ(lists.load(), 2);
  core::v1::ConfigMap c;
  ASSERT_FALSE(cache.Get({"ns", "c"}, c));
  EXPECT_EQ(c.data.at("k"), "new");
  running.Stop();
}

// Writes `chunks`, then holds the stream open, writing a keep-alive line every 50 ms (`alive`) or
// nothing more, as a frozen connection does. (Not "application/json": the test server would
// compress that and hold what was written back.)
void Silent(httplib::Response& res, TestServer& server, std::vector<std::string> chunks = {},
            bool alive = false) {
  res.set_chunked_content_provider("application/json;stream=watch",
                                   [&server, chunks, alive](std::size_t, httplib::DataSink& sink) {
                                     for (const std::string& c : chunks)
                                       sink.write(c.data(), c.size());
                                     while (!server.stopping && sink.is_writable()) {
                                       if (alive && !sink.write("\n", 1)) break;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                     }
                                     return false;
                                   });
}

// Every watch asks the server for a time-out (drawn anew each time), and a stream that brings
// nothing at all for the idle limit is ended; keep-alive lines count as life. A cache over the
// client opens the watch again from the last version it saw, without listing.
TEST_F(RestWatchTest, ASilentStreamIsEndedAtTheIdleLimitAndResumed) {
  server_.ServeCoreDiscovery();
  std::mutex mu;
  std::vector<std::string> versions;
  std::set<long> timeouts;
  std::atomic<int> lists{0};
  server_->Get("/api/v1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("watch")) {
      ++lists;
      res.set_content(R"({"metadata":{"resourceVersion":"10"},"items":[]})", "application/json");
      return;
    }
    const std::string rv = req.get_param_value("resourceVersion");
    {
      std::lock_guard lock(mu);
      versions.push_back(rv);
      timeouts.insert(std::stol(req.get_param_value("timeoutSeconds")));
    }
    if (rv == "alive") return Silent(res, server_, {}, true);
    if (rv == "10") return Silent(res, server_, {Event("ADDED", ConfigMapJson("ns", "a", "11"))});
    Silent(res, server_);
  });
  server_.Start();
  Config config;
  config.watch_idle_timeout = std::chrono::milliseconds(300);
  std::unique_ptr<RestClient> client = NewClient(config);
  ASSERT_NE(client, nullptr);

  {  // Silent: ended at the idle limit.
    Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, "", "quiet", {});
    ASSERT_TRUE(watch) << watch.error().Message();
    const auto start = std::chrono::steady_clock::now();
    Result<WatchEvent> event = (*watch)->Next({});
    ASSERT_FALSE(event);
    EXPECT_TRUE(Is(event.error(), ErrWatchIdle)) << event.error().Message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  }
  {  // Quiet but alive: kept until closed.
    Result<std::unique_ptr<WatchStream>> watch = client->WatchKind(kConfigMap, "", "alive", {});
    ASSERT_TRUE(watch) << watch.error().Message();
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      (*watch)->Close();
    });
    Result<WatchEvent> event = (*watch)->Next({});
    closer.join();
    ASSERT_FALSE(event);
    EXPECT_TRUE(Is(event.error(), ErrWatchClosed)) << event.error().Message();
  }

  RunningCache running(scheme_, *client);
  manager_testing::RecordingLogger& log = running.log;
  const auto watched = [&] {
    std::lock_guard lock(mu);
    return versions;
  };
  EXPECT_TRUE(manager_testing::WaitFor([&] { return watched().size() >= 4; }));
  running.Stop();
  const std::vector<std::string> seen = watched();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2], "10");
  EXPECT_EQ(seen[3], "11");  // resumed from the event before the silence
  EXPECT_EQ(lists.load(), 1);
  EXPECT_FALSE(log.With("watch of the cache failed").empty());
  for (const long t : timeouts) {
    EXPECT_GE(t, 300);
    EXPECT_LT(t, 600);
  }
  EXPECT_GT(timeouts.size(), 1u);  // drawn at random per watch
}

// An object too deep to decode, in the first list and again in the watch, holds up neither the
// sync nor the events after it (a later owned object still arrives), and its deletion is seen.
TEST_F(RestWatchTest, InformerCacheSyncsAndWatchesPastAnObjectTooDeep) {
  server_.ServeCoreDiscovery();
  std::atomic<int> watches{0};
  server_->Get("/api/v1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("watch")) {
      res.set_content(R"({"metadata":{"resourceVersion":"10"},"items":[)" +
                          DeepConfigMap("deep", "9", 1200) + "," + ConfigMapJson("ns", "a", "8") +
                          "]}",
                      "application/json");
      return;
    }
    if (watches++ > 0) return Hold(res, server_);
    Stream(res, {Event("MODIFIED", DeepConfigMap("deep", "11", 1200)),
                 Event("DELETED", DeepConfigMap("a", "12", 1001)),
                 Event("ADDED", ConfigMapJson("ns", "b", "13"))});
  });
  server_.Start();
  std::unique_ptr<RestClient> client = NewClient();
  ASSERT_NE(client, nullptr);

  RunningCache running(scheme_, *client);
  CacheReader& cache = running.cache;
  manager_testing::RecordingLogger& log = running.log;
  ASSERT_FALSE(cache.WaitForCacheSync({}, Clock::now() + std::chrono::seconds(20)));

  core::v1::ConfigMap cm;
  EXPECT_TRUE(manager_testing::WaitFor([&] { return !cache.Get({"ns", "b"}, cm); }));
  EXPECT_TRUE(cache.Get({"ns", "a"}, cm));     // gone, by a deletion whose document is too deep
  EXPECT_TRUE(cache.Get({"ns", "deep"}, cm));  // never decoded: not in the cache
  const std::vector<log::Record> skipped = log.With("skipping an object that does not decode");
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(log.Attribute(skipped[0], "object"), "ns/deep");
  EXPECT_TRUE(log.With("watch of the cache failed").empty());
  // The watch went on from the last event: it was opened once more at most (the stream ended).
  EXPECT_LE(watches.load(), 2);
  running.Stop();
}

}  // namespace
}  // namespace tessaly::kube::rest
