// Byte values of records: `RawJson` (a JSON value kept as the exact text read) and `Bytes` (binary
// data, base64 text in JSON).
//
// Both tell three states apart: absent (never set; the "nil" of the wire forms), present and empty
// (a protobuf field of length 0), and present with content. A JSON null read into a RawJson is held
// as the four characters `null`, which is a present value. Copies are deep: every record owns its
// bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tessaly::record {

class Buffer {
 public:
  Buffer() = default;  // absent
  explicit Buffer(std::string_view bytes) : bytes_(bytes), present_(true) {}
  explicit Buffer(std::string&& bytes) : bytes_(std::move(bytes)), present_(true) {}

  bool present() const noexcept { return present_; }
  bool absent() const noexcept { return !present_; }
  // True when there are no bytes, absent or present.
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::string_view view() const noexcept { return bytes_; }
  const std::string& bytes() const noexcept { return bytes_; }

  // Makes the value present with these bytes.
  void Assign(std::string_view bytes) {
    bytes_.assign(bytes.data(), bytes.size());
    present_ = true;
  }
  // Present bytes to fill in place (keeps the storage of an earlier value).
  std::string& Mutable() noexcept {
    present_ = true;
    return bytes_;
  }
  // Back to absent.
  void Reset() noexcept {
    bytes_.clear();
    present_ = false;
  }

  friend bool operator==(const Buffer& a, const Buffer& b) noexcept {
    return a.present_ == b.present_ && a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
  bool present_ = false;
};

// A raw JSON value: written out as the JSON value it holds (after validation), never as a string.
class RawJson : public Buffer {
 public:
  using Buffer::Buffer;
  static RawJson Null() { return RawJson(std::string_view("null")); }
  bool IsNull() const noexcept { return present() && view() == "null"; }
  friend bool operator==(const RawJson& a, const RawJson& b) noexcept {
    return static_cast<const Buffer&>(a) == static_cast<const Buffer&>(b);
  }
};

// Binary data: standard base64 with padding in JSON, a bytes field in protobuf.
class Bytes : public Buffer {
 public:
  using Buffer::Buffer;
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return static_cast<const Buffer&>(a) == static_cast<const Buffer&>(b);
  }
};

}  // namespace tessaly::record
