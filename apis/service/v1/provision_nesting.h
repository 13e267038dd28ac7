// The depth bound of dependency entries while they are decoded (JSON and protobuf): a Provision's,
// and the dependency records of a Settings object.
//
// The entries nest through MetaDependencyProvision::dependencies and come from users (the records
// of Settings through DependencySettings::dependencies); each decoder
// holds a DependencyLevel while it reads one nested entry, so the count of live levels on the
// thread is the depth of the entry being read below the spec's own entries.
//
// Include in the .cpp of such a record only (it brings the engines' templates): the record's
// readers of its nested values are specialised there to call ReadNestedJson and ReadNestedWire.
#pragma once

#include <string>
#include <string_view>

#include "apis/service/v1/provision.h"
#include "apis/service/v1/runtime_record_impl.h"

namespace tessaly::service::v1 {

class DependencyLevel {
 public:
  // `unguarded`: the levels above the first one that holds a DependencyLevel (1 for a Provision,
  // whose spec's own entries are of another type; 0 for Settings, whose spec's own entries are
  // records of the nesting type).
  explicit DependencyLevel(int unguarded = 1) noexcept : unguarded_(unguarded) { ++depth_; }
  ~DependencyLevel() { --depth_; }
  DependencyLevel(const DependencyLevel&) = delete;
  DependencyLevel& operator=(const DependencyLevel&) = delete;

  // True when the entry being read lies deeper than kMaxDependencyNesting (the spec's own entries
  // are level 1, their nested entries level 2, ...).
  bool TooDeep() const noexcept { return depth_ + unguarded_ > kMaxDependencyNesting; }
  // "dependencies nested deeper than 64 levels"
  static std::string Message();

 private:
  static thread_local int depth_;
  int unguarded_;
};

// Reads one nested value (JSON null: none) a level deeper, refused when that is too deep.
template <class R>
bool ReadNestedJson(record::json::Reader& r, record::Opt<R>& v, int unguarded) {
  if (r.Peek() == record::json::Reader::Token::kNull) {
    v.reset();
    return r.ReadNull();
  }
  const DependencyLevel level(unguarded);
  if (level.TooDeep()) return r.FieldError(DependencyLevel::Message());
  return record::json::ReadRecord(r, v.Ensure());
}

template <class R>
Error ReadNestedWire(std::string_view payload, record::Opt<R>& v, const proto::impl::Ctx& ctx,
                     int depth, int unguarded) {
  const DependencyLevel level(unguarded);
  if (level.TooDeep()) return Errorf("proto: %s: %s", ctx.record, DependencyLevel::Message());
  return proto::impl::ReadPayload(payload, v.Ensure(), ctx, depth);
}

}  // namespace tessaly::service::v1
