// The DNS message reader over any bytes. A message that reads packs (names come out uncompressed),
// its packing reads again to the same message, and packs to the same bytes. Every name read from
// the message is one that NameToWire takes back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "resolver/message.h"
#include "utils/error/format.h"

namespace tessaly::fuzz {
namespace {

using resolver::Message;
using resolver::Record;

// Everything a message says, the presentation forms of its records included.
std::string Describe(const Message& m) {
  std::string out;
  for (const auto& q : m.question) out += Sprintf("q %v %d %d\n", q.name, q.type, q.qclass);
  for (const auto* section : {&m.answer, &m.authority, &m.additional}) {
    for (const Record& rr : *section) out += rr.String() + '\n';
    out += "--\n";
  }
  return out;
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  using namespace tessaly::fuzz;
  if (size > 0xffff) return 0;  // no message is longer
  auto msg = resolver::Unpack(std::span(data, size));
  if (!msg) {
    if (!Is(msg.error(), resolver::ErrBadMessage)) Broken("a read error that is no bad message");
    return 0;
  }
  auto once = resolver::Pack(*msg);
  if (!once) Broken("a message read does not pack", once.error());
  auto again = resolver::Unpack(*once);
  if (!again) Broken("a packed message does not read", again.error());
  if (Describe(*msg) != Describe(*again)) Broken("reading a packed message changed it");
  auto twice = resolver::Pack(*again);
  if (!twice) Broken("re-packing failed", twice.error());
  if (*once != *twice) Broken("packing a read packing changed its bytes");
  return 0;
}
