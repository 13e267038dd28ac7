// Build tool: turns a compiled descriptor set (protoc --include_imports --descriptor_set_out) into
// a C++ source that holds, for every .proto file in it, the file's name, package, top-level
// messages, map fields and its FileDescriptorProto compressed with gzip (highest level, no file
// name, time 0).
//
//   embed_descriptors <descriptor set> <output .cpp>
//
// The descriptor records are read with the project's own protobuf engine.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/proto/proto.h"
#include "apis/proto/proto_impl.h"
#include "apis/record/opt.h"
#include "apis/record/reflect.h"

namespace tessaly::protos {
namespace {

constexpr std::string_view kDescriptorFile = "google/protobuf/descriptor.proto";

// The few parts of the descriptor records this tool reads.
struct FileSet {
  std::vector<std::string> files;  // the serialised FileDescriptorProto records, exact bytes
};
struct MessageOptions {
  bool map_entry = false;
};
struct FieldProto {
  std::string name;
  std::int32_t number = 0;
  std::int32_t label = 0;
  std::int32_t type = 0;
  std::string type_name;
};
struct MessageProto {
  std::string name;
  std::vector<FieldProto> fields;
  std::vector<MessageProto> nested;
  record::Opt<MessageOptions> options;
};
struct FileProto {
  std::string name;
  std::string package;
  std::vector<MessageProto> messages;
};

}  // namespace
}  // namespace tessaly::protos

namespace tessaly::record {

template <>
struct Reflect<protos::FileSet> {
  using T = protos::FileSet;
  static constexpr std::string_view kName = "FileDescriptorSet";
  static constexpr std::string_view kFile = protos::kDescriptorFile;
  static constexpr auto kFields = std::tuple{Field{&T::files, {.name = "File", .number = 1}}};
};
template <>
struct Reflect<protos::MessageOptions> {
  using T = protos::MessageOptions;
  static constexpr std::string_view kName = "MessageOptions";
  static constexpr std::string_view kFile = protos::kDescriptorFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::map_entry, {.name = "MapEntry", .number = 7}}};
};
template <>
struct Reflect<protos::FieldProto> {
  using T = protos::FieldProto;
  static constexpr std::string_view kName = "FieldDescriptorProto";
  static constexpr std::string_view kFile = protos::kDescriptorFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::name, {.name = "Name", .number = 1}},
                 Field{&T::number, {.name = "Number", .number = 3}},
                 Field{&T::label, {.name = "Label", .number = 4}},
                 Field{&T::type, {.name = "Type", .number = 5}},
                 Field{&T::type_name, {.name = "TypeName", .number = 6}}};
};
template <>
struct Reflect<protos::MessageProto> {
  using T = protos::MessageProto;
  static constexpr std::string_view kName = "DescriptorProto";
  static constexpr std::string_view kFile = protos::kDescriptorFile;
  static constexpr auto kFields = std::tuple{Field{&T::name, {.name = "Name", .number = 1}},
                                             Field{&T::fields, {.name = "Field", .number = 2}},
                                             Field{&T::nested, {.name = "NestedType", .number = 3}},
                                             Field{&T::options, {.name = "Options", .number = 7}}};
};
template <>
struct Reflect<protos::FileProto> {
  using T = protos::FileProto;
  static constexpr std::string_view kName = "FileDescriptorProto";
  static constexpr std::string_view kFile = protos::kDescriptorFile;
  static constexpr auto kFields =
      std::tuple{Field{&T::name, {.name = "Name", .number = 1}},
                 Field{&T::package, {.name = "Package", .number = 2}},
                 Field{&T::messages, {.name = "MessageType", .number = 4}}};
};

}  // namespace tessaly::record

