// The API server of the REST client's tests: an in-process HTTP(S) server on 127.0.0.1 at a port
// chosen at run time, with scripted handlers and a log of what it was asked.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "kube/object/scheme.h"
#include "kube/rest/client.h"

namespace tessaly::kube::rest::testing {

// What the server was asked: "GET /api/v1/namespaces/a/configmaps/x?limit=500".
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string authorization;
};

class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                      std::string scheme = "http")
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.body, req.get_header_value("Authorization")});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() { Stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    stopping = true;
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string Url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  std::vector<Seen> SeenRequests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The targets of the requests seen, as "METHOD target".
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const Seen& s : SeenRequests()) out.push_back(s.method + " " + s.target);
    return out;
  }

  // Serves the core group's discovery list: configmaps and services namespaced, pods (for the
  // tests) cluster-scoped, endpoints not served.
  void ServeCoreDiscovery() {
    server_->Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[)"
                      R"({"name":"configmaps","namespaced":true,"kind":"ConfigMap"},)"
                      R"({"name":"services","namespaced":true,"kind":"Service"},)"
                      R"({"name":"services/status","namespaced":true,"kind":"Service"},)"
                      R"({"name":"pods","namespaced":false,"kind":"Pod"}]})",
                      "application/json");
    });
  }

  std::atomic<bool> stopping{false};

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// A scheme with the core kinds.
inline Scheme CoreScheme() {
  Scheme scheme;
  EXPECT_FALSE(core::v1::AddToScheme(scheme));
  return scheme;
}

// A config map document as a server stores it.
inline std::string ConfigMapJson(const std::string& ns, const std::string& name,
                                 const std::string& rv, const std::string& data = "{}") {
  return R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":")" + name +
         R"(","namespace":")" + ns + R"(","resourceVersion":")" + rv + R"("},"data":)" + data + "}";
}

inline std::string StatusJson(int code, const std::string& reason, const std::string& message,
                              const std::string& details = "{}") {
  return R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":")" + message +
         R"(","reason":")" + reason + R"(","details":)" + details + R"(,"code":)" +
         std::to_string(code) + "}";
}

// The fixture of the client's tests: the core scheme, a server, and clients of it whose requests
// are noted as "METHOD code".
class ServerTest : public ::testing::Test {
 protected:
  // A client of the server, without a rate limit.
  std::unique_ptr<RestClient> NewClient(Config config = {}) {
    if (config.host.empty()) config.host = server_.Url();
    config.qps = 0;
    ClientOptions options;
    options.on_request = [this](std::string_view verb, int code) {
      std::lock_guard lock(mu_);
      reported_.push_back(std::string(verb) + " " + std::to_string(code));
    };
    options.on_latency = [this](std::string_view host, std::string_view verb,
                                std::chrono::nanoseconds took) {
      std::lock_guard lock(mu_);
      timed_.push_back(std::string(host) + " " + std::string(verb));
      EXPECT_GE(took.count(), 0);
    };
    Result<std::unique_ptr<RestClient>> client = RestClient::New(scheme_, config, options);
    EXPECT_TRUE(client) << client.error().Message();
    return client ? std::move(*client) : nullptr;
  }
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu_);
    return reported_;
  }
  // The latencies told, as "host METHOD".
  std::vector<std::string> Timed() {
    std::lock_guard lock(mu_);
    return timed_;
  }

  Scheme scheme_ = CoreScheme();
  TestServer server_;

 private:
  std::mutex mu_;
  std::vector<std::string> reported_;
  std::vector<std::string> timed_;
};

}  // namespace tessaly::kube::rest::testing
