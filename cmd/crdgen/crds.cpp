/*
 * Builds the CustomResourceDefinitions in memory and renders them as YAML text. AllCrds registers
 * the kinds in a scheme, walks its entries and pairs each with its row in ShippedKinds by C++
 * type; entries without a row are passed over. The schema is made first, because the printer
 * columns and the status subresource are derived from it. CrdYaml then writes one finished Crd
 * through the Yaml writer, with WriteSchema descending recursively into the schema tree.
 * Indentation is passed as plain column numbers, so nesting is right only as long as callers pass
 * matching ones.
 */
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/qel/v1alpha1/operation.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "apis/upod/v1/upod.h"
#include "cmd/crdgen/schema.h"
#include "kube/object/scheme.h"

namespace tessaly::crdgen {

// Looks at direct members only, by linear search. The pointer leads into `properties`, so it is
// good until that vector changes or goes away.
const Schema* Schema::Property(const std::string& key) const {
  for (const SchemaMember& m : properties) {
    if (m.key == key) return &m.schema;
  }
  return nullptr;
}

std::string Crd::FileName() const { return group + "_" + plural + ".yaml"; }

namespace {

namespace sv1 = service::v1;

// A kind that gets a definition: its schema, its short names and its folder. The registered kinds
// of the DNS group that the system neither reads nor writes get none: the DNS project ships them.
struct Shipped {
  // Compared with the scheme entry's object type to find the row.
  std::type_index type;
  // A function pointer, so a schema is built only once its kind turns up in the scheme.
  Schema (*schema)();
  std::vector<std::string> short_names;
  std::string folder;
};

// The order of the rows does not affect the output, which follows the scheme. A row whose kind is
// not registered yields no definition and no error. Each type named here needs its KindSchema
// instantiation in a kinds_*.cpp file, or linking fails.
std::vector<Shipped> ShippedKinds() {
  return {
      {typeid(sv1::Cluster), &KindSchema<sv1::Cluster>, {"qcl"}, ""},
      {typeid(sv1::Config), &KindSchema<sv1::Config>, {"qcfg"}, ""},
      {typeid(sv1::Definition), &KindSchema<sv1::Definition>, {"def"}, ""},
      {typeid(sv1::Endpoint), &KindSchema<sv1::Endpoint>, {"qep"}, ""},
      {typeid(sv1::Environment), &KindSchema<sv1::Environment>, {"qenv"}, ""},
      {typeid(sv1::Instance), &KindSchema<sv1::Instance>, {"inst"}, ""},
      {typeid(sv1::Node), &KindSchema<sv1::Node>, {"qno"}, ""},
      {typeid(sv1::Operation), &KindSchema<sv1::Operation>, {"qop"}, ""},
      {typeid(sv1::Provision), &KindSchema<sv1::Provision>, {"prov"}, ""},
      {typeid(sv1::Settings), &KindSchema<sv1::Settings>, {"qset"}, ""},
      {typeid(sv1::State), &KindSchema<sv1::State>, {"qst"}, ""},
      {typeid(upod::v1::UpdatablePod), &KindSchema<upod::v1::UpdatablePod>, {"upod"}, ""},
      {typeid(qel::v1alpha1::Operation), &KindSchema<qel::v1alpha1::Operation>, {}, ""},
      {typeid(kubefed::v1alpha1::DNSEndpoint),
       &KindSchema<kubefed::v1alpha1::DNSEndpoint>,
       {},
       "external"},
  };
}

// The columns `kubectl get` shows: the common phase and reason of the service kinds (and a
// Provision's progress), then the age, which a definition with columns of its own must name too.
std::vector<PrinterColumn> Columns(const kube::TypeEntry& entry, const Schema& schema) {
  // An object is created just to ask, through dynamic_cast, whether the kind carries the common
  // status. Kinds that don't get no columns of their own, which leaves kubectl to its defaults.
  const std::unique_ptr<kube::Object> object = entry.new_object();
  if (dynamic_cast<sv1::CommonStatusHolder*>(object.get()) == nullptr) return {};
  std::vector<PrinterColumn> columns = {{"Phase", "string", ".status.phase"},
                                        {"Reason", "string", ".status.reason"}};
  // Progress is decided by the schema and not by the kind's name: a status record with a
  // `progress` member gets the column.
  const Schema* status = schema.Property("status");
  if (status != nullptr && status->Property("progress") != nullptr) {
    columns.push_back({"Progress", "string", ".status.progress"});
  }
  columns.push_back({"Age", "date", ".metadata.creationTimestamp"});
  return columns;
}

// ---- YAML text ----------------------------------------------------------------------------------

class Yaml {
 public:
  void Line(int indent, std::string_view text) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_.append(text);
    out_.push_back('\n');
  }
  // The key is quoted when needed, but the value is written as it comes. Callers pass free text
  // through Quoted first.
  void Pair(int indent, std::string_view key, std::string_view value) {
    Line(indent, Key(key) + ": " + std::string(value));
  }
  void Open(int indent, std::string_view key) { Line(indent, Key(key) + ":"); }
  // The first pair of a list element.
  void Item(int indent, std::string_view key, std::string_view value) {
    Line(indent, "- " + Key(key) + ": " + std::string(value));
  }
  // An empty list writes nothing, not even its key. With indent 4 the key stands at column 4 and
  // the elements at 6.
  void List(int indent, std::string_view key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    Open(indent, key);
    for (const std::string& v : values) Line(indent + 2, "- " + v);
  }
  // Moves the text out, so the writer is finished after this call.
  std::string Take() { return std::move(out_); }

