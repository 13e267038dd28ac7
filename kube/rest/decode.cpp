/*
 * Turns the JSON an API server sends into typed values, and refused answers into API errors.
 * Status bodies and resource lists are parsed whole into a JSON tree, while list pages and watch
 * lines go through a streaming reader that leaves the objects as raw text. That text is
 * unmarshalled into objects the scheme makes, at once for a watch line and in DecodeListItems for
 * a list. An object that fails to unmarshal is reported beside the good ones, but a broken
 * envelope fails the call.
 */
#include "kube/rest/decode.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "apis/record/json.h"
#include "apis/record/json_io.h"

namespace tessaly::kube::rest {

namespace {

using nlohmann::json;

std::string TextOf(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads 64 bits first so that the range can be tested before narrowing: 3000000000 is above
// 2147483647 and gives 0, not a wrapped negative number. StatusError takes 0 as not set.
std::int32_t IntOf(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

struct Generic {
  int code;
  std::string_view reason;
  std::string_view message;
};

// The status of an answer without a Status body, by its code.
Generic GenericFor(int code) {
  static constexpr Generic kTable[] = {
      {400, kReasonBadRequest, "the server rejected our request for an unknown reason"},
      {401, kReasonUnauthorized, "the server has asked for the client to provide credentials"},
      {403, kReasonForbidden, "the server does not allow access to the requested resource"},
      {404, kReasonNotFound, "the server could not find the requested resource"},
      {405, kReasonMethodNotAllowed,
       "the server does not allow this method on the requested resource"},
      {406, "NotAcceptable",
       "the server was unable to respond with a content type that the client supports"},
      {409, kReasonConflict, "the server reported a conflict"},
      {410, kReasonGone, "the server no longer holds the requested resource version"},
      {415, "UnsupportedMediaType", "the server does not support the media type of the request"},
      {422, kReasonInvalid, "the server rejected our request due to an error in our request"},
      {429, kReasonTooManyRequests,
       "the server has received too many requests and has asked us to try again later"},
      {500, kReasonInternalError,
       "an error on the server has prevented the request from succeeding"},
      {503, kReasonServiceUnavailable, "the server is currently unable to handle the request"},
      {504, kReasonTimeout,
       "the server was unable to return a response in the time allotted, but may still be "
       "processing "
       "the request"},
  };
  for (const Generic& g : kTable) {
    if (g.code == code) return g;
  }
  // Reached only by codes outside the table: 502 becomes InternalError but keeps its code, while
  // 418 becomes Unknown with an empty message, for which StatusError writes one naming the code.
  if (code >= 500)
    return {code, "InternalError",
            "an error on the server has prevented the request from succeeding"};
  return {code, "Unknown", ""};
}

Error ReaderError(const record::json::Reader& r, std::string_view what) {
  return Errorf("unable to decode %s: %w", what, r.TakeError());
}

}  // namespace

std::optional<ApiStatus> DecodeStatus(std::string_view body) {
  json doc;
  // A body that is not JSON, such as a proxy's HTML page, is no failure here: nullopt sends
  // StatusError to the generic texts.
  if (record::json::ParseJsonValue(body, doc) || !doc.is_object()) return std::nullopt;
  if (TextOf(doc, "kind") != "Status") return std::nullopt;
  ApiStatus s;
  s.code = IntOf(doc, "code");
  s.reason = TextOf(doc, "reason");
  s.message = TextOf(doc, "message");
  const auto details = doc.find("details");
  if (details != doc.end() && details->is_object()) {
    s.details.name = TextOf(*details, "name");
    s.details.group = TextOf(*details, "group");
    s.details.kind = TextOf(*details, "kind");
    s.details.uid = TextOf(*details, "uid");
    s.details.retry_after_seconds = IntOf(*details, "retryAfterSeconds");
    const auto causes = details->find("causes");
    if (causes != details->end() && causes->is_array()) {
      for (const json& c : *causes) {
        s.details.causes.push_back({TextOf(c, "reason"), TextOf(c, "message"), TextOf(c, "field")});
      }
    }
  }
  return s;
}

Error StatusError(int code, std::string_view body, std::int32_t retry_after,
                  const RequestInfo& info) {
  if (std::optional<ApiStatus> s = DecodeStatus(body)) {
    // The code is filled in first because the message uses it: a 404 whose Status holds only the
    // reason NotFound reads "the server answered 404 NotFound". The body's own values win over the
    // arguments unless they are 0.
    if (s->code == 0) s->code = code;
    if (s->details.retry_after_seconds == 0) s->details.retry_after_seconds = retry_after;
    if (s->message.empty()) s->message = Sprintf("the server answered %d %s", s->code, s->reason);
    return NewApiError(std::move(*s));
  }
  const Generic g = GenericFor(code);
  ApiStatus s;
  s.code = code;
  s.reason = std::string(g.reason);
  std::string message = g.message.empty()
                            ? Sprintf(
                                  "the server responded with the status code %d but did not return "
                                  "more information",
                                  code)
                            : std::string(g.message);
  // A get of configmaps x answered 404 gives "the server could not find the requested resource
  // (get configmaps x)"; without a name the bracket closes after the resource.
  message += " (" + info.verb + " " + info.resource.String();
  if (!info.name.empty()) message += " " + info.name;
  message += ")";
  s.message = std::move(message);
  s.details.group = info.resource.group;
  s.details.kind = info.resource.resource;
  s.details.name = info.name;
  s.details.retry_after_seconds = retry_after;
  return NewApiError(std::move(s));
}

// Walks the page once and keeps the items as views into body, so body must outlive the page.
// Metadata and items may come in either order, and a null one counts as missing.
Result<ListPage> DecodeListPage(std::string_view body) {
  record::json::Reader r(body, kEnvelopeDepth);
  ListPage page;
  std::string_view key;
  if (!r.BeginObject()) return Fail(ReaderError(r, "a list"));
  while (r.NextKey(key)) {
    if (key == "metadata") {
      if (r.Peek() == record::json::Reader::Token::kNull) {
        r.ReadNull();
        continue;
      }
      if (!r.BeginObject()) break;
      std::string_view meta_key;
      while (r.NextKey(meta_key)) {
        std::string* into = meta_key == "resourceVersion" ? &page.resource_version
                            : meta_key == "continue"      ? &page.continue_token
                                                          : nullptr;
        if (into != nullptr && r.Peek() == record::json::Reader::Token::kString) {
          r.ReadString(*into);
        } else {
          r.Skip();
        }
      }
    } else if (key == "items") {
      if (r.Peek() == record::json::Reader::Token::kNull) {
        r.ReadNull();
        continue;
      }
      if (!r.BeginArray()) break;
      while (r.NextElement()) {
        std::string_view item;
        if (!r.ReadRaw(item)) break;
        page.items.push_back(item);
      }
    } else {
      r.Skip();
    }
    if (r.Failed()) break;
  }
  // NextKey ends the loop both at the closing brace and on an error, so the reader's state has to
  // be asked before the page is returned.
  if (r.Failed() || !r.Finish()) return Fail(ReaderError(r, "a list"));
  return page;
}

Result<std::map<std::string, bool>> DecodeResourceList(std::string_view body) {
  json doc;
  if (Error err = record::json::ParseJsonValue(body, doc)) {
    return Fail(Errorf("unable to decode the resource list: %w", err));
  }
  std::map<std::string, bool> out;
  // Both arms give an iterator of doc, so one comparison covers a body that is no object and one
  // without resources; either gives an empty map, not an error.
  const auto resources = doc.is_object() ? doc.find("resources") : doc.end();
  if (resources == doc.end() || !resources->is_array()) return out;
  for (const json& r : *resources) {
    const std::string name = TextOf(r, "name");
    // A slash marks a subresource: "pods/log" is dropped and "pods" stays. An entry that is not an
    // object has an empty name and stops here too.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    const auto ns = r.find("namespaced");
    // A missing or non-boolean flag reads as false, and a name listed twice keeps the flag of its
    // last entry.
    out[name] = ns != r.end() && ns->is_boolean() && ns->get<bool>();
  }
  return out;
}

// Reads the envelope to its end before acting on it, since object may come before type. A failed
// Result means an unusable line or a kind the scheme cannot make; an ERROR event and an
// undecodable object come back as successful results, so callers must look at error and
// undecodable.
Result<WatchEvent> DecodeWatchEvent(const Scheme& scheme, const GroupVersionKind& gvk,
                                    std::string_view line) {
  record::json::Reader r(line, kEnvelopeDepth);
  std::string type;
  std::string_view object;
  bool has_type = false;
  std::string_view key;
  if (r.BeginObject()) {
    while (r.NextKey(key)) {
      if (key == "type") {
        if (r.Peek() != record::json::Reader::Token::kString) {
          r.TypeMismatch("string");
          break;
        }
        has_type = r.ReadString(type);
      } else if (key == "object") {
        r.ReadRaw(object);
      } else {
        r.Skip();
      }
      if (r.Failed()) break;
    }
  }
  if (r.Failed() || !r.Finish()) return Fail(ReaderError(r, "a watch event"));
  if (!has_type) return Fail(Error::New("unable to decode a watch event: it has no type"));
  const std::optional<EventType> event_type = ParseEventType(type);
  if (!event_type) {
    return Fail(Errorf("unable to decode a watch event: unknown type %s", QuoteText(type)));
  }
  if (object.empty() || object == "null") {
    return Fail(Errorf("unable to decode a watch event: the %s event has no object", type));
  }
  WatchEvent event;
  event.type = *event_type;
  // Handled before the scheme is asked, because the object of an ERROR event is a Status and not a
  // document of gvk.
  if (event.type == EventType::kError) {
    std::optional<ApiStatus> status = DecodeStatus(object);
    if (!status) {
      status = ApiStatus{500,
                         std::string(kReasonInternalError),
                         "the watch ended with an error that is not a Status",
                         {}};
    }
    event.error = NewApiError(std::move(*status));
    return event;
  }
  Result<std::unique_ptr<Object>> decoded = scheme.New(gvk);
  if (!decoded) return Fail(decoded.error());
  if (Error err = (*decoded)->UnmarshalJson(object)) {
    UndecodableDocument bad = DescribeUndecodable(gvk.kind, object, err);
    event.undecodable = std::move(bad.object);
    event.resource_version = std::move(bad.resource_version);
    return event;
  }
  // Has to be read before the move below, which leaves decoded without an object.
  event.resource_version = (*decoded)->GetObjectMeta().resource_version;
  event.object = std::move(*decoded);
  // The line is only borrowed, so the event gets a copy that stays valid after the line's buffer
  // is gone.
  event.raw = std::make_shared<const std::string>(object);
  return event;
}

Result<ListResult> DecodeListItems(const Scheme& scheme, const GroupVersionKind& gvk,
                                   const std::vector<std::string_view>& items, bool views) {
  struct Item {
    std::unique_ptr<Object> object;
    std::string_view text;
  };
  std::vector<Item> decoded;
  decoded.reserve(items.size());
  ListResult out;
  for (const std::string_view text : items) {
    Result<std::unique_ptr<Object>> object = scheme.New(gvk);
    // A kind the scheme cannot make fails the whole list, while a document that does not unmarshal
    // only drops its own item.
    if (!object) return Fail(object.error());
    if (Error err = (*object)->UnmarshalJson(text)) {
      out.undecodable.push_back(DescribeUndecodable(gvk.kind, text, err).object);
      continue;
    }
    decoded.push_back({std::move(*object), text});
  }
  // A server sends the items in the order of its storage keys ("namespace/name"), which differs
  // from namespace and name order across namespaces whose names contain '-' or '.'.
  std::stable_sort(decoded.begin(), decoded.end(), [](const Item& a, const Item& b) {
    const meta::v1::ObjectMeta& x = a.object->GetObjectMeta();
    const meta::v1::ObjectMeta& y = b.object->GetObjectMeta();
    // The key "a-b/x" comes before "a/x" because '-' sorts below '/', but here namespace "a" comes
    // first. Ties keep the server's order.
    return std::tie(x.namespace_, x.name) < std::tie(y.namespace_, y.name);
  });
  out.items.reserve(decoded.size());
  // Only one of texts and raw is filled, and its entry i belongs to items[i], as the sort moved
  // object and text together. With views no text is copied, so the buffer behind them must outlive
  // the result.
  if (views) {
    out.texts.reserve(decoded.size());
  } else {
    out.raw.reserve(decoded.size());
  }
  for (Item& item : decoded) {
    out.items.push_back(std::move(item.object));
    if (views) {
      out.texts.push_back(item.text);
    } else {
      out.raw.push_back(std::make_shared<const std::string>(item.text));
    }
  }
  return out;
}

}  // namespace tessaly::kube::rest
