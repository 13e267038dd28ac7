// The CustomResourceDefinitions of the kinds the process serves, made from the records' field
// tables: the schema model, what one definition holds, and its YAML text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::crdgen {

// One node of an OpenAPI v3 schema as a real API server takes it ("structural": every node has
// a type, or stands for a value of any type as a preserved or int-or-string node).
struct SchemaMember;

struct Schema {
  std::string description;  // of a member: its field table entry's line
  std::string type;         // empty only for a node that holds any value
  std::string format;
  bool nullable = false;
  bool int_or_string = false;
  bool preserve_unknown = false;              // free JSON below this node
  std::vector<SchemaMember> properties;       // a record's members in table order
  std::vector<Schema> items;                  // an array's element schema (one)
  std::vector<Schema> additional_properties;  // a map's value schema (one)

  // The member `key`, nullptr when there is none.
  const Schema* Property(const std::string& key) const;
};

struct SchemaMember {
  std::string key;
  Schema schema;
};

// The schema of a kind: the JSON form of its record as the field tables write it, with
// `metadata` left to the server. Instantiated for every kind in kinds_*.cpp.
template <class Kind>
Schema KindSchema();

struct PrinterColumn {
  std::string name;
  std::string type;
  std::string json_path;
};

struct Crd {
  std::string group;
  std::string version;
  std::string kind;
  std::string list_kind;
  std::string plural;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  std::vector<PrinterColumn> columns;
  bool status_subresource = false;
  Schema schema;
  // The folder below the definitions' own, "" for none: definitions of kinds another project owns
  // stand apart, so a cluster that has that project's own definitions keeps them.
  std::string folder;

  // "<group>_<plural>.yaml", the file's name in its folder.
  std::string FileName() const;
};

// Every definition shipped, in the order the process registers the kinds.
Result<std::vector<Crd>> AllCrds();

// The YAML document of one definition.
std::string CrdYaml(const Crd& crd);

}  // namespace tessaly::crdgen
