/*
 * Reads and skips protobuf fields and keeps each file's error values in one process-wide table
 * guarded by a mutex. ReadLength and Skip build on ReadVarint, which hands all but one-byte values
 * to ReadVarintSlow; SkipField runs Skip on the rest of the input and then checks the result
 * against it. An Error that tests true means failure. AdoptErrors must come before the first
 * ErrorsOf call for a file, since whichever runs first fixes that file's values.
 */
#include "apis/proto/wire.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessaly::proto {

namespace {

constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The transparent std::less<> lets find() take a string_view without building a std::string; `mu`
// guards `files`.
struct ErrorTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<FileErrors>, std::less<>> files;
};

// Created on first use, which also serves calls made while other units initialize, and never
// destroyed, so references from ErrorsOf stay valid during static destruction.
ErrorTable& Errors() {
  static auto* table = new ErrorTable();
  return *table;
}

}  // namespace

const FileErrors& ErrorsOf(std::string_view file) {
  ErrorTable& table = Errors();
  std::lock_guard lock(table.mu);
  auto it = table.files.find(file);
  if (it == table.files.end()) {
    auto errors = std::make_unique<FileErrors>(FileErrors{
        .negative_length = Error::New("proto: negative length found during unmarshaling"),
        .integer_overflow = Error::New("proto: integer overflow"),
        .unexpected_group_end = Error::New("proto: unexpected end of group"),
    });
    it = table.files.emplace(std::string(file), std::move(errors)).first;
  }
  return *it->second;
}

Error AdoptErrors(std::string_view file, const FileErrors& values) {
  ErrorTable& table = Errors();
  std::lock_guard lock(table.mu);
  auto it = table.files.find(file);
  if (it != table.files.end()) {
    const FileErrors& have = *it->second;
    // Compares error objects, not texts: two files' values have equal texts and still differ.
    if (have.negative_length == values.negative_length &&
        have.integer_overflow == values.integer_overflow &&
        have.unexpected_group_end == values.unexpected_group_end) {
      return {};
    }
    return Errorf("proto: the error values of %s exist already", file);
  }
  table.files.emplace(std::string(file), std::make_unique<FileErrors>(values));
  return {};
}

Error ReadVarintSlow(std::string_view in, std::size_t& pos, std::uint64_t& v,
                     std::string_view file) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts 0 to 63 allow ten bytes. An eleventh round, at shift 70, fails here before the
    // end-of-input check, so ten bytes with the high bit set are an overflow even when the input
    // ends there.
    if (shift >= 64) return ErrorsOf(file).integer_overflow;
    if (pos >= in.size()) return ErrUnexpectedEOF;
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  v = value;
  return {};
}

Error ReadLength(std::string_view in, std::size_t& pos, std::size_t& end, std::string_view file) {
  std::uint64_t length = 0;
  if (Error err = ReadVarint(in, pos, length, file)) return err;
  if (length > kMaxSigned) return ErrorsOf(file).negative_length;
  // pos is at most the input size and length below 2^63: the sum cannot wrap.
  const std::uint64_t post = static_cast<std::uint64_t>(pos) + length;
  if (post > kMaxSigned) return ErrorsOf(file).negative_length;
  if (post > in.size()) return ErrUnexpectedEOF;
  end = static_cast<std::size_t>(post);
  return {};
}

Error Skip(std::string_view in, std::size_t& length, std::string_view file) {
  // p counts in unsigned arithmetic; a count of 2^63 or more is a position the signed reading of
  // the wire format takes as negative, and fails as a negative length.
  std::uint64_t p = 0;
  int depth = 0;
  while (p < in.size()) {
    std::size_t at = static_cast<std::size_t>(p);
    std::uint64_t key = 0;
    if (Error err = ReadVarint(in, at, key, file)) return err;
    p = at;
    const int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case kWireVarint: {
        std::uint64_t ignored = 0;
        if (Error err = ReadVarint(in, at, ignored, file)) return err;
        p = at;
        break;
      }
      case kWireFixed64:
        p += 8;
        break;
      case kWireBytes: {
        std::uint64_t n = 0;
        if (Error err = ReadVarint(in, at, n, file)) return err;
        if (n > kMaxSigned) return ErrorsOf(file).negative_length;
        // `at` is at most the input size and n is below 2^63, so the sum can't wrap; a sum of 2^63
        // or more is caught after the switch.
        p = at + n;
        break;
      }
      case kWireStartGroup:
        ++depth;
        break;
      case kWireEndGroup:
        if (depth == 0) return ErrorsOf(file).unexpected_group_end;
        --depth;
        break;
      case kWireFixed32:
        p += 4;
        break;
      default:
        return Errorf("proto: illegal wireType %d", wire_type);
    }
    if (p > kMaxSigned) return ErrorsOf(file).negative_length;
    // Depth 0 after a field means it is complete. For 0b 13 08 01 14 0c the depth goes 1, 2, 2, 1,
    // 0 and the length is 6. Inside a group, a field that overruns the input ends the loop instead
    // and gives ErrUnexpectedEOF.
    if (depth == 0) {
      length = static_cast<std::size_t>(p);
      return {};
    }
  }
  return ErrUnexpectedEOF;
}

Error SkipField(std::string_view in, std::size_t& pos, std::string_view file) {
  std::size_t length = 0;
  // substr throws if pos is beyond the input, so pos must be at most in.size(). pos changes only
  // on success.
  if (Error err = Skip(in.substr(pos), length, file)) return err;
  // length < 2^63 and pos <= in.size(): the sum cannot wrap.
  const std::uint64_t post = static_cast<std::uint64_t>(pos) + length;
  if (post > kMaxSigned) return ErrorsOf(file).negative_length;
  if (post > in.size()) return ErrUnexpectedEOF;
  pos = static_cast<std::size_t>(post);
  return {};
}

Error EndGroupError(std::string_view record) {
  return Errorf("proto: %s: wiretype end group for non-group", record);
}

Error IllegalTagError(std::string_view record, std::int32_t number, int wire_type) {
  return Errorf("proto: %s: illegal tag %d (wire type %d)", record, number, wire_type);
}

Error WrongWireTypeError(std::string_view field, int wire_type) {
  return Errorf("proto: wrong wireType = %d for field %s", wire_type, field);
}

Error DepthError(std::string_view record) {
  return Errorf("proto: %s: records nested deeper than %d levels", record, kMaxDepth);
}

Error NoProtobufFormError(std::string_view record, std::string_view field) {
  // The text names the field first, the reverse of the parameter order.
  return Errorf("proto: field %s of %s has no protobuf form: it is exchanged as JSON only", field,
                record);
}

}  // namespace tessaly::proto
