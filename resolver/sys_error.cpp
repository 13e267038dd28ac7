#include "resolver/sys_error.h"

#include <cstring>

namespace tessaly::resolver {

std::string ErrnoText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tessaly::resolver
