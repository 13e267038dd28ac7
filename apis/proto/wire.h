// The protobuf wire format under the record engine (proto.h): varints, keys, length prefixes, the
// skip function for unknown fields, the backwards writer, and the error values.
//
// Every .proto file has its own three error values (`ErrorsOf`), distinct objects with equal texts,
// so a caller can tell which file's decoder failed; "unexpected EOF" is one value for all files.
// Positions are offsets into the input of the record being decoded, and every bound is checked in
// unsigned arithmetic before anything is read, so hostile lengths never overflow or read outside.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::proto {

// The end of the input inside a varint, a payload or a group, or a field running past its holder.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

// The three decoding error values of one .proto file.
struct FileErrors {
  Error negative_length;       // "proto: negative length found during unmarshaling"
  Error integer_overflow;      // "proto: integer overflow"
  Error unexpected_group_end;  // "proto: unexpected end of group"
};

// The error values of `file` (a .proto file name, as a table's kFile gives it). Created on the
// first call for a file and never changed; the reference stays valid for the life of the process.
const FileErrors& ErrorsOf(std::string_view file);
// Makes `values` the error values of `file`, for a package that creates its files' values itself;
// call before anything decodes a record of that file. Fails, changing nothing, when the file has
// other values already.
Error AdoptErrors(std::string_view file, const FileErrors& values);

// Records nested deeper than this fail to decode (a recursive record has no bound of its own).
inline constexpr int kMaxDepth = 1000;

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireStartGroup = 3;
inline constexpr int kWireEndGroup = 4;
inline constexpr int kWireFixed32 = 5;

// Bytes the varint of v takes: 1 for 0 to 127, 10 from 2^63 on.
constexpr std::size_t VarintSize(std::uint64_t v) noexcept {
  return (static_cast<std::size_t>(std::bit_width(v | 1U)) + 6) / 7;
}

// Size of a length-delimited field with a payload of n bytes (key of a field number below 16).
constexpr std::size_t DelimitedSize(std::size_t n) noexcept { return 1 + VarintSize(n) + n; }

// Reads a varint at in[pos]; pos moves past it. Fails with the file's integer overflow when the
// shift reaches 64 (ten bytes with the high bit set), with ErrUnexpectedEOF at the end of input.
Error ReadVarintSlow(std::string_view in, std::size_t& pos, std::uint64_t& v,
                     std::string_view file);
inline Error ReadVarint(std::string_view in, std::size_t& pos, std::uint64_t& v,
                        std::string_view file) {
  if (pos < in.size() && static_cast<std::uint8_t>(in[pos]) < 0x80) {  // one byte: keys, lengths
    v = static_cast<std::uint8_t>(in[pos++]);
    return {};
  }
  return ReadVarintSlow(in, pos, v, file);
}

// Reads a length prefix at in[pos]; pos moves past it and `end` is the payload's end offset.
// A length or an end of 2^63 or more fails with the file's negative length, an end beyond the
// input with ErrUnexpectedEOF.
Error ReadLength(std::string_view in, std::size_t& pos, std::size_t& end, std::string_view file);

// The skip function of a file: the length of the field that starts (with its key) at in[0],
// a group with everything up to its matching end included. The caller checks that the field ends
// within what holds it (SkipField does).
Error Skip(std::string_view in, std::size_t& length, std::string_view file);

// Skips the unknown field whose key starts at in[pos] and moves pos past it.
Error SkipField(std::string_view in, std::size_t& pos, std::string_view file);

// Error texts of the record decoders.
Error EndGroupError(std::string_view record);  // wire type 4 at a key
Error IllegalTagError(std::string_view record, std::int32_t number, int wire_type);
Error WrongWireTypeError(std::string_view field, int wire_type);
Error DepthError(std::string_view record);
// A field whose value is held as JSON only (large Kubernetes core types) met while encoding or
// decoding.
Error NoProtobufFormError(std::string_view record, std::string_view field);

// Writes an encoding backwards, from the end of a caller's buffer towards its start. Every write
// checks the room left; a buffer that is too small stops the writer (ok() turns false) and nothing
// is written in front of its start.
class Writer {
 public:
  Writer(char* begin, char* end) noexcept : begin_(begin), pos_(end), end_(end) {}

  bool PutVarint(std::uint64_t v) noexcept {
    const std::size_t n = VarintSize(v);
    if (!Room(n)) return false;
    pos_ -= n;
    char* p = pos_;
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *p = static_cast<char>(v);
    return true;
  }
  bool PutKey(int number, int wire_type) noexcept {
    return PutVarint((static_cast<std::uint64_t>(number) << 3) |
                     static_cast<std::uint64_t>(wire_type));
  }
  bool PutBytes(std::string_view bytes) noexcept {
    if (!Room(bytes.size())) return false;
    pos_ -= bytes.size();
    if (!bytes.empty()) std::char_traits<char>::copy(pos_, bytes.data(), bytes.size());
    return true;
  }
  // A length-delimited field holding `bytes`.
  bool PutDelimited(int number, std::string_view bytes) noexcept {
    return PutBytes(bytes) && PutVarint(bytes.size()) && PutKey(number, kWireBytes);
  }

  // Bytes written so far (from the current position to the end).
  std::size_t Written() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  std::size_t Capacity() const noexcept { return static_cast<std::size_t>(end_ - begin_); }

  bool ok() const noexcept { return !overflow_ && !error_; }
  bool overflow() const noexcept { return overflow_; }
  // Stops the writer with an error of a nested encoder; returns false.
  bool Fail(Error err) {
    if (!error_) error_ = std::move(err);
    return false;
  }
  const Error& error() const noexcept { return error_; }

 private:
  bool Room(std::size_t n) noexcept {
    if (overflow_ || static_cast<std::size_t>(pos_ - begin_) < n) {
      overflow_ = true;
      return false;
    }
    return true;
  }

  char* begin_;
  char* pos_;
  char* end_;
  bool overflow_ = false;
  Error error_;
};

}  // namespace tessaly::proto
