// The definition-side samples (definition_test_util.h), compiled once for the package's tests.
#include "apis/service/v1/definition_test_util.h"

#include <nlohmann/json.hpp>

namespace tessaly::service::v1::testing {

// The value is JSON text, so a string needs its own quotes: R"("x")" is the string x, while 1 is a
// number. It goes through Raw even when empty, unlike the schema in Setting.
AssignedFlag Assigned(std::string key, FlagFrom from, std::string_view value, FlagTo to) {
  AssignedFlag f;
  f.key = std::move(key);
  f.from = std::move(from);
  f.value = Raw(value);
  f.to = std::move(to);
  return f;
}

// The migration test spells these two quantities out in its expected JSON, so a change here has to
// be made there too.
Limits SampleLimits() {
  Limits l;
  l.cpu = Q("500m");
  l.ram = Q("1Gi");
  return l;
}

SettingDefinition Setting(std::string name, bool required, std::vector<SettingFrom> from,
                          std::string_view schema) {
  SettingDefinition s;
  s.name = std::move(name);
  s.required = required;
  s.from = std::move(from);
  // An empty text leaves the schema absent instead of storing an empty raw value.
  if (!schema.empty()) s.schema = Raw(schema);
  return s;
}

// Tests address parts of this spec by name and index, such as clusters[0], settings[1] of
// "storage" and the port 5432, and compare the order of its top-level JSON keys. Append new
// entries rather than reordering existing ones, and keep each optional part filled so that its key
// is still written.
DefinitionSpec SampleDefinitionSpec(bool with_templates) {
  DefinitionSpec spec;
  spec.name = "db";
  spec.version = "1.2.0";
  spec.labels = {{"tier", "data"}, {"empty", ""}};
  spec.annotations = {{"note", "x"}};
  // The absent second element, repeated in many lists below, is written as null in JSON. Protobuf
  // cannot express it, so there it reads back as an empty record.
  spec.flags = {Assigned("size", FlagFromValue, R"("large")", FlagToLabel), Opt<AssignedFlag>()};
  spec.settings = {Setting("password", true, {SettingFromUser}, R"({"type":"string"})"),
                   Setting("uid", false, {SettingFromUID, SettingFromEnv}, "")};
  spec.extensions["backup"].Ensure().values["schedule"] = Raw(R"("daily")");
  spec.extensions["none"];  // an absent record
  spec.limits = SampleLimits();
  if (with_templates) spec.pod_spec = Pod("db:1");

  // The JSON test compares this entry in full, including the null that follows the size setting,
  // so its values cannot change alone.
  RunDependency& storage = spec.dependencies["storage"];
  storage.vendor = "acme";
  storage.name = "disk";
  storage.version = "2.0.0";
  storage.wait = true;
  SettingOverride size;
  size.name = "size";
  size.from = DependencySettingFromValue;
  size.value = Raw("10");
  storage.settings = {size, Opt<SettingOverride>()};
  spec.dependencies["empty"];  // a dependency record with nothing set

  ClusterDefinition cluster;
  cluster.name = "primary";
  cluster.settings = {Setting("replicas", false, {SettingFromUser}, R"({"type":"integer"})")};
  ClusterSizing& sizing = cluster.sizing.Ensure();
  sizing.initial = 1;
  sizing.increment = 2;
  sizing.minimum = 1;
  sizing.maximum = 7;
  NodePredefinition preset;
  preset.flags = {KeyValue{"zone", Raw(R"("a")")}};
  preset.settings = {KeyValue{"disk", Raw("100")}, Opt<KeyValue>()};
  preset.limits = SampleLimits();
  sizing.setup.Ensure().initial = {preset, Opt<NodePredefinition>()};
  // Present but with nothing set, which is a different state from an absent additional node.
  sizing.setup->additional = NodePredefinition{};
  NodeDefinition old_node;
  old_node.name = "old";
  old_node.flags = {Assigned("zone", FlagFromValue, R"("b")", FlagToAnnotation)};
  // The older specific form stands beside setup so that encoding and copying cover both. Here
  // initial is a list of nodes, while the sizing's own initial is the number 1.
  sizing.specific.Ensure().initial = {old_node, Opt<NodeDefinition>()};
  TopologyQuery query;
  query.name = "peers";
  query.format = TopologyFormatArray;
  query.group_by = {"zone"};
  cluster.topology_queries = {query, Opt<TopologyQuery>()};
  EndpointDefinition endpoint;
  endpoint.name = "sql";
  endpoint.network = NetworkModeLoadbalanced;
  endpoint.exposed = true;
  endpoint.filter = {KeyValue{"role", Raw(R"("primary")")}};
  if (with_templates) {
    // The nested braces build an object whose "ports" is a list of one object,
    // {"name":"sql","port":5432}. It is left out without templates, because a service template
    // would make the whole sample impossible to marshal as protobuf.
    endpoint.service_spec.Ensure().Set({{"ports", {{{"name", "sql"}, {"port", 5432}}}}});
  }
  cluster.provides = {endpoint, Opt<EndpointDefinition>()};
  cluster.consumes = {EndpointAssignment{"storage", "iscsi"}};
  NodeDefinition& nodes = cluster.nodes.Ensure();
  nodes.name = "node";
  nodes.labels = {{"role", "db"}};
  // Limits that are present but empty, beside the filled ones elsewhere in the sample.
  nodes.limits = Limits{};
  // The cluster is copied into the list here, so anything set on it or through the sizing and
  // nodes references after this line would not reach the spec.
  spec.clusters = {cluster, Opt<ClusterDefinition>()};

  spec.extends = {DefinitionReference{"acme", "base", ""}};
  spec.includes = {DefinitionReference{"acme", "common", "1.0.0"}, Opt<DefinitionReference>()};
  Operator& op = spec.operator_.Ensure();
  op.version = "1";
  op.flags = {Assigned("shard", FlagFromValue, "1", FlagToLabel)};
  spec.only_include = true;
  return spec;
}

Definition SampleDefinition(bool with_templates) {
  Definition d;
  Frame(d, "Definition");
  d.namespace_ = "acme";
  d.name = "db-1.2.0";
  d.spec = SampleDefinitionSpec(with_templates);
  // Only the phase is set. The tests on copies rely on it being Ready before they change it in the
  // copy.
  d.status.Ensure().phase = StatusPhaseReady;
  return d;
}

Settings SampleSettings() {
  Settings s;
  Frame(s, "Settings");
  s.annotations[AnnotationSettingsVersion] = CurrentSettingsVersion;
  SettingsSpec& spec = s.spec.Ensure();
  spec.schema = Raw(R"({"additionalProperties":false,"type":"object"})");
  spec.limits = SampleLimits();
  spec.name = "db";
  spec.version = "1.2.0";
  ClusterSettings cluster;
  cluster.name = "primary";
  // This sizing is a plain member and not an optional one as in ClusterDefinition, so it needs no
  // Ensure before use; its setup still does.
  cluster.sizing.initial = 1;
  cluster.sizing.maximum = 3;
  NodePresetting preset;
  preset.settings = {KeyValue{"disk", Raw("100")}};
  preset.limits = SampleLimits();
  cluster.sizing.setup.Ensure().initial = {preset, Opt<NodePresetting>()};
  cluster.nodes.Ensure().schema = Raw(R"({"type":"object"})");
  EndpointSettings endpoint;
  endpoint.name = "sql";
  endpoint.network = NetworkModeDirect;
  // The second port is an empty record held by value, not an absent element.
  endpoint.ports = {ProtoPort{"sql", "TCP", 5432}, ProtoPort{}};
  cluster.endpoints = {endpoint, Opt<EndpointSettings>()};
  spec.clusters = {cluster, Opt<ClusterSettings>()};
  DependencySettings& storage = spec.dependencies["storage"].Ensure();
  storage.schema = Raw(R"({"type":"object"})");
  // Dependency settings nest within themselves, so "inner" makes encoders and copies go down a
  // second level.
  storage.dependencies["inner"].Ensure().clusters = {ClusterSettings{}};
  spec.operator_.Ensure().version = "1.0";
  // Creates a status with nothing set, so that it is present but empty.
  s.status.Ensure();
  return s;
}

OwnedValue Owned(std::string_view value, std::string owner) {
  OwnedValue v;
  if (!value.empty()) v.value = Raw(value);
  v.owner = std::move(owner);
  return v;
}

Config SampleConfig() {
  Config c;
  Frame(c, "Config");
  InstanceConfig& data = c.data.Ensure();
  data.actual = "web-1";
  data.mode = ConfigModeReplace;
  data.labels["app"] = Owned(R"("web")", "service.qel.vorn");
  data.annotations["note"] = Owned(R"("x")", "someone");
  data.flags["size"] = Owned("1", "service.qel.vorn");
  // The empty owner covers a value that nobody is recorded as owning.
  data.settings["replicas"] = Owned("3", "");
  data.limits["cpu"] = Owned(R"("500m")", "service.qel.vorn");
  data.credentials["password"] = Owned(R"("s3cret")", "vault");
  data.extensions["backup"].Ensure().values["schedule"] = Owned(R"("daily")", "service.qel.vorn");
  OwnedValue reasoned = Owned(R"("y")", "ops");
  reasoned.reason = Bytes(std::string_view("pinned"));
  // The "backup" record already exists from the schedule entry above, which is why it is reached
  // without Ensure; this line has to stay after that one. It is the one value here that also
  // carries a reason.
  data.extensions["backup"]->values["window"] = reasoned;
  ClusterConfig cluster;
  cluster.name = "primary";
  cluster.actual = "web-1-primary";
  cluster.labels["role"] = Owned(R"("db")", "service.qel.vorn");
  NodeConfig node;
  node.actual = "web-1-primary-0";
  node.limits["ram"] = Owned(R"("1Gi")", "service.qel.vorn");
  cluster.nodes = {node, Opt<NodeConfig>()};
  EndpointConfig endpoint;
  endpoint.name = "sql";
  endpoint.actual = "web-1-sql";
  endpoint.flags["port"] = Owned("5432", "service.qel.vorn");
  cluster.endpoints = {endpoint};
  // As with the definition sample, the cluster is copied at this point, so its nodes and endpoints
  // have to be complete before it.
  data.clusters = {cluster, Opt<ClusterConfig>()};
  c.status.Ensure().phase = StatusPhaseOk;
  return c;
}

}  // namespace tessaly::service::v1::testing
