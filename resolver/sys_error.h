// The text of a system error number, in the lower-case style of the messages around it.
#pragma once

#include <string>

namespace tessaly::resolver {

std::string ErrnoText(int err);

}  // namespace tessaly::resolver
