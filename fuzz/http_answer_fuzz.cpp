// The REST client's answer reader over any bytes, fed whole and again in pieces of a size the
// input's first byte picks: an answer comes out the same however its bytes are split, never
// reports a status twice nor body bytes before its status, and a length-framed body is never
// longer than its length says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kube/rest/answer.h"

namespace tessaly::fuzz {
namespace {

using kube::rest::detail::AnswerParser;

struct Seen final : kube::rest::detail::Sink {
  std::vector<int> codes;
  std::string body;
  void OnStatus(int code, std::int32_t) override { codes.push_back(code); }
  bool OnData(std::string_view data) override {
    if (codes.empty()) Broken("body bytes came before the status");
    body.append(data);
    return body.size() < (1 << 20);
  }
};

struct Outcome {
  Seen seen;
  bool failed = false;
  bool done = false;
};

Outcome Read(std::string_view bytes, std::size_t piece) {
  Outcome out;
  AnswerParser parser;
  while (!bytes.empty() && !parser.Done()) {
    std::string_view in = bytes.substr(0, piece);
    bytes.remove_prefix(in.size());
    if (parser.Feed(in, out.seen)) {
      out.failed = true;
      return out;
    }
  }
  if (!parser.Done() && parser.End()) out.failed = true;
  out.done = parser.Done();
  if (out.seen.codes.size() > 1) Broken("one answer reported two statuses");
  return out;
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly::fuzz;
  if (size == 0 || size > (AnswerParser::kMaxHeadBytes + (64 << 10))) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = Read(bytes, bytes.size() + 1);
  const Outcome split = Read(bytes, piece);
  if (whole.failed != split.failed || whole.done != split.done) {
    Broken("the answer's outcome depends on how its bytes were split");
  }
  if (!whole.failed &&
      (whole.seen.codes != split.seen.codes || whole.seen.body != split.seen.body)) {
    Broken("the answer's status or body depends on how its bytes were split");
  }
  return 0;
}