 private:
  // A key as YAML reads it back: plain when it is a word that no YAML reader takes for anything
  // but text, else quoted.
  static std::string Key(std::string_view key) {
    static const std::vector<std::string_view> kSpecial = {
        "y",   "Y",   "n",    "N",    "yes",   "Yes",   "no",   "No",   "on", "On",
        "off", "Off", "true", "True", "false", "False", "null", "Null", "~"};
    // A plain key starts with a letter: `x-kubernetes-int-or-string` stays plain, while `1st` and
    // the empty key get quotes.
    bool plain =
        !key.empty() && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'));
    for (const char c : key) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
    }
    // A key such as `on` passes the character test but could be read back as a boolean, so it is
    // quoted too.
    for (std::string_view s : kSpecial) plain = plain && key != s;
    if (plain) return std::string(key);
    std::string quoted = "\"";
    for (const char c : key) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return quoted + "\"";
  }

  std::string out_;
};

// A text as one double-quoted YAML scalar.
std::string Quoted(std::string_view text) {
  // Quotes let a description hold ": " or " #", which would end or break a plain scalar. For
  // example, a "b" becomes "a \"b\"".
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Writes only what is set, so a default node adds no lines. An element or value schema goes 2
// columns deeper; a member's name goes 2 deeper and its schema 4.
void WriteSchema(Yaml& y, int indent, const Schema& s) {
  if (!s.description.empty()) y.Pair(indent, "description", Quoted(s.description));
  if (!s.type.empty()) y.Pair(indent, "type", s.type);
  if (!s.format.empty()) y.Pair(indent, "format", s.format);
  if (s.nullable) y.Pair(indent, "nullable", "true");
  if (s.int_or_string) y.Pair(indent, "x-kubernetes-int-or-string", "true");
  if (s.preserve_unknown) y.Pair(indent, "x-kubernetes-preserve-unknown-fields", "true");
  // The vector holds at most one schema, since a struct cannot contain itself by value; the loop
  // serves as an "if present".
  for (const Schema& items : s.items) {
    y.Open(indent, "items");
    WriteSchema(y, indent + 2, items);
  }
  for (const Schema& values : s.additional_properties) {
    y.Open(indent, "additionalProperties");
    WriteSchema(y, indent + 2, values);
  }
  if (!s.properties.empty()) {
    y.Open(indent, "properties");
    for (const SchemaMember& m : s.properties) {
      y.Open(indent + 2, m.key);
      WriteSchema(y, indent + 4, m.schema);
    }
  }
}

// Changes ASCII letters only, whatever the locale: DNSEndpoint becomes dnsendpoint.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<std::vector<Crd>> AllCrds() {
  // The custom kinds the process registers, in its order.
  kube::Scheme scheme;
  // The order of these calls sets the order of the definitions, and the first failure ends the
  // run.
  for (Error (*add)(kube::Scheme&) : {&sv1::AddToScheme, &kubefed::v1alpha1::AddToScheme,
                                      &upod::v1::AddToScheme, &qel::v1alpha1::AddToScheme}) {
    if (Error err = add(scheme)) return Fail(err);
  }

  const std::vector<Shipped> shipped = ShippedKinds();
  std::vector<Crd> out;
  for (const kube::TypeEntry& entry : scheme.Entries()) {
    const Shipped* kind = nullptr;
    for (const Shipped& s : shipped) {
      // Points into `shipped`, which therefore has to outlive the loop unchanged.
      if (s.type == entry.object_type) kind = &s;
    }
    if (kind == nullptr) continue;
    Crd crd;
    crd.group = entry.kind.group;
    crd.version = entry.kind.version;
    crd.kind = entry.kind.kind;
    crd.list_kind = entry.list_kind;
    crd.plural = entry.resource;
    crd.short_names = kind->short_names;
    // A category lets `kubectl get qel` list the service group's kinds together.
    if (crd.group == sv1::kGroup) crd.categories = {"qel"};
    crd.schema = kind->schema();
    crd.columns = Columns(entry, crd.schema);
    // With this subresource on, the API server ignores status changes in ordinary writes and takes
    // them through /status.
    crd.status_subresource = crd.schema.Property("status") != nullptr;
    crd.folder = kind->folder;
    out.push_back(std::move(crd));
  }
  return out;
}

