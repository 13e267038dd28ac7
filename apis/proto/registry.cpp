/*
 * Stores message and file descriptions in two lists and finds them by name through two indexes
 * beside them. Register derives the names from a compiled file and passes them to the single-name
 * methods, each of which checks for a duplicate before it changes anything. DescriptorOf goes the
 * other way, from a message name to its file's name and from there to the descriptor bytes. Those
 * bytes are viewed, not copied, so they must outlive the registry.
 */
#include "apis/proto/registry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tessaly::proto {

std::string MapEntryName(std::string_view message, std::string_view field) {
  std::string name(message);
  name += '.';
  // Starts true so that the first letter becomes a capital: "pod_labels" gives "PodLabels". A run
  // of underscores counts as one, and a digit after one uses up the flag unchanged, so "a_1b"
  // gives "A1b".
  bool upper = true;
  for (char c : field) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  name += "Entry";
  return name;
}

// The maps hold positions, not pointers, because a growing vector moves its elements. std::less<>
// allows lookup by string_view without building a string.
struct Registry::State {
  std::vector<MessageInfo> messages;
  std::vector<FileInfo> files;
  std::map<std::string, std::size_t, std::less<>> message_index;
  std::map<std::string, std::size_t, std::less<>> file_index;
};

Registry::Registry() : state_(std::make_unique<State>()) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
Registry::~Registry() = default;

namespace {

Error Duplicate(std::string_view what, std::string_view name) {
  return Errorf("proto: duplicate %s registration: %s", what, name);
}

}  // namespace

Error Registry::RegisterMessage(std::string_view full_name, std::string_view file, int index) {
  if (state_->message_index.contains(full_name)) return Duplicate("message", full_name);
  // The position is the size before the append, so this line must come before push_back.
  state_->message_index.emplace(std::string(full_name), state_->messages.size());
  state_->messages.push_back(
      MessageInfo{.name = std::string(full_name), .file = std::string(file), .index = index});
  return {};
}

Error Registry::RegisterMapEntry(std::string_view full_name, std::string_view file,
                                 std::string_view key_type, std::string_view value_type) {
  // Map entries share the index with ordinary messages, so the two cannot have the same name.
  if (state_->message_index.contains(full_name)) return Duplicate("message", full_name);
  state_->message_index.emplace(std::string(full_name), state_->messages.size());
  state_->messages.push_back(MessageInfo{.name = std::string(full_name),
                                         .file = std::string(file),
                                         .index = -1,
                                         .map_entry = true,
                                         .key_type = std::string(key_type),
                                         .value_type = std::string(value_type)});
  return {};
}

Error Registry::RegisterFile(std::string_view name, std::span<const unsigned char> descriptor) {
  if (state_->file_index.contains(name)) return Duplicate("file", name);
  state_->file_index.emplace(std::string(name), state_->files.size());
  state_->files.push_back(FileInfo{.name = std::string(name), .descriptor = descriptor});
  return {};
}

Error Registry::Register(const FileData& file) {
  const std::string prefix = std::string(file.package) + ".";
  for (std::size_t i = 0; i < file.messages.size(); ++i) {
    const std::string_view message = file.messages[i];
    if (Error err =
            RegisterMessage(prefix + std::string(message), file.name, static_cast<int>(i))) {
      return err;
    }
    std::vector<std::pair<std::string, std::string_view>> entries;
    for (const MapFieldData& map : file.map_fields) {
      if (map.message == message)
        entries.emplace_back(MapEntryName(map.message, map.field), map.value_type);
    }
    // The pairs sort by entry name first, whatever the order of the fields in the file.
    std::sort(entries.begin(), entries.end());
    for (const auto& [entry, value_type] : entries) {
      if (Error err = RegisterMapEntry(prefix + entry, file.name, "string", value_type)) return err;
    }
  }
  // The file comes last, so a failure above leaves it out and the messages already added have no
  // descriptor through this call.
  return RegisterFile(file.name, file.descriptor);
}

// The pointer leads into the vector, so a later registration can invalidate it; the same holds for
// FindFile.
const MessageInfo* Registry::FindMessage(std::string_view full_name) const {
  auto it = state_->message_index.find(full_name);
  return it == state_->message_index.end() ? nullptr : &state_->messages[it->second];
}

const FileInfo* Registry::FindFile(std::string_view name) const {
  auto it = state_->file_index.find(name);
  return it == state_->file_index.end() ? nullptr : &state_->files[it->second];
}

const std::vector<MessageInfo>& Registry::Messages() const { return state_->messages; }
const std::vector<FileInfo>& Registry::Files() const { return state_->files; }

Result<DescriptorRef> Registry::DescriptorOf(std::string_view full_name) const {
  const MessageInfo* message = FindMessage(full_name);
  // A map entry has index -1 and no place among the top-level messages, so it is answered like an
  // unknown name.
  if (message == nullptr || message->map_entry) {
    return Fail(Errorf("proto: no message registered as %s", full_name));
  }
  const FileInfo* file = FindFile(message->file);
  if (file == nullptr) {
    return Fail(Errorf("proto: file %s of message %s is not registered", message->file, full_name));
  }
  return DescriptorRef{.file_descriptor = file->descriptor, .index = {message->index}};
}

Registry& GlobalRegistry() {
  // Created on the first call and not deleted, so it stays usable while other static objects are
  // destroyed. The registry takes no lock, so registration must not overlap with other use.
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace tessaly::proto
