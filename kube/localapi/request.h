// What the files of the local API server share of a request: its parameters, its selectors and
// continue tokens, and the Status answers.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/client/client.h"
#include "kube/http/http_server.h"
#include "utils/error/error.h"

namespace tessaly::kube::localapi {

using nlohmann::json;

// The Status document of a refusal, and the status of an error (a kind not served is NotFound).
json StatusJson(const ApiStatus& status);
ApiStatus StatusFor(const Error& err);
void SetJson(HttpResponse& res, int code, std::string body);
void SetStatus(HttpResponse& res, const ApiStatus& status);
void SetError(HttpResponse& res, const Error& err);
void SetNotFound(HttpResponse& res);
void SetMethodNotAllowed(HttpResponse& res);
// One "Warning" header per text, in the form of RFC 7234 with the code 299 ("miscellaneous
// persistent warning") and no agent, as clients print them.
void AddWarnings(HttpResponse& res, const std::vector<std::string>& warnings);
void SetResult(HttpResponse& res, const Result<std::string>& result, int code = 200);

std::string Param(const HttpRequest& req, const char* key);
// Boolean parameters as the usual servers read them.
bool ParamTrue(const HttpRequest& req, const char* key);
// The manager a write is recorded under: the fieldManager parameter (at most 128 bytes of
// printable characters, else Invalid), else the User-Agent up to its first "/" (its printable
// characters, at most 128).
Result<std::string> FieldManagerOf(const HttpRequest& req);
// Every value of a parameter given more than once, in order.
std::vector<std::string> ParamValues(const HttpRequest& req, std::string_view key);
// A text without its leading and trailing blanks.
std::string_view Trim(std::string_view s);

struct Selector {
  std::map<std::string, std::string> labels;
  // Field paths ("metadata.name", "involvedObject.uid") and the text their value must have; a
  // missing field has the empty text.
  std::map<std::string, std::string> fields;

  bool FiltersDocuments() const { return !labels.empty() || !fields.empty(); }

  static std::string FieldText(const json& doc, std::string_view path) {
    const json* at = &doc;
    while (!path.empty()) {
      const std::size_t dot = path.find('.');
      const std::string key(path.substr(0, dot));
      if (!at->is_object()) return "";
      auto it = at->find(key);
      if (it == at->end()) return "";
      at = &*it;
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    if (at->is_string()) return at->get<std::string>();
    if (at->is_number() || at->is_boolean()) return at->dump();
    return "";
  }

  bool Matches(const json& doc) const {
    for (const auto& [path, want] : fields) {
      if (FieldText(doc, path) != want) return false;
    }
    if (labels.empty()) return true;
    const json* meta = doc.is_object() && doc.contains("metadata") ? &doc["metadata"] : nullptr;
    if (meta == nullptr || !meta->is_object()) return false;
    auto l = meta->find("labels");
    if (l == meta->end() || !l->is_object()) return false;
    for (const auto& [k, v] : labels) {
      auto it = l->find(k);
      if (it == l->end() || !it->is_string() || it->get<std::string>() != v) return false;
    }
    return true;
  }
};

Result<Selector> ParseSelector(const HttpRequest& req);

// Continue tokens: the version of the list's first page and the namespace and name of the last
// item handed out, hex-encoded.
struct ContinueToken {
  std::string version;
  std::pair<std::string, std::string> after;
};
std::string EncodeContinue(const ContinueToken& token);
std::optional<ContinueToken> DecodeContinue(std::string_view token);

std::pair<std::string, std::string> KeyOfDocument(const json& doc);

}  // namespace tessaly::kube::localapi
