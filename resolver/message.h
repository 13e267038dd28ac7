// DNS messages (RFC 1035): building queries, packing and unpacking messages.
//
// Names are held in their presentation form: labels joined by ".", fully qualified with a trailing
// "." ("." alone is the root). Inside a label "\." is a dot that belongs to the label, "\DDD" a
// byte given by three decimal digits and "\X" the character X itself; on output the characters . (
// ) ; @ " ' \ and blank are escaped with a backslash and bytes outside the printable ASCII range as
// "\DDD". Reading follows compression pointers; writing never compresses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::resolver {

using RecordType = std::uint16_t;
inline constexpr RecordType kTypeA = 1;
inline constexpr RecordType kTypeNS = 2;
inline constexpr RecordType kTypeCNAME = 5;
inline constexpr RecordType kTypeSOA = 6;
inline constexpr RecordType kTypePTR = 12;
inline constexpr RecordType kTypeMX = 15;
inline constexpr RecordType kTypeTXT = 16;
inline constexpr RecordType kTypeAAAA = 28;
inline constexpr RecordType kTypeSRV = 33;

inline constexpr std::uint16_t kClassIN = 1;

// The longest label and the longest name in wire form (length bytes and the root byte included).
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;

// Every failure to read a message wraps this error, so callers can tell a bad answer from a
// network failure.
inline const Error ErrBadMessage = Error::New("dns: malformed message");
// A name that cannot be written: an empty label, a label or name too long, a bad escape.
inline const Error ErrBadName = Error::New("dns: bad domain name");

// "A", "AAAA", ... for the types above; "TYPE<n>" for any other.
std::string TypeName(RecordType type);

struct Header {
  std::uint16_t id = 0;
  bool response = false;             // QR
  std::uint8_t opcode = 0;           // 4 bits
  bool authoritative = false;        // AA
  bool truncated = false;            // TC
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool zero = false;                 // Z
  bool authenticated_data = false;   // AD
  bool checking_disabled = false;    // CD
  std::uint8_t rcode = 0;            // 4 bits
};

struct Question {
  std::string name;
  RecordType type = 0;
  std::uint16_t qclass = kClassIN;
};

struct Record {
  std::string name;
  RecordType type = 0;
  std::uint16_t rclass = kClassIN;
  std::uint32_t ttl = 0;
  // The record data in wire form. Names inside the data of CNAME, NS and PTR records are stored
  // uncompressed; the data of every other type is kept as received.
  std::vector<std::uint8_t> rdata;
  // The data in presentation form: the address of A and AAAA records, the name of CNAME, NS and
  // PTR records, and the generic form "\# <length> <hex>" for every other type.
  std::string data;

  // One zone-file line: name, TTL, class, type and data separated by tabs.
  std::string String() const;
};

struct Message {
  Header header;
  std::vector<Question> question;
  std::vector<Record> answer;
  std::vector<Record> authority;
  std::vector<Record> additional;
};

// A query for one name (presentation form, fully qualified) of the given type and class IN, with a
// fresh random id from the system's random source and recursion desired. The name is checked when
// the message is packed.
Result<Message> NewQuery(std::string name, RecordType type);

// The records of `answer` that answer `question`: those owned by its name or by a name that a
// CNAME record among them leads to from it (names compared without regard to ASCII case), in their
// order. Records of any other name are dropped.
std::vector<Record> AnswersTo(const Question& question, std::vector<Record> answer);

// The wire form of a message.
Result<std::vector<std::uint8_t>> Pack(const Message& msg);

// Reads a message; anything cut short, pointing outside itself, looping or over a limit is an error
// wrapping ErrBadMessage. Bytes after the last record are ignored.
Result<Message> Unpack(std::span<const std::uint8_t> wire);

// The wire form of one fully qualified name in presentation form.
Result<std::vector<std::uint8_t>> NameToWire(std::string_view name);

// Reads the name at `offset` of `msg`, following compression pointers, and moves `offset` past it.
Result<std::string> ReadName(std::span<const std::uint8_t> msg, std::size_t& offset);

}  // namespace tessaly::resolver
