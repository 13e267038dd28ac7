// The reading of a resource request's parameters and the Status answers of the local API server.
#include "kube/localapi/request.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace tessaly::kube::localapi {

// ---------------------------------------------------------------------------------------------
// Status answers

json StatusJson(const ApiStatus& status) {
  // Details are collected first and each empty member is left out, so that an answer with nothing
  // to add carries no "details" at all.
  json details = json::object();
  if (!status.details.name.empty()) details["name"] = status.details.name;
  if (!status.details.group.empty()) details["group"] = status.details.group;
  if (!status.details.kind.empty()) details["kind"] = status.details.kind;
  if (!status.details.uid.empty()) details["uid"] = status.details.uid;
  if (!status.details.causes.empty()) {
    json causes = json::array();
    for (const StatusCause& c : status.details.causes) {
      json cause = json::object();
      // The type of a cause goes out under the key "reason".
      if (!c.type.empty()) cause["reason"] = c.type;
      if (!c.message.empty()) cause["message"] = c.message;
      if (!c.field.empty()) cause["field"] = c.field;
      causes.push_back(std::move(cause));
    }
    details["causes"] = std::move(causes);
  }
  if (status.details.retry_after_seconds > 0) {
    details["retryAfterSeconds"] = status.details.retry_after_seconds;
  }
  json out = {{"kind", "Status"},    {"apiVersion", "v1"},        {"metadata", json::object()},
              {"status", "Failure"}, {"message", status.message}, {"reason", status.reason},
              {"code", status.code}};
  if (!details.empty()) out["details"] = std::move(details);
  return out;
}

// An error that carries an ApiStatus keeps its code and reason. Otherwise a failed kind lookup
// becomes 404, and whatever remains becomes 500 with the error's own message as its text.
ApiStatus StatusFor(const Error& err) {
  if (const ApiStatus* status = StatusOf(err)) return *status;
  if (IsNoMatch(err)) {
    return {
        404, std::string(kReasonNotFound), "the server could not find the requested resource", {}};
  }
  return {500, std::string(kReasonInternalError), err.Message(), {}};
}

void SetJson(HttpResponse& res, int code, std::string body) {
  // Headers are left alone, so warnings may be added before or after the body is set.
  res.status = code;
  res.content_type = "application/json";
  res.body = std::move(body);
}

void SetStatus(HttpResponse& res, const ApiStatus& status) {
  // The HTTP status and the "code" in the body come from the same field and so can't disagree.
  SetJson(res, status.code, StatusJson(status).dump());
}

void SetError(HttpResponse& res, const Error& err) { SetStatus(res, StatusFor(err)); }

void SetNotFound(HttpResponse& res) {
  SetStatus(
      res,
      {404, std::string(kReasonNotFound), "the server could not find the requested resource", {}});
}

void SetMethodNotAllowed(HttpResponse& res) {
  SetStatus(res, {405,
                  std::string(kReasonMethodNotAllowed),
                  "the server does not allow this method on the requested resource",
                  {}});
}

