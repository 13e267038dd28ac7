#include "utils/conv/hostport.h"

namespace tessaly::conv {

namespace {

Error addrError(std::string_view address, std::string_view why) {
  return Errorf("address %s: %s", address, why);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(addrError(address, "missing port in address"));
  std::string_view host;
  // Where a '[' or a ']' may no longer be.
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(addrError(address, "missing ']' in address"));
    if (end + 1 != colon) {
      // Either the ']' is not followed by a colon, or that colon is not the last one.
      if (end + 1 < address.size() && address[end + 1] == ':') {
        return Fail(addrError(address, "too many colons in address"));
      }
      return Fail(addrError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrError(address, "too many colons in address"));
    }
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return Fail(addrError(address, "unexpected '[' in address"));
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return Fail(addrError(address, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace tessaly::conv
