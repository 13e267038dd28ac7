// The bound of the status reasons the reconcilers write.
#pragma once

#include <cstddef>
#include <string>

namespace tessaly::reconciler {

// The most a status reason holds. A longer text (a pattern or a document quoted by an error, the
// problems of many pods) is cut at a character boundary and ends with a note of its full size,
// within the bound. Every status reason the reconcilers write goes through BoundReason.
inline constexpr std::size_t kMaxReasonBytes = 4096;
std::string BoundReason(std::string text);

}  // namespace tessaly::reconciler