std::string CrdYaml(const Crd& crd) {
  Yaml y;
  y.Line(
      0,
      "# Made from the records' field tables by crdgen (`make crds`); edit the records, not this.");
  y.Pair(0, "apiVersion", "apiextensions.k8s.io/v1");
  y.Pair(0, "kind", "CustomResourceDefinition");
  y.Open(0, "metadata");
  // The API server accepts a definition only under the name <plural>.<group>.
  y.Pair(2, "name", crd.plural + "." + crd.group);
  y.Open(0, "spec");
  y.Pair(2, "group", crd.group);
  y.Open(2, "names");
  y.Pair(4, "kind", crd.kind);
  y.Pair(4, "listKind", crd.list_kind);
  y.Pair(4, "plural", crd.plural);
  y.Pair(4, "singular", Lower(crd.kind));
  y.List(4, "shortNames", crd.short_names);
  y.List(4, "categories", crd.categories);
  y.Pair(2, "scope", "Namespaced");
  y.Open(2, "versions");
  // "- " takes two columns, so the element's other keys line up at 6.
  y.Item(4, "name", crd.version);
  y.Pair(6, "served", "true");
  // Exactly one version must be the stored one, and a single version is listed here.
  y.Pair(6, "storage", "true");
  if (!crd.columns.empty()) {
    y.Open(6, "additionalPrinterColumns");
    for (const PrinterColumn& c : crd.columns) {
      y.Item(8, "name", c.name);
      y.Pair(10, "type", c.type);
      y.Pair(10, "jsonPath", c.json_path);
    }
  }
  y.Open(6, "schema");
  y.Open(8, "openAPIV3Schema");
  WriteSchema(y, 10, crd.schema);
  if (crd.status_subresource) {
    y.Open(6, "subresources");
    // An empty mapping is enough to switch the subresource on.
    y.Pair(8, "status", "{}");
  }
  return y.Take();
}

}  // namespace tessaly::crdgen
