#include "kube/manager/selection.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "apis/record/json_io.h"

namespace tessaly::kube::detail {

namespace {

using record::json::Reader;

// Passes over the next value of a walk, through its place when it is a large one.
bool PassValue(Reader& r, const LargeValues* large, std::size_t& cursor) {
  if (r.Peek() == Reader::Token::kEnd) return false;
  const std::size_t end = large != nullptr ? large->EndOf(r.Offset(), cursor) : 0;
  if (end == 0) return r.SkipTrusted();
  r.SkipTo(end);
  return true;
}

// Copies the members of the object at the reader that `node` selects; false when the text does
// not read as an object.
bool SelectObject(Reader& r, const Parts::Node& node, const LargeValues* large, std::size_t& cursor,
                  std::string& out) {
  if (!r.BeginObject()) return false;
  out += '{';
  bool first = true;
  std::string_view key;
  while (r.NextKey(key)) {
    const Parts::Node* child = node.Find(key);
    if (child == nullptr) {
      if (!PassValue(r, large, cursor)) return false;
      continue;
    }
    if (!first) out += ',';
    first = false;
    record::json::Writer w(out);
    w.Key(key);
    const Reader::Token next = r.Peek();  // past the blanks before the value
    if (!child->whole && next == Reader::Token::kObject) {
      if (!SelectObject(r, *child, large, cursor, out)) return false;
      continue;
    }
    const std::size_t start = r.Offset();
    if (!PassValue(r, large, cursor)) return false;
    out += r.Since(start);
  }
  if (r.Failed()) return false;
  out += '}';
  return true;
}

// The span of the "managedFields" member of the top level "metadata" object: from the end of the
// member before it (or the opening brace, then up to the comma after it), so that cutting it out
// leaves valid JSON. Nothing when there is none or the text does not read.
std::optional<std::pair<std::size_t, std::size_t>> ManagedFieldsSpan(std::string_view document) {
  Reader r(document);
  if (r.Peek() != Reader::Token::kObject || !r.BeginObject()) return std::nullopt;
  std::string_view key;
  while (r.NextKey(key)) {
    if (key != "metadata") {
      if (!r.SkipTrusted()) return std::nullopt;
      continue;
    }
    if (r.Peek() != Reader::Token::kObject || !r.BeginObject()) return std::nullopt;
    bool first = true;
    std::size_t before = r.Offset();
    while (r.NextKey(key)) {
      if (r.Peek() == Reader::Token::kEnd || !r.SkipTrusted()) return std::nullopt;
      if (key == "managedFields") {
        std::size_t after = r.Offset();
        if (first) {
          std::size_t next = after;
          while (next < document.size() && (document[next] == ' ' || document[next] == '\n' ||
                                            document[next] == '\r' || document[next] == '\t')) {
            ++next;
          }
          if (next < document.size() && document[next] == ',') after = next + 1;
        }
        return std::pair{before, after};
      }
      first = false;
      before = r.Offset();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string WithoutManagedFields(std::string_view document) {
  const auto span = document.find("\"managedFields\"") == std::string_view::npos
                        ? std::nullopt
                        : ManagedFieldsSpan(document);
  if (!span) return std::string(document);
  std::string out;
  out.reserve(document.size() - (span->second - span->first));
  out.append(document.substr(0, span->first));
  out.append(document.substr(span->second));
  return out;
}

const Parts::Node* Parts::Node::Find(std::string_view name) const noexcept {
  for (const Node& child : children) {
    if (child.key == name) return &child;
  }
  return nullptr;
}

Parts::Parts(const std::vector<std::vector<std::string>>& paths) {
  const auto add = [this](const std::vector<std::string>& path) {
    if (path.empty()) return;
    Node* node = &root_;
    for (const std::string& key : path) {
      if (node->whole) return;
      auto it = std::find_if(node->children.begin(), node->children.end(),
                             [&](const Node& child) { return child.key == key; });
      if (it == node->children.end()) {
        node->children.push_back(Node{key, false, {}});
        it = std::prev(node->children.end());
      }
      node = &*it;
    }
    node->whole = true;
    node->children.clear();
  };
  static const std::vector<std::vector<std::string>> kAlways = {
      {"apiVersion"},       {"kind"},
      {"metadata", "name"}, {"metadata", "namespace"},
      {"metadata", "uid"},  {"metadata", "resourceVersion"}};
  for (const std::vector<std::string>& path : kAlways) add(path);
  for (const std::vector<std::string>& path : paths) add(path);
}

std::string Parts::Select(std::string_view document, const LargeValues* large) const {
  std::string out;
  out.reserve(document.size() / 4);
  Reader r(document);
  std::size_t cursor = 0;
  if (r.Peek() != Reader::Token::kObject || !SelectObject(r, root_, large, cursor, out)) {
    return std::string(document);
  }
  return out;
}

}  // namespace tessaly::kube::detail
