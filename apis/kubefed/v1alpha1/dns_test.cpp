/*
 * Checks the DNS record kinds through their public calls: the exact JSON they write, what survives
 * a read followed by a write, the messages for bad input, deep copies, and registration in a
 * scheme. Whole objects go through their own MarshalJson, while plain records such as Endpoint go
 * through the generic marshaller, so there is one helper for either route. The tests share no
 * state; they build their values locally and compare mostly against literal JSON text, so key
 * order and omitted fields are part of what is checked.
 */
#include "apis/kubefed/v1alpha1/dns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::kubefed::v1alpha1 {
namespace {

// Uses EXPECT rather than ASSERT because the function returns a value; after a failure the test
// goes on and compares whatever text was written.
std::string Json(const kube::Object& o) {
  std::string out;
  const Error err = o.MarshalJson(out);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// Takes the record route, for values that are not a kube::Object. On failure it returns an empty
// text instead of reading a missing result, so the caller's comparison fails as well.
template <class T>
std::string RecordJson(const T& v) {
  auto out = record::json::Marshal(v);
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// Pins which empty fields are written. An empty spec or status still appears as {}, and domain and
// domainRef appear as "", while the empty fields of Endpoint are left out.
TEST(DNSEndpoint, JsonForms) {
  EXPECT_EQ(Json(DNSEndpoint{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  Endpoint bare;
  bare.dns_name = "web-1.example.";
  EXPECT_EQ(RecordJson(bare), R"({"dnsName":"web-1.example."})");
  const Endpoint full{.dns_name = "n.",
                      .targets = {"10.0.0.1", "10.0.0.2"},
                      .record_type = "A",
                      .record_ttl = 180,
                      .labels = {{"k", "v"}}};
  EXPECT_EQ(RecordJson(full),
            R"({"dnsName":"n.","targets":["10.0.0.1","10.0.0.2"],"recordType":"A","recordTTL":180,)"
            R"("labels":{"k":"v"}})");
  Domain domain;
  EXPECT_EQ(Json(domain), R"({"metadata":{"creationTimestamp":null},"domain":""})");
  EXPECT_EQ(Json(ServiceDNSRecord{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"domainRef":""},"status":{}})");
  // An entry with just a cluster name still writes "loadBalancer":{}, but leaves out the empty
  // region and zones.
  IngressDNSRecord ingress;
  ingress.status.dns.push_back(ClusterIngressDNS{.cluster = "c"});
  EXPECT_EQ(Json(ingress), R"({"metadata":{"creationTimestamp":null},"spec":{},)"
                           R"("status":{"dns":[{"cluster":"c","loadBalancer":{}}]}})");
  ServiceDNSRecord service;
  service.spec.allow_service_without_endpoints = true;
  service.status.dns.push_back(ClusterDNS{.zones = {"z1"}, .region = "r"});
  EXPECT_EQ(Json(service),
            R"({"metadata":{"creationTimestamp":null},)"
            R"("spec":{"domainRef":"","allowServiceWithoutEndpoints":true},)"
            R"("status":{"dns":[{"loadBalancer":{},"zones":["z1"],"region":"r"}]}})");
  // A list that was never filled writes "items":null, not []. Its metadata is {} because ListMeta
  // has no creation time to write.
  std::string list;
  ASSERT_FALSE(DNSEndpointList{}.MarshalJson(list));
  EXPECT_EQ(list, R"({"metadata":{},"items":null})");
}

TEST(DNSEndpoint, ReadModifyWriteKeepsWhatItDoesNotModel) {
  // Keys such as managedFields, setIdentifier, newSpecField, conditions and extra sit at different
  // depths, so keeping them at the top level alone would not pass.
  const std::string in =
      R"({"apiVersion":"multiclusterdns.kubefed.io/v1alpha1","kind":"DNSEndpoint",
    "metadata":{"name":"abc12","namespace":"qel-system","managedFields":[{"manager":"x"}]},
    "spec":{"endpoints":[{"dnsName":"abc12.example.","recordType":"A","recordTTL":180,
      "setIdentifier":"east","providerSpecific":[{"name":"p","value":"v"}]},null],
      "newSpecField":{"a":[1,2.5]}},
    "status":{"observedGeneration":3,"conditions":[{"type":"Ready"}]},
    "extra":true})";
  DNSEndpoint e;
  ASSERT_FALSE(e.UnmarshalJson(in));
  EXPECT_EQ(e.GetGroupVersionKind(),
            (kube::GroupVersionKind{std::string(kGroup), "v1alpha1", "DNSEndpoint"}));
  // A null element keeps its place as an empty pointer. Dropping it would change the length of the
  // array and shift the elements after it when the object is written back.
  ASSERT_EQ(e.spec.endpoints.size(), 2U);
  EXPECT_FALSE(e.spec.endpoints[1].has_value());
  e.spec.endpoints[0]->targets = {"10.0.0.7"};
  e.labels["service.qel.vorn/node"] = "u-1";

  // The expected document is the input with the same edits applied. Comparing parsed values makes
  // key order and white space irrelevant here, unlike in the literal comparisons elsewhere.
  nlohmann::json want = nlohmann::json::parse(in);
  want["spec"]["endpoints"][0]["targets"] = {"10.0.0.7"};
  want["metadata"]["labels"]["service.qel.vorn/node"] = "u-1";
  // The input has no creation time, yet the writer puts out null for a zero one, so this key is
  // the one addition the test did not ask for.
  want["metadata"]["creationTimestamp"] = nullptr;
  EXPECT_EQ(nlohmann::json::parse(Json(e)), want);

  const DNSEndpoint copy = e;  // the kept keys are copied too
  EXPECT_EQ(Json(copy), Json(e));
}

// A type error names the JSON kind it found, the field as record name and JSON key, and the type
// it wanted. For [1] in targets it names the list field but the element type, string.
TEST(DNSEndpoint, BadInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"spec":{"endpoints":{}}})",
       "json: cannot decode object into field DNSEndpointSpec.endpoints of type array"},
      {R"({"spec":{"endpoints":[{"recordTTL":"180"}]}})",
       "json: cannot decode string into field Endpoint.recordTTL of type int64"},
      {R"({"spec":{"endpoints":[{"targets":[1]}]}})",
       "json: cannot decode number 1 into field Endpoint.targets of type string"},
      {R"({"spec":)", "json: unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    // A new object for each case keeps values from an earlier, partly finished read out of the
    // next one.
    DNSEndpoint e;
    EXPECT_EQ(e.UnmarshalJson(text).Message(), want) << text;
  }
  // Null is accepted in all these places. As a list element it stays null, as a label value it
  // becomes "", and for targets or status it leaves the field empty, so targets vanishes and
  // status is written as {}.
  DNSEndpoint nulls;
  ASSERT_FALSE(nulls.UnmarshalJson(
      R"({"spec":{"endpoints":[null,{"labels":{"a":null},"targets":null}]},"status":null})"));
  EXPECT_EQ(
      Json(nulls),
      R"({"metadata":{"creationTimestamp":null},"spec":{"endpoints":[null,{"labels":{"a":""}}]},"status":{}})");
}

TEST(DNSEndpoint, DeepCopy) {
  DNSEndpoint source;
  source.name = "abc12";
  source.spec.endpoints.emplace_back(Endpoint{.dns_name = "n.", .targets = {"10.0.0.1"}});
  // Adds an empty pointer, so the copy must cope with an element that has nothing to clone.
  source.spec.endpoints.emplace_back();
  DNSEndpoint copy;
  copy.labels["old"] = "x";
  copy = source;  // nothing of the target's former content survives
  EXPECT_TRUE(copy.labels.empty());
  ASSERT_EQ(copy.spec.endpoints.size(), 2U);
  EXPECT_TRUE(copy.spec.endpoints[0]->labels.empty());
  EXPECT_FALSE(copy.spec.endpoints[1].has_value());
  // The elements are held by pointer, so equal contents would not prove a deep copy. Different
  // addresses do, and the edits below confirm that the source stays as it was.
  EXPECT_NE(copy.spec.endpoints[0].get(), source.spec.endpoints[0].get());
  copy.spec.endpoints[0]->targets.push_back("10.0.0.2");
  copy.spec.endpoints[0]->dns_name = "m.";
  EXPECT_EQ(source.spec.endpoints[0]->targets, Targets{"10.0.0.1"});
  EXPECT_EQ(source.spec.endpoints[0]->dns_name, "n.");

  // Clone returns the base type, hence the casts; they hold because a clone has the same concrete
  // type as its source.
  auto clone = source.Clone();
  static_cast<DNSEndpoint&>(*clone).spec.endpoints.clear();
  EXPECT_EQ(source.spec.endpoints.size(), 2U);
  ServiceDNSRecordList list;
  list.items.emplace_back();
  // Places a value three containers deep, in items, dns and zones, so a copy that shared any of
  // these levels would show "b" in the original.
  list.items[0].status.dns.push_back(ClusterDNS{.zones = {"a"}});
  auto list_clone = list.Clone();
  static_cast<ServiceDNSRecordList&>(*list_clone).items[0].status.dns[0].zones[0] = "b";
  EXPECT_EQ(list.items[0].status.dns[0].zones[0], "a");
}

// The eight kinds are four object kinds and their four list kinds. An entry holds such a pair, so
// the scheme reports four entries.
TEST(DNSRecordGroup, AddToSchemeKnowsEightKinds) {
  EXPECT_EQ(GroupVersion.String(), "multiclusterdns.kubefed.io/v1alpha1");
  kube::Scheme scheme;
  ASSERT_FALSE(AddToScheme(scheme));
  std::vector<std::string> kinds;
  for (const kube::TypeEntry& e : scheme.Entries()) {
    EXPECT_EQ(e.kind.GetGroupVersion(), GroupVersion);
    // Joins the three names so that one comparison checks the pairing, the plural resource name
    // and the order of the entries.
    kinds.push_back(e.kind.kind + "/" + e.list_kind + "/" + e.resource);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "DNSEndpoint/DNSEndpointList/dnsendpoints", "Domain/DomainList/domains",
                       "IngressDNSRecord/IngressDNSRecordList/ingressdnsrecords",
                       "ServiceDNSRecord/ServiceDNSRecordList/servicednsrecords"}));
  // A list kind can be created by its own name, although it has no entry of its own.
  auto list = scheme.NewList({std::string(kGroup), "v1alpha1", "ServiceDNSRecordList"});
  ASSERT_TRUE(list.has_value());
  auto object = scheme.New({std::string(kGroup), "v1alpha1", "Domain"});
  ASSERT_TRUE(object.has_value());
  // The scheme returns a base pointer, so the cast is what proves that the name "Domain" leads to
  // the right C++ type.
  EXPECT_NE(dynamic_cast<Domain*>(object->get()), nullptr);
  ASSERT_FALSE(AddToScheme(scheme));  // the same types again change nothing
  EXPECT_EQ(scheme.Entries().size(), 4U);
}

}  // namespace
}  // namespace tessaly::kubefed::v1alpha1
