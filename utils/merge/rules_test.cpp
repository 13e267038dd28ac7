/*
 * Checks the rule set on real API types by merging JSON texts and comparing the outcome as JSON.
 * Decode turns a text into a typed record, Merged merges two of them with MergeOptions, and
 * Encoded gives the result back as JSON. The tests cover lists paired by name, key or position,
 * templates merged as JSON, values replaced whole, owned-value maps and lists with null entries.
 * Object members compare without regard to order, but list order counts, so the expected texts
 * also fix where merged and appended entries end up.
 */
#include "utils/merge/rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apis/record/json.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"

namespace tessaly::merge {
namespace {

using nlohmann::json;

// A decoding error marks the test as failed but does not stop it; the value is returned in
// whatever state decoding left it.
template <class T>
T Decode(const std::string& text) {
  T v;
  const Error err = record::json::Unmarshal(text, v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

// If encoding fails, the fallback text "null" still parses, so the test reports a failed
// expectation instead of a parse exception.
template <class T>
json Encoded(const T& v) {
  Result<std::string> text = record::json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("null"));
}

// Merges `derived` into `base` (both JSON texts of T) and gives the result's JSON.
template <class T>
json Merged(const std::string& base, const std::string& derived) {
  // The destination is changed in place, hence the non-const copy; the source stays const.
  T dst = Decode<T>(base);
  const T src = Decode<T>(derived);
  const Error err = structmerge::Merge(&dst, src, &MergeOptions);
  EXPECT_FALSE(err) << err.Message();
  return Encoded(dst);
}

// Sets several pairings against each other in one document: settings, clusters and includes by
// name, flags by key, consumed endpoints by dependency, and node presets by position.
TEST(MergeOptions, DefinitionSpecsMergeByNameKeyAndPosition) {
  const json got = Merged<service::v1::DefinitionSpec>(R"({
    "name": "base", "labels": {"a": "1", "b": "2"},
    "settings": [{"name": "s1", "schema": {"type": "string"}, "from": ["env", "user"]},
                 {"name": "s2", "schema": {"type": "integer"}}],
    "flags": [{"key": "f", "from": "value", "value": 1, "to": "label"}],
    "clusters": [{"name": "db", "labels": {"x": "1"},
                  "sizing": {"initial": 1, "setup": {"initial": [{"limits": {"cpu": "1"}}, {}]}},
                  "topologyqueries": [{"name": "q", "groupby": ["one", "two"]}],
                  "provides": [{"name": "e1", "network": "direct"}],
                  "consumes": [{"dependency": "d1", "endpoint": "a"}]}],
    "includes": [{"name": "lib", "version": "1.0.0"}]})",
                                                       R"({
    "name": "", "labels": {"b": "", "c": "3"},
    "settings": [{"name": "s1", "schema": null, "from": []}, {"name": "s3"}],
    "flags": [{"key": "f", "value": 2}],
    "clusters": [{"name": "db",
                  "sizing": {"initial": 0, "maximum": 3,
                             "setup": {"initial": [{"limits": {"ram": "1Gi"}}, {}, {"flags": []}]}},
                  "topologyqueries": [{"name": "q", "groupby": ["two", "three", "one"]}],
                  "provides": [{"name": "e1", "exposed": true}, {"name": "e2"}],
                  "consumes": [{"dependency": "d1", "endpoint": "b"}]},
                 {"name": "web"}],
    "includes": [{"name": "lib", "version": "2.0.0"}]})");
  // The empty name, the label b with "" and the initial size 0 are zeros and do not override
  // "base", "2" and 1. A schema of null and an empty from list are present values and do replace,
  // which is why s1 ends with a null schema and no from. The third node preset has no counterpart
  // and is appended, and groupby gains just "three". The null dependencies member comes from
  // encoding, as neither input names it.
  const json want = json::parse(R"({
    "name": "base", "labels": {"a": "1", "b": "2", "c": "3"}, "dependencies": null,
    "settings": [{"name": "s1", "schema": null},
                 {"name": "s2", "schema": {"type": "integer"}}, {"name": "s3"}],
    "flags": [{"key": "f", "from": "value", "value": 2, "to": "label"}],
    "clusters": [{"name": "db", "labels": {"x": "1"},
                  "sizing": {"initial": 1, "maximum": 3,
                             "setup": {"initial": [{"limits": {"cpu": "1", "ram": "1Gi"}}, {},
                                                   {}]}},
                  "topologyqueries": [{"name": "q", "groupby": ["one", "two", "three"]}],
                  "provides": [{"name": "e1", "network": "direct", "exposed": true},
                               {"name": "e2"}],
                  "consumes": [{"dependency": "d1", "endpoint": "b"}]},
                 {"name": "web"}],
    "includes": [{"name": "lib", "version": "2.0.0"}]})");
  EXPECT_EQ(got, want) << got.dump(1);
}

