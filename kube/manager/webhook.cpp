/*
 * Passes the JSON body of a POST to the handler registered for its path and sends back what the
 * handler returns, over TLS. Register fills handlers_ under mu_. Start gives its thread to http_,
 * which calls Handle for a request; Handle looks up the handler, reports to the metrics, and
 * leaves the request checks and the call itself to Serve. At least one path must be registered
 * before Start, or it returns at once.
 */
#include "kube/manager/webhook.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

namespace tessaly::kube {

namespace {

HttpResponse Refuse(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text) + "\n"};
}

// "host:port" with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port) {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The media type of a Content-Type value, in lower case and without its parameters.
std::string MediaType(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and ends as "application/json".
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string out(type);
  // The unsigned parameter matters: std::tolower is undefined for negative char values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An absolute `name` replaces `dir` altogether, as the path operator does.
std::string InDir(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// http_ is built from options_, not from the moved-from parameter, so options_ must stay declared
// before it. The callback holds `this`, which ties http_ to this object's address.
WebhookServer::WebhookServer(WebhookServerOptions options)
    : options_(std::move(options)),
      http_({.name = "webhook server",
             .address = JoinHostPort(options_.host, options_.port),
             .max_body = options_.max_body,
             .tls = TlsFiles{InDir(options_.cert_dir, options_.cert_name),
                             InDir(options_.cert_dir, options_.key_name)},
             .logger = options_.logger},
            [this](const HttpRequest& r) { return Handle(r); }) {}

Error WebhookServer::Register(std::string path, WebhookHandler handler) {
  if (path.empty() || path.front() != '/') {
    return Errorf("webhook path %s must start with \"/\"", QuoteText(path));
  }
  if (!handler) return Errorf("the webhook handler of %s is empty", path);
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing handler in place, so a second registration fails without
  // changing the first.
  if (!handlers_.try_emplace(path, std::move(handler)).second) {
    return Errorf("a webhook is registered at %s already", path);
  }
  options_.logger.Info("registering webhook", "path", path);
  if (options_.metrics) options_.metrics->WebhookRegistered(path);
  return {};
}

bool WebhookServer::HasPaths() const {
  std::lock_guard lock(mu_);
  return !handlers_.empty();
}

Error WebhookServer::Start(std::stop_token stop) {
  if (!HasPaths()) return {};
  return http_.Serve(stop);
}

HttpResponse WebhookServer::Handle(const HttpRequest& request) const {
  WebhookHandler handler;
  {
    // The handler is copied out so that it runs without the lock and a slow one holds up neither
    // Register nor other requests. An unknown path returns here, before the metrics see it.
    std::lock_guard lock(mu_);
    const auto it = handlers_.find(request.path);
    if (it == handlers_.end()) return Refuse(404, "404 page not found");
    handler = it->second;
  }
  if (!options_.metrics) return Serve(request, handler);
  const auto began = std::chrono::steady_clock::now();
  options_.metrics->WebhookStarted(request.path);
  HttpResponse response = Serve(request, handler);
  // Refusals by Serve are counted and timed too, under their own status.
  options_.metrics->WebhookServed(request.path, response.status,
                                  std::chrono::steady_clock::now() - began);
  return response;
}

HttpResponse WebhookServer::Serve(const HttpRequest& request, const WebhookHandler& handler) const {
  // The method is checked first, so a GET without a body gets 405 and not 415 or 400.
  if (request.method != "POST") return Refuse(405, "method not allowed");
  if (MediaType(request.content_type) != "application/json") {
    return Refuse(415,
                  "contentType=" + QuoteText(request.content_type) + ", expected application/json");
  }
  if (request.body.empty()) return Refuse(400, "request body is empty");
  // The status is 200 whatever the handler decides; a denial is told inside the body.
  return {200, "application/json", handler(request.body)};
}

}  // namespace tessaly::kube