namespace tessaly::protos {
namespace {

constexpr std::int32_t kLabelRepeated = 3;
constexpr std::int32_t kTypeString = 9;
constexpr std::int32_t kTypeMessage = 11;
constexpr std::int32_t kTypeBytes = 12;

struct MapField {
  std::string message;
  std::string field;
  std::string value_type;
};

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper with the default header (no name, time 0).
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// The value type of a map entry message: its field 2.
std::string ValueType(const MessageProto& entry) {
  for (const FieldProto& f : entry.fields) {
    if (f.number != 2) continue;
    if (f.type == kTypeString) return "string";
    if (f.type == kTypeBytes) return "bytes";
    if (f.type == kTypeMessage)
      return f.type_name.starts_with('.') ? f.type_name.substr(1) : f.type_name;
  }
  return "";
}

std::vector<MapField> MapFields(const FileProto& file) {
  std::vector<MapField> maps;
  for (const MessageProto& m : file.messages) {
    for (const FieldProto& f : m.fields) {
      if (f.label != kLabelRepeated || f.type != kTypeMessage) continue;
      for (const MessageProto& nested : m.nested) {
        const bool is_entry = nested.options.has_value() && nested.options->map_entry;
        if (is_entry && f.type_name.ends_with("." + m.name + "." + nested.name)) {
          maps.push_back({m.name, f.name, ValueType(nested)});
        }
      }
    }
  }
  return maps;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Bytes(std::string_view data) {
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%02x,", static_cast<unsigned char>(data[i]));
    out += buf;
    out += (i % 16 == 15) ? "\n    " : " ";
  }
  return out;
}

int Run(const char* in_path, const char* out_path) {
  std::ifstream in(in_path, std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  if (!in) {
    std::cerr << "embed_descriptors: cannot read " << in_path << "\n";
    return 1;
  }
  FileSet set;
  if (Error err = proto::Unmarshal(raw.str(), set)) {
    std::cerr << "embed_descriptors: " << in_path << ": " << err.Message() << "\n";
    return 1;
  }
  std::string arrays;
  std::string table;
  for (std::size_t i = 0; i < set.files.size(); ++i) {
    FileProto file;
    if (Error err = proto::Unmarshal(set.files[i], file)) {
      std::cerr << "embed_descriptors: file " << i << ": " << err.Message() << "\n";
      return 1;
    }
    const std::string gz = Gzip(set.files[i]);
    if (gz.empty()) {
      std::cerr << "embed_descriptors: cannot compress " << file.name << "\n";
      return 1;
    }
    const std::string n = std::to_string(i);
    arrays += "// " + file.name + "\nconstexpr unsigned char kDescriptor" + n + "[] = {\n    " +
              Bytes(gz) + "};\n";
    std::string messages = "{}";
    if (!file.messages.empty()) {
      arrays += "constexpr std::string_view kMessages" + n + "[] = {";
      for (const MessageProto& m : file.messages) arrays += Quote(m.name) + ", ";
      arrays += "};\n";
      messages = "kMessages" + n;
    }
    std::string maps = "{}";
    const std::vector<MapField> map_fields = MapFields(file);
    if (!map_fields.empty()) {
      arrays += "constexpr proto::MapFieldData kMapFields" + n + "[] = {\n";
      for (const MapField& m : map_fields) {
        arrays += "    {" + Quote(m.message) + ", " + Quote(m.field) + ", " + Quote(m.value_type) +
                  "},\n";
      }
      arrays += "};\n";
      maps = "kMapFields" + n;
    }
    arrays += "\n";
    table += "    {" + Quote(file.name) + ", " + Quote(file.package) + ", " + messages + ", " +
             maps + ", kDescriptor" + n + "},\n";
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << "// Generated by embed_descriptors from the compiled .proto files; do not edit.\n"
         "#include \"protos/descriptors.h\"\n\n"
         "#include <string_view>\n\n"
         "namespace tessaly::protos {\nnamespace {\n\n"
      << arrays << "constexpr proto::FileData kFiles[] = {\n"
      << table
      << "};\n\n}  // namespace\n\n"
         "std::span<const proto::FileData> Files() { return kFiles; }\n\n"
         "}  // namespace tessaly::protos\n";
  out.close();
  if (!out) {
    std::cerr << "embed_descriptors: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tessaly::protos

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_descriptors <descriptor set> <output .cpp>\n";
    return 2;
  }
  return tessaly::protos::Run(argv[1], argv[2]);
}