TEST(MergeOptions, PodTemplatesMergeContainersPortsAndTolerationsByKey) {
  // The port named http exists on both sides, while x is new and goes to the end.
  const json got = Merged<service::v1::EndpointDefinition>(R"({
    "servicespec": {"ports": [{"name": "http", "port": 80, "targetPort": "web"}], "type": "X"}})",
                                                           R"({
    "servicespec": {"ports": [{"name": "http", "targetPort": 8080}, {"name": "x", "port": 1}]}})");
  // The source gives targetPort 8080, yet "web" is expected to stay: an integer does not displace
  // a string under the int-or-string rule.
  EXPECT_EQ(
      got["servicespec"],
      json::parse(R"({"type": "X", "ports": [{"name": "http", "port": 80, "targetPort": "web"},
                                                   {"name": "x", "port": 1}]})"));

  // Besides named entries, the input has a port without a name and a toleration without a key, to
  // show how keyed lists treat entries that lack their key.
  const json pod = Merged<service::v1::ClusterDefinition>(R"({"podspec": {
    "containers": [{"name": "app", "image": "a:1", "args": ["one", "two"],
                    "ports": [{"containerPort": 80}, {"name": "m", "containerPort": 9}],
                    "env": [{"name": "E", "value": "1"}], "volumeMounts": [{"name": "v", "mountPath": "/v"}],
                    "resources": {"limits": {"cpu": "1", "memory": "1Gi"}}}],
    "tolerations": [{"operator": "Exists"}, {"key": "k", "value": "1"}],
    "volumes": [{"name": "v", "downwardAPI": {"items": [{"path": "p", "mode": 1}]}}],
    "unknownMember": {"kept": true}}})",
                                                          R"({"podspec": {
    "containers": [{"name": "app", "image": "a:2", "args": ["two", "three"],
                    "ports": [{"containerPort": 81}],
                    "resources": {"limits": {"cpu": 0}}},
                   {"name": "side"}],
    "tolerations": [{"effect": "NoSchedule"}],
    "volumes": [{"name": "v", "downwardAPI": {"items": [{"path": "p", "mode": 2}, {"path": "q"}]}}]}})");
  // Entries without the key pair with each other: container port 80 becomes 81, and the Exists
  // toleration gains the NoSchedule effect. The cpu limit 0 wins over "1", since a quantity of
  // zero counts as set, unlike the plain number 0 in a sizing. Containers, env and mounts that the
  // source leaves out stay, as does a member that no shape knows.
  const json want = json::parse(R"({
    "containers": [{"name": "app", "image": "a:2", "args": ["one", "two", "three"],
                    "ports": [{"containerPort": 81}, {"name": "m", "containerPort": 9}],
                    "env": [{"name": "E", "value": "1"}], "volumeMounts": [{"name": "v", "mountPath": "/v"}],
                    "resources": {"limits": {"cpu": 0, "memory": "1Gi"}}},
                   {"name": "side"}],
    "tolerations": [{"operator": "Exists", "effect": "NoSchedule"}, {"key": "k", "value": "1"}],
    "volumes": [{"name": "v", "downwardAPI": {"items": [{"path": "p", "mode": 2}, {"path": "q"}]}}],
    "unknownMember": {"kept": true}})");
  EXPECT_EQ(pod["podspec"], want) << pod.dump(1);

  // Here containers is a list on one side and an object on the other. Both decode, because the
  // podspec is checked for matching JSON types at merge time, and the merge must then report the
  // mismatch.
  service::v1::ClusterDefinition dst =
      Decode<service::v1::ClusterDefinition>(R"({"podspec": {"containers": [{"name": "a"}]}})");
  const auto src =
      Decode<service::v1::ClusterDefinition>(R"({"podspec": {"containers": {"name": "a"}}})");
  EXPECT_NE(structmerge::Merge(&dst, src, &MergeOptions).Message().find("Types do not match"),
            std::string::npos);
}