// One "Warning" header per text, in the form of RFC 7234 with the code 299 ("miscellaneous
// persistent warning") and no agent, as clients print them.
void AddWarnings(HttpResponse& res, const std::vector<std::string>& warnings) {
  for (const std::string& text : warnings) {
    std::string value = "299 - \"";
    // Quotes and backslashes would end or alter the quoted string, so they are escaped: the text
    // use "v1" becomes 299 - "use \"v1\"".
    for (const char c : text) {
      if (c == '"' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
    res.headers.emplace_back("Warning", std::move(value));
  }
}

void SetResult(HttpResponse& res, const Result<std::string>& result, int code) {
  // `code` applies to success alone; a failed result brings the code of its error.
  if (result) {
    SetJson(res, code, *result);
  } else {
    SetError(res, result.error());
  }
}

// ---------------------------------------------------------------------------------------------
// Query parameters

std::string Param(const HttpRequest& req, const char* key) {
  // An absent parameter reads the same as an empty one. Code that has to tell them apart asks the
  // request directly, as FieldManagerOf does.
  return std::string(req.Param(key).value_or(""));
}

// Boolean parameters as the usual servers read them.
bool ParamTrue(const HttpRequest& req, const char* key) {
  // The match is exact: "yes" or "tRUE" counts as false, just like an absent parameter.
  static const std::set<std::string, std::less<>> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  return kTrue.contains(Param(req, key));
}

namespace {

// Counted in bytes, not characters. It bounds both a name given by the client and one taken from
// its User-Agent.
constexpr std::size_t kMaxFieldManager = 128;

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The parameter is unsigned because such a
// byte in a signed char is negative and would fail the first comparison.
bool Printable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

}  // namespace

Result<std::string> FieldManagerOf(const HttpRequest& req) {
  // A given name is checked and refused if bad, while the fallback from the User-Agent is cleaned
  // and cut instead. An empty parameter passes the checks and falls through to the User-Agent.
  if (std::optional<std::string_view> given = req.Param("fieldManager")) {
    std::vector<StatusCause> causes;
    // Exactly 128 bytes are still accepted. A longer name is reported for its length alone,
    // without a look at its characters.
    if (given->size() > kMaxFieldManager) {
      causes.push_back(
          {"FieldValueTooLong", "Too long: may not be more than 128 bytes", "fieldManager"});
    } else if (!std::all_of(given->begin(), given->end(),
                            [](char c) { return Printable(static_cast<unsigned char>(c)); })) {
      causes.push_back({"FieldValueInvalid",
                        "Invalid value: " + json(std::string(*given)).dump() +
                            ": must only contain printable characters",
                        "fieldManager"});
    }
    if (!causes.empty()) {
      // The error names the options type that goes with the method; a method other than POST or
      // PUT is taken for a patch.
      const char* options = req.method == "POST"  ? "CreateOptions"
                            : req.method == "PUT" ? "UpdateOptions"
                                                  : "PatchOptions";
      return Fail(NewInvalid({"meta.k8s.io", options}, "", std::move(causes)));
    }
    if (!given->empty()) return std::string(*given);
  }
  std::string_view agent = req.Header("User-Agent");
  // The product name before the first slash is kept: "kubectl/v1 (linux)" gives "kubectl". Without
  // a slash the whole header is used, as substr takes npos for the rest.
  agent = agent.substr(0, agent.find('/'));
  std::string out;
  for (const char c : agent) {
    // Tested before each append, so the result never exceeds the limit.
    if (out.size() >= kMaxFieldManager) break;
    if (Printable(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// Returns the values of a repeated parameter in request order; an absent one gives an empty list.
std::vector<std::string> ParamValues(const HttpRequest& req, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : req.params) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

namespace {

// "k=v,k2==v2" into pairs; other forms of requirement are refused.
Result<std::map<std::string, std::string>> ParseEqualities(std::string_view text,
                                                           std::string_view what) {
  std::map<std::string, std::string> out;
  text = Trim(text);
  // No selector means no requirements. Without this return the loop would see one empty part and
  // refuse it.
  if (text.empty()) return out;
  std::size_t start = 0;
  // The bound includes the end of the text, so a trailing comma leaves one last empty part, which
  // is refused: for "a=1," the second round starts at 4, the size. After the last part `start` is
  // size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = Trim(text.substr(start, comma - start));
    const std::size_t eq = part.find('=');
    // Set forms such as "k in (a,b)" fail here because their first part, "k in (a", has no '='.
    // The "!=" needs its own test, since "a!=b" does contain an '='.
    if (eq == std::string_view::npos || eq == 0 || part.find("!=") != std::string_view::npos) {
      return Fail(NewBadRequest(
          Sprintf("unable to parse requirement: %v %s: only key=value requirements are supported",
                  what, QuoteText(part))));
    }
    std::string_view value = part.substr(eq + 1);
    // The split is at the first '=', so "k2==v2" leaves "=v2" and the second sign is dropped here.
    if (!value.empty() && value.front() == '=') value.remove_prefix(1);
    out[std::string(Trim(part.substr(0, eq)))] = std::string(Trim(value));
    start = comma + 1;
  }
  return out;
}

}  // namespace

Result<Selector> ParseSelector(const HttpRequest& req) {
  Selector out;
  // Labels are parsed first, so when both selectors are bad the answer is about the label
  // selector.
  Result<std::map<std::string, std::string>> labels =
      ParseEqualities(Param(req, "labelSelector"), "label selector");
  if (!labels) return Fail(labels.error());
  out.labels = std::move(*labels);
  Result<std::map<std::string, std::string>> fields =
      ParseEqualities(Param(req, "fieldSelector"), "field selector");
  if (!fields) return Fail(fields.error());
  out.fields = std::move(*fields);
  return out;
}

// Continue tokens: the namespace and name of the last item handed out, hex-encoded.
std::string EncodeContinue(const ContinueToken& token) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The version comes first, then namespace and name, separated by newlines. Version "7",
  // namespace "a" and name "b" give "7\na\nb", encoded as 370a610a62.
  const std::string raw = token.version + '\n' + token.after.first + '\n' + token.after.second;
  std::string out;
  // Read as unsigned, since a negative char would shift to a negative index into the digits.
  for (const unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<ContinueToken> DecodeContinue(std::string_view token) {
  // Digits are read in pairs below; with an odd length the last pair would reach past the end of
  // the token.
  if (token.size() % 2 != 0) return std::nullopt;
  std::string raw;
  for (std::size_t i = 0; i < token.size(); i += 2) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(token.data() + i, token.data() + i + 2, v, 16);
    // from_chars stops at the first character that is no digit and still reports success: "7g"
    // reads as 7. Comparing the end refuses such a pair.
    if (ec != std::errc() || end != token.data() + i + 2) return std::nullopt;
    raw += static_cast<char>(v);
  }
  const std::size_t nl = raw.find('\n');
  const std::size_t second = nl == std::string::npos ? nl : raw.find('\n', nl + 1);
  // Both newlines have to be there and the version can't be empty. The namespace may be, as it is
  // for objects outside a namespace.
  if (second == std::string::npos || nl == 0) return std::nullopt;
  return ContinueToken{raw.substr(0, nl),
                       {raw.substr(nl + 1, second - nl - 1), raw.substr(second + 1)}};
}

std::pair<std::string, std::string> KeyOfDocument(const json& doc) {
  // Missing metadata, name or namespace reads as empty strings. The document itself has to be a
  // JSON object, since value() throws on other types.
  const json& meta = doc.value("metadata", json::object());
  return {meta.value("namespace", ""), meta.value("name", "")};
}

}  // namespace tessaly::kube::localapi
