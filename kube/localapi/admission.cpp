/*
 * Puts a write before the validating webhooks configured in the store and turns their answers into
 * one Error, where an empty one admits the write. AdmissionCheck and AdmitDelete describe the
 * write as AdmissionAttributes and hand it to Admit, which loads the webhooks, picks those with a
 * matching rule and calls them one after another until one refuses. Each call goes from ParseUrl
 * through Review and Post to the reading of the answer in Call. Configurations are read from the
 * store afresh each time, so the uid counter is the only state kept between calls.
 */
#include "kube/localapi/admission.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "apis/record/json.h"
#include "base/net/tls.h"
#include "kube/client/client.h"
#include "kube/rest/transport.h"

namespace tessaly::kube::localapi {

using nlohmann::json;

namespace {

constexpr std::string_view kRegistrationGroup = "admissionregistration.k8s.io";
constexpr int kDefaultTimeoutSeconds = 10;
constexpr int kMaxTimeoutSeconds = 30;
// Answers of webhooks are read up to this size.
constexpr std::size_t kMaxAnswer = std::size_t{4} << 20;

// A rule matches when the four lists and the scope all match. An empty list matches nothing, while
// an empty scope restricts nothing.
struct Rule {
  std::vector<std::string> operations, groups, versions, resources;
  std::string scope;
};

struct Webhook {
  std::string name;
  std::string url;
  std::string ca_bundle;  // PEM, decoded from base64
  std::vector<Rule> rules;
  bool ignore_failures = false;
  int timeout_seconds = kDefaultTimeoutSeconds;
};

// A missing key or a value that is no array gives an empty list, and elements that are not strings
// are dropped. A rule built from such a list matches nothing.
std::vector<std::string> Texts(const json& doc, const char* key) {
  std::vector<std::string> out;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string TextOf(const json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Standard base64 with padding; nullopt when it is not.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // The decoder turns each group of four characters into three bytes, so the length check also
  // makes the size of the buffer below exact.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The decoder counts padding as decoded zero bytes, so each trailing '=' takes one byte off. For
  // "TQ==" it reports 3, two are taken off, and the single byte "M" remains.
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The validating webhooks of every stored configuration, in the order of the configurations'
// names and then of their lists. Entries without a URL are skipped.
std::vector<Webhook> LoadWebhooks(testing::Store& store) {
  std::vector<Webhook> out;
  const testing::ResourceType type = ValidatingWebhookConfigurationType();
  // A store that does not know the kind has no configurations, so there is nothing to list.
  if (!store.FindKind(type.kind)) return out;
  Result<testing::StoreList> list = store.List(type.kind, {});
  if (!list) return out;
  for (const std::string& item : list->items) {
    json doc;
    if (record::json::ParseJsonValue(item, doc) || !doc.is_object()) continue;
    const auto hooks = doc.find("webhooks");
    if (hooks == doc.end() || !hooks->is_array()) continue;
    for (const json& h : *hooks) {
      if (!h.is_object()) continue;
      Webhook w;
      w.name = TextOf(h, "name");
      const json config = h.value("clientConfig", json::object());
      if (!config.is_object()) continue;
      w.url = TextOf(config, "url");
      if (w.url.empty()) continue;
      w.ca_bundle = DecodeBase64(TextOf(config, "caBundle")).value_or("");
      // Any other policy, a missing one included, leaves failed calls refusing the write.
      w.ignore_failures = TextOf(h, "failurePolicy") == "Ignore";
      const json timeout = h.value("timeoutSeconds", json());
      // Kept within 1 to 30 seconds: 0 becomes 1 and 45 becomes 30. A missing or non-integer value
      // leaves the default of 10.
      if (timeout.is_number_integer()) {
        w.timeout_seconds = std::clamp(timeout.get<int>(), 1, kMaxTimeoutSeconds);
      }
      const json rules = h.value("rules", json::array());
      // Rules of another type drop the whole webhook. Missing rules keep it with an empty list,
      // which Admit never matches but which still makes the result of this function non-empty.
      if (!rules.is_array()) continue;
      for (const json& r : rules) {
        if (!r.is_object()) continue;
        w.rules.push_back({Texts(r, "operations"), Texts(r, "apiGroups"), Texts(r, "apiVersions"),
                           Texts(r, "resources"), TextOf(r, "scope")});
      }
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Entries are compared exactly, case included; only an entry that is "*" as a whole is a wildcard.
bool Listed(const std::vector<std::string>& list, std::string_view value) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return e == "*" || e == value; });
}

// "plural", "plural/sub", "*" (every resource, no subresource), "*/*", "*/sub", "plural/*".
bool ResourceListed(const std::vector<std::string>& list, std::string_view plural,
                    std::string_view sub) {
  for (const std::string& e : list) {
    const std::size_t slash = e.find('/');
    const std::string_view res = std::string_view(e).substr(0, slash);
    const std::string_view want_sub =
        slash == std::string::npos ? std::string_view() : std::string_view(e).substr(slash + 1);
    if (res != "*" && res != plural) continue;
    if (want_sub == "*" || want_sub == sub) return true;
  }
  return false;
}

bool Matches(const Rule& rule, const AdmissionAttributes& a) {
  if (!Listed(rule.operations, a.operation)) return false;
  if (!Listed(rule.groups, a.type.kind.group) || !Listed(rule.versions, a.type.kind.version)) {
    return false;
  }
  if (!ResourceListed(rule.resources, a.type.plural, a.subresource)) return false;
  // The scope is checked against the type, not against the namespace of the request. Values other
  // than these two, such as "*", let both sorts of type through.
  if (rule.scope == "Cluster" && a.type.namespaced) return false;
  if (rule.scope == "Namespaced" && !a.type.namespaced) return false;
  return true;
}

// The host is held without the brackets of an IPv6 literal; Post puts them back.
struct Url {
  std::string host;
  int port = 443;
  std::string path;
};

// After the scheme, "[a:b]:8443/check" gives host "a:b", port 8443 and path "/check". Without a
// slash the path is "/", and without a port 443 stays. A query remains part of the path.
Result<Url> ParseUrl(const std::string& text) {
  constexpr std::string_view kScheme = "https://";
  if (!text.starts_with(kScheme)) return Fail(Error::New("webhook url must use the https scheme"));
  std::string_view rest = std::string_view(text).substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Url url;
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::New("invalid webhook url host"));
    url.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Fail(Error::New("invalid webhook url host"));
      port = authority.substr(close + 2);
    }
  } else {
    // With no colon the position is npos, so the whole authority becomes the host. A colon with
    // nothing after it leaves the port text empty and the default in place.
    const std::size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Fail(Error::New("invalid webhook url host"));
  if (!port.empty()) {
    // The number must use up the whole text, so "80x" is refused although its start parses, as are
    // 0 and 70000.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
    if (ec != std::errc() || end != port.data() + port.size() || url.port <= 0 ||
        url.port > 65535) {
      return Fail(Error::New("invalid webhook url port"));
    }
  }
  return url;
}

// The counter keeps uids distinct when two calls read the same clock value, and being atomic it
// may be raised from several threads. Call relies on this to tie an answer to its review.
std::string NewUid() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return Sprintf("localapi-admission-%d-%d", static_cast<std::int64_t>(now),
                 static_cast<std::uint64_t>(++counter));
}

json Review(const std::string& uid, const AdmissionAttributes& a) {
  const json kind = {
      {"group", a.type.kind.group}, {"version", a.type.kind.version}, {"kind", a.type.kind.kind}};
  const json resource = {
      {"group", a.type.kind.group}, {"version", a.type.kind.version}, {"resource", a.type.plural}};
  json request = {{"uid", uid},
                  {"kind", kind},
                  {"resource", resource},
                  {"requestKind", kind},
                  {"requestResource", resource},
                  {"name", a.name},
                  {"namespace", a.namespace_},
                  {"operation", a.operation},
                  {"userInfo", {{"username", "localapi"}}},
                  {"dryRun", a.dry_run}};
  if (!a.subresource.empty()) request["subResource"] = a.subresource;
  // An empty or unparsable text leaves its key out of the request, so a delete, which sets only
  // the old object, carries no "object".
  for (const auto& [key, text] : {std::pair{"object", &a.object}, {"oldObject", &a.old_object}}) {
    json doc;
    if (!text->empty() && !record::json::ParseJsonValue(*text, doc)) request[key] = std::move(doc);
  }
  return {{"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"request", request}};
}

// The answer of the webhook to a review, by HTTPS POST within its time limit; an error when it
// cannot be called or answers with another status than 200.
Result<std::string> Post(const Webhook& w, const Url& url, const std::string& review) {
  // Checked before a transport is made, so that such a bundle is reported by its own message. It
  // is a plain error and falls under the failure policy.
  if (!w.ca_bundle.empty() && net::ReadCertificates(w.ca_bundle).empty()) {
    return Fail(Error::New("the caBundle holds no certificate"));
  }
  rest::Config config;
  // A colon in the host means an IPv6 literal, which needs its brackets again to keep the port
  // apart.
  config.host = "https://" +
                (url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]") + ":" +
                std::to_string(url.port);
  config.ca_data = w.ca_bundle;
  config.timeout = std::chrono::seconds(w.timeout_seconds);
  const auto failed = [&](std::string_view why) {
    return Fail(Errorf("Post %v: %s", QuoteText(w.url), why));
  };
  Result<std::unique_ptr<rest::detail::Transport>> transport = rest::detail::Transport::New(config);
  if (!transport) return failed(transport.error().Message());
  // The request only points at the review text, which has to stay alive until Do returns.
  const rest::detail::HttpRequest request{.method = "POST", .path = url.path, .body = &review};
  Result<rest::detail::HttpResponse> res = (*transport)->Do(request, {});
  if (!res) {
    // Named once, by the webhook's URL.
    std::string why = res.error().Message();
    const std::string described = (*transport)->Describe(request) + ": ";
    if (why.starts_with(described)) why.erase(0, described.size());
    return failed(why);
  }
  if (res->code != 200) return Fail(Errorf("Post %v: status code %d", QuoteText(w.url), res->code));
  return std::move(res->body);
}

// The webhook's judgement: no error allows, an API status error refuses; a call that fails is a
// plain error (the caller applies the failure policy).
Error Call(const Webhook& w, const AdmissionAttributes& a, bool& called) {
  // Tells the caller what a returned error means: while false, the webhook could not be asked or
  // gave no usable answer; once true, the error is its refusal.
  called = false;
  Result<Url> url = ParseUrl(w.url);
  if (!url) return url.error();
  const std::string uid = NewUid();
  // Invalid UTF-8 is replaced in the output, since a strict dump would throw on it.
  Result<std::string> answer_body =
      Post(w, *url, Review(uid, a).dump(-1, ' ', false, json::error_handler_t::replace));
  if (!answer_body) return answer_body.error();
  if (answer_body->size() > kMaxAnswer) return Error::New("the webhook's answer is too large");
  json answer;
  // The object check must come first, because value() throws on JSON of another type.
  if (record::json::ParseJsonValue(*answer_body, answer) || !answer.is_object()) {
    return Error::New("the webhook's answer is no JSON object");
  }
  const json response = answer.value("response", json());
  if (!response.is_object()) return Error::New("the webhook's answer has no response");
  // An answer that does not echo the uid of this review is no judgement on it and counts as a
  // failed call.
  if (TextOf(response, "uid") != uid) {
    return Errorf("expected response.uid=%v, got %v", QuoteText(uid),
                  QuoteText(TextOf(response, "uid")));
  }
  called = true;
  // Only the JSON value true allows. A missing field or the string "true" is a refusal, which the
  // failure policy does not soften.
  if (response.value("allowed", json()) == true) return {};
  const json status = response.value("status", json::object());
  ApiStatus refusal;
  std::string message;
  if (status.is_object()) {
    // With the clamp and the floor below, 403 stays, 700 becomes 599 and 200 becomes 400.
    const json code = status.value("code", json());
    if (code.is_number_integer())
      refusal.code = std::clamp<std::int64_t>(code.get<std::int64_t>(), 0, 599);
    message = TextOf(status, "message");
    refusal.reason = TextOf(status, "reason");
  }
  // A refusal is never answered with a code below 400.
  if (refusal.code < 400) refusal.code = 400;
  const std::string denied = Sprintf("admission webhook %v denied the request", QuoteText(w.name));
  // The webhook's message is preferred, then its reason.
  if (!message.empty()) {
    refusal.message = denied + ": " + message;
  } else if (!refusal.reason.empty()) {
    refusal.message = denied + ": " + refusal.reason;
  } else {
    refusal.message = denied + " without explanation";
  }
  return NewApiError(std::move(refusal));
}

}  // namespace

// LoadWebhooks looks configurations up by this same kind, so the store has to know the type
// exactly as given here for them to take effect.
testing::ResourceType ValidatingWebhookConfigurationType() {
  testing::ResourceType t;
  t.kind = {std::string(kRegistrationGroup), "v1", "ValidatingWebhookConfiguration"};
  t.plural = "validatingwebhookconfigurations";
  t.namespaced = false;
  t.unconditional_update = true;
  return t;
}

Error Admit(testing::Store& store, const AdmissionAttributes& attributes) {
  // Otherwise a webhook that matches everything and fails could block the very write that repairs
  // or removes its configuration.
  if (attributes.type.kind.group == kRegistrationGroup) return {};  // never for their own kinds
  for (const Webhook& w : LoadWebhooks(store)) {
    // One matching rule is enough, and the webhook is called once however many match.
    if (std::none_of(w.rules.begin(), w.rules.end(),
                     [&](const Rule& r) { return Matches(r, attributes); })) {
      continue;
    }
    bool called = false;
    Error err = Call(w, attributes, called);
    if (!err) continue;
    if (called) return err;  // a denial
    // Ignoring covers failed calls only, as denials have returned above. The webhooks after this
    // one are still asked.
    if (w.ignore_failures) continue;
    return NewInternal(Sprintf("failed calling webhook %v: failed to call webhook: %s",
                               QuoteText(w.name), err.Message()));
  }
  return {};
}

// The result is an empty function when no webhook is stored, so test it before calling. It holds
// the store by reference and must not outlive it. Admit loads the webhooks again when the check
// runs, so later changes to them count.
std::function<Error(const testing::PendingWrite&)> AdmissionCheck(testing::Store& store,
                                                                  bool dry_run) {
  if (LoadWebhooks(store).empty()) return nullptr;
  return [&store, dry_run](const testing::PendingWrite& write) -> Error {
    AdmissionAttributes a;
    // Every verb but create is reported as an update, patches and status writes included.
    a.operation = write.verb == testing::Verb::kCreate ? "CREATE" : "UPDATE";
    a.type = write.type;
    a.namespace_ = write.namespace_;
    a.name = write.name;
    if (write.verb == testing::Verb::kUpdateStatus || write.verb == testing::Verb::kPatchStatus) {
      a.subresource = "status";
    }
    a.object = write.object;
    a.old_object = write.old_object;
    a.dry_run = dry_run;
    return Admit(store, a);
  };
}

Error AdmitDelete(testing::Store& store, const testing::ResourceType& type,
                  std::string_view namespace_, std::string_view name, bool dry_run) {
  // Admit makes the same exemption; testing it here spares the reads of the store.
  if (type.kind.group == kRegistrationGroup) return {};
  // Most writes meet no webhook at all: look before reading anything.
  if (LoadWebhooks(store).empty()) return {};
  Result<std::string> old = store.Get(type.kind, namespace_, name);
  // Without the stored object there is nothing to show a webhook, so no error is raised here.
  if (!old) return {};
  AdmissionAttributes a;
  a.operation = "DELETE";
  a.type = type;
  // A cluster-scoped type is reviewed with an empty namespace, whatever the caller passed.
  a.namespace_ = type.namespaced ? std::string(namespace_) : std::string();
  a.name = std::string(name);
  a.old_object = *std::move(old);
  a.dry_run = dry_run;
  return Admit(store, a);
}

// No values mean a real write, and one or more values that are all "All" mean a dry run. A single
// other value fails the whole: "All" with "x" gives an error that lists both.
Result<bool> ParseDryRun(std::string_view method, const std::vector<std::string>& values) {
  if (values.empty()) return false;
  if (std::all_of(values.begin(), values.end(), [](const std::string& v) { return v == "All"; })) {
    return true;
  }
  // Names the options kind in the error after the HTTP method; methods not listed here fall to
  // DeleteOptions.
  const std::string_view kind = method == "POST"    ? "CreateOptions"
                                : method == "PUT"   ? "UpdateOptions"
                                : method == "PATCH" ? "PatchOptions"
                                                    : "DeleteOptions";
  std::string list;
  for (const std::string& v : values) {
    if (!list.empty()) list += ", ";
    list += QuoteText(v);
  }
  return Fail(NewInvalid(
      {"meta.k8s.io", std::string(kind)}, "",
      {{"FieldValueNotSupported",
        "Unsupported value: []string{" + list + "}: supported values: \"All\"", "dryRun"}}));
}

}  // namespace tessaly::kube::localapi