// Schemas are not merged member by member: the former "type" and property a must vanish rather
// than mix with property b. The from list likewise becomes ["uid"] instead of a union.
TEST(MergeOptions, RawJsonAndSettingSourcesAreReplacedWhole) {
  const json got = Merged<service::v1::SettingDefinition>(
      R"({"name": "s", "schema": {"type": "object", "properties": {"a": {}}}, "from": ["env", "user"]})",
      R"({"schema": {"properties": {"b": {}}}, "from": ["uid"]})");
  EXPECT_EQ(got,
            json::parse(R"({"name": "s", "schema": {"properties": {"b": {}}}, "from": ["uid"]})"));
  // An absent raw value does not count as a replacement, so the former 5 stays.
  const json kept =
      Merged<service::v1::SettingOverride>(R"({"name": "n", "value": 5})", R"({"name": "n"})");
  EXPECT_EQ(kept["value"], 5);
}

TEST(MergeOptions, OwnedValuesFollowTheOwnershipRule) {
  using service::v1::InstanceConfig;
  // One label per case: owned by the system, without an owner, two of another owner, entirely
  // empty, null, and one to be merged.
  const std::string base = R"({"labels": {
      "own": {"value": "1", "owner": "service.qel.vorn"},
      "none": {"value": "2"},
      "other": {"value": "3", "owner": "someone"},
      "other-gone": {"value": "4", "owner": "someone"},
      "empty": {},
      "null": null,
      "merged": {"value": "5", "reason": "d2h5"}}})";
  // The source tries to take over "other", updates "merged", holds "empty" as null and adds "new".
  // It lacks the remaining keys.
  const json got = Merged<InstanceConfig>(base, R"({"labels": {
      "other": {"value": "30", "owner": "service.qel.vorn"},
      "merged": {"value": "50", "owner": "service.qel.vorn"},
      "empty": null,
      "new": {"value": "6"}}})");
  // "own" and "none" go because the source lacks them, "empty" and "null" because they hold
  // nothing. "other" keeps "3" despite the source's "30", and "other-gone" survives its absence.
  // "merged" takes the new value and owner but keeps its reason.
  EXPECT_EQ(got["labels"], json::parse(R"({
      "other": {"value": "3", "owner": "someone"},
      "other-gone": {"value": "4", "owner": "someone"},
      "merged": {"value": "50", "owner": "service.qel.vorn", "reason": "d2h5"},
      "new": {"value": "6"}})"));

  // An absent source map removes nothing; an empty present one every own entry.
  EXPECT_EQ(Merged<InstanceConfig>(base, "{}")["labels"],
            Encoded(Decode<InstanceConfig>(base))["labels"]);
  EXPECT_EQ(Merged<InstanceConfig>(base, R"({"labels": {}})")["labels"],
            json::parse(R"({"other": {"value": "3", "owner": "someone"},
                            "other-gone": {"value": "4", "owner": "someone"}})"));
}

// A null entry on both sides must neither be duplicated nor break the search by key. Flag b is
// found behind the null and keeps its "to".
TEST(MergeOptions, KeyedListOfTheDnsRecordsAndOwnerReferences) {
  const json got = Merged<service::v1::EndpointSpec>(
      R"({"flags": [{"key": "a", "value": 1}, null, {"key": "b", "value": 2, "to": "label"}]})",
      R"({"flags": [null, {"key": "b", "value": 3}, {"key": "c", "value": null}]})");
  // The new flag c is appended with its explicit null value, which is encoded again as null.
  EXPECT_EQ(got["flags"], json::parse(R"([{"key": "a", "value": 1}, null,
                                          {"key": "b", "value": 3, "to": "label"},
                                          {"key": "c", "value": null}])"));
}

}  // namespace
}  // namespace tessaly::merge
