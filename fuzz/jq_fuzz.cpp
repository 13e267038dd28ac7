// The jq evaluator over any query and document: the input's first line is the query (or a member
// name), the rest the document. A query answers the same twice; JSONPop gives what the query
// selects and leaves what del(query) leaves, and leaves the document alone when it fails; a member
// name written with JqEscapeField selects that member.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "utils/jq.h"

namespace tessaly::fuzz {
namespace {

// Evaluation is allowed time in the size of the document times that of the query.
constexpr std::size_t kMaxInput = 4096;

bool Same(const Result<std::string>& a, const Result<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().Message() == b.error().Message();
}

void CheckQuery(std::string_view query, std::string_view document) {
  const Result<std::string> run = utils::JSONJqRun(document, query);
  if (!Same(run, utils::JSONJqRun(document, query))) Broken("a query answered differently twice");
  std::string popped_from(document);
  const Result<std::string> popped = utils::JSONPop(popped_from, query);
  if (!popped) {
    if (popped_from != document) Broken("a failed pop changed the document");
    return;
  }
  if (!run) Broken("a query pops what it cannot select", run.error());
  if (popped_from == document && *popped == "" && document != "") return;  // kept: undecodable
  if (*popped != *run) Broken("a pop gave other than the query selects");
  const Result<std::string> deleted = utils::JSONJqRun(document, "del(" + std::string(query) + ")");
  if (!deleted) Broken("a path pops but does not delete", deleted.error());
  if (*deleted != popped_from) Broken("a pop left other than del() leaves");
}

void CheckEscapedField(std::string_view name) {
  nlohmann::json object = nlohmann::json::object();
  object[std::string(name)] = 7;
  const Result<nlohmann::json> got = utils::JqRun(object, "." + utils::JqEscapeField(name));
  if (!got) Broken("an escaped member name does not parse", got.error());
  if (*got != 7) Broken("an escaped member name selects another member");
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > tessaly::fuzz::kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  tessaly::fuzz::CheckQuery(first, rest);
  tessaly::fuzz::CheckEscapedField(first);
  return 0;
}
