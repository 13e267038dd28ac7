// The registry of protobuf message names and file descriptors.
//
// Each .proto file of an API package registers, once at start, every message under the package
// name, a point and the message name, in the order of the file; each map field's entry type right
// after the message that holds it (entries of one message in ascending name order), named after
// the message, a point, the field name in camel case with a capital initial and "Entry"; then the
// file itself under its name with its gzip-compressed FileDescriptorProto. A name registered twice
// is an error and changes nothing.
//
// What a file registers comes from its compiled descriptor (`FileData`, generated at build time
// from the .proto file), so the registry cannot drift from the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::proto {

// A map field of a message, as its file declares it.
struct MapFieldData {
  std::string_view message;     // the message's name within the package ("ExtensionEntry")
  std::string_view field;       // the field's name ("values")
  std::string_view value_type;  // "string", "bytes", or a message's full name without leading "."
};

// A compiled .proto file.
struct FileData {
  std::string_view name;                       // as registered: "protos/service/v1/common.proto"
  std::string_view package;                    // "vorn.qel.service.v1"
  std::span<const std::string_view> messages;  // top-level messages in index order
  std::span<const MapFieldData> map_fields;    // in the order of the file
  std::span<const unsigned char> descriptor;   // gzip-compressed FileDescriptorProto
};

struct MessageInfo {
  std::string name;  // full name: "vorn.qel.service.v1.ExtensionEntry.ValuesEntry"
  std::string file;  // the .proto file that declares it
  int index = -1;    // position among the file's top-level messages; -1 for a map entry
  bool map_entry = false;
  // Map entries only: the key and value types ("string", "bytes" or a message's full name).
  std::string key_type;
  std::string value_type;
};

struct FileInfo {
  std::string name;
  std::span<const unsigned char> descriptor;
};

// What a message's `Descriptor` operation answers: its file's compressed descriptor and its index
// path (one number: the position among the file's top-level messages).
struct DescriptorRef {
  std::span<const unsigned char> file_descriptor;
  std::vector<int> index;
};

// The entry type name of a map field: "values" of "ExtensionEntry" gives
// "ExtensionEntry.ValuesEntry" (underscores dropped, the letter after one capitalised).
std::string MapEntryName(std::string_view message, std::string_view field);

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  Error RegisterMessage(std::string_view full_name, std::string_view file, int index);
  Error RegisterMapEntry(std::string_view full_name, std::string_view file,
                         std::string_view key_type, std::string_view value_type);
  Error RegisterFile(std::string_view name, std::span<const unsigned char> descriptor);

  // Registers a compiled file: its messages, their map entries and then the file. Stops at the
  // first name already known, keeping what was registered before it.
  Error Register(const FileData& file);

  const MessageInfo* FindMessage(std::string_view full_name) const;
  const FileInfo* FindFile(std::string_view name) const;
  // Everything registered, in registration order.
  const std::vector<MessageInfo>& Messages() const;
  const std::vector<FileInfo>& Files() const;

  // The descriptor of a top-level message; an error when the message or its file is unknown.
  Result<DescriptorRef> DescriptorOf(std::string_view full_name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's registry, filled during initialisation and only read afterwards.
Registry& GlobalRegistry();

}  // namespace tessaly::proto
