/*
 * Builds the option set that tells the merge engine how to combine two values, and supplies the
 * merge functions that set plugs in. Build starts from the engine's new options, switches on
 * IgnoreEmpty and registers functions by exact C++ type, with one more for lists by kind. The pod
 * and service specs merge as JSON instead, led by a tree of shapes that TemplateShapes assembles
 * from small shared nodes. The merge functions work on untyped pointers through type descriptors,
 * so one function serves lists or maps of differing element types.
 */
#include "utils/merge/rules.h"

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/meta.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"

namespace tessaly::merge {

namespace {

using structmerge::ConstValue;
using structmerge::JsonShape;
using structmerge::Kind;
using structmerge::Options;
using structmerge::TypeInfo;
using structmerge::Value;
namespace sv = service::v1;
using ShapePtr = std::shared_ptr<JsonShape>;

// A node of the shape tree. The key matters for kKeyed, where it names the member by which list
// entries are paired; the other rules leave it empty.
ShapePtr Shape(JsonShape::Rule rule = JsonShape::Rule::kDynamic, std::string key = {}) {
  auto s = std::make_shared<JsonShape>();
  s->rule = rule;
  s->key = std::move(key);
  return s;
}
ShapePtr Keyed(std::string key) { return Shape(JsonShape::Rule::kKeyed, std::move(key)); }
// Adds the members to the node it was given and returns that same node, not a copy. Pass a fresh
// node: extending one that already hangs in the tree would change it in each place that shares it.
ShapePtr With(ShapePtr s, std::initializer_list<std::pair<const char*, ShapePtr>> members) {
  for (const auto& [name, member] : members) s->members[name] = member;
  return s;
}

// The JSON members of the pod and service templates that hold the keyed Kubernetes lists, the
// int-or-string values and the quantities.
struct TemplateShapes {
  std::shared_ptr<const JsonShape> pod;
  std::shared_ptr<const JsonShape> service;

  TemplateShapes() {
    const ShapePtr int_or_string = Shape(JsonShape::Rule::kIntOrString);
    const ShapePtr quantity = Shape(JsonShape::Rule::kQuantity);
    // Resource names such as cpu or memory are open-ended, so the quantity shape is set for the
    // values of the map as a whole rather than for named members.
    ShapePtr quantities = Shape();
    quantities->values = quantity;
    // One handler node serves the three probes and both lifecycle hooks, so a change here reaches
    // all five places.
    const ShapePtr handler =
        With(Shape(), {{"httpGet", With(Shape(), {{"port", int_or_string}})},
                       {"tcpSocket", With(Shape(), {{"port", int_or_string}})}});
    const ShapePtr lifecycle = With(Shape(), {{"postStart", handler}, {"preStop", handler}});
    const ShapePtr resource_ref = With(Shape(), {{"divisor", quantity}});
    const ShapePtr env =
        With(Keyed("name"), {{"valueFrom", With(Shape(), {{"resourceFieldRef", resource_ref}})}});
    const ShapePtr container =
        With(Keyed("name"),
             {{"env", env},
              {"ports", Keyed("name")},
              {"volumeMounts", Keyed("name")},
              {"resources", With(Shape(), {{"limits", quantities}, {"requests", quantities}})},
              {"livenessProbe", handler},
              {"readinessProbe", handler},
              {"startupProbe", handler},
              {"lifecycle", lifecycle}});
    const ShapePtr downward_items = With(Keyed("path"), {{"resourceFieldRef", resource_ref}});
    const ShapePtr volume =
        With(Keyed("name"), {{"downwardAPI", With(Shape(), {{"items", downward_items}})},
                             {"emptyDir", With(Shape(), {{"sizeLimit", quantity}})}});
    const ShapePtr label_selector =
        With(Shape(), {{"matchExpressions", Keyed("key")}});  // LabelSelectorRequirement
    // Node selector terms have no name of their own, so they are paired by their matchFields
    // member; the requirements inside a term are paired by key.
    const ShapePtr selector_term = With(
        Keyed("matchFields"), {{"matchExpressions", Keyed("key")}, {"matchFields", Keyed("key")}});
    const ShapePtr pod_term = With(Keyed("labelSelector"), {{"labelSelector", label_selector},
                                                            {"namespaceSelector", label_selector}});
    const ShapePtr weighted_term =
        With(Keyed("podAffinityTerm"),
             {{"podAffinityTerm", With(Shape(), {{"labelSelector", label_selector}})}});
    const ShapePtr pod_affinity =
        With(Shape(), {{"requiredDuringSchedulingIgnoredDuringExecution", pod_term},
                       {"preferredDuringSchedulingIgnoredDuringExecution", weighted_term}});
    const ShapePtr node_affinity =
        With(Shape(), {{"requiredDuringSchedulingIgnoredDuringExecution",
                        With(Shape(), {{"nodeSelectorTerms", selector_term}})}});
    // Members not listed here still merge. For example, args ["one", "two"] and ["two", "three"]
    // unite to ["one", "two", "three"].
    pod = With(Shape(), {{"containers", container},
                         {"initContainers", container},
                         {"ephemeralContainers", container},
                         {"volumes", volume},
                         {"imagePullSecrets", Keyed("name")},
                         {"tolerations", Keyed("key")},
                         {"hostAliases", Keyed("ip")},
                         {"overhead", quantities},
                         {"affinity", With(Shape(), {{"nodeAffinity", node_affinity},
                                                     {"podAffinity", pod_affinity},
                                                     {"podAntiAffinity", pod_affinity}})}});
    service = With(Shape(), {{"ports", With(Keyed("name"), {{"targetPort", int_or_string}})}});
  }
};

template <class Element>
std::type_index ListOf() {
  // The type of a list whose entries can be null. The function table is looked up by type, so a
  // list of bare elements is a different entry and has to be registered with its own typeid.
  return typeid(record::List<record::Opt<Element>>);
}

Options Build() {
  Options o = structmerge::NewOptions();
  o.IgnoreEmpty = true;
  auto& t = o.mergeFuncs->typeFuncs;
  const auto by = [](const char* field) { return structmerge::mergeSliceByField(field); };
  static const TemplateShapes shapes;
  t[ListOf<sv::DefinitionReference>()] = by("Name");
  t[ListOf<sv::ClusterDefinition>()] = by("Name");
  // Node presets carry no name to pair them by: the first merges with the first, the second with
  // the second, and so on.
  t[ListOf<sv::NodePredefinition>()] = structmerge::mergeSliceByIndex;
  t[ListOf<sv::TopologyQuery>()] = by("Name");
  t[ListOf<sv::EndpointDefinition>()] = by("Name");
  t[ListOf<sv::EndpointAssignment>()] = by("Dependency");  // one per dependency
  t[ListOf<sv::Flag>()] = by("Key");
  t[ListOf<sv::AssignedFlag>()] = by("Key");
  t[ListOf<sv::NodeFlag>()] = by("Key");
  t[ListOf<sv::KeyValue>()] = by("Key");
  t[ListOf<sv::SettingDefinition>()] = by("Name");
  t[ListOf<sv::SettingOverride>()] = by("Name");
  // These entries are not wrapped in Opt, so ListOf would name another type and this rule would
  // not apply.
  t[typeid(record::List<sv::SettingFrom>)] = replaceNonEmpty;
  t[typeid(sv::OwnedValueMap)] = mergeOwnedValueMap;
  t[typeid(core::v1::PodSpec)] = structmerge::MergeJsonShaped(shapes.pod);
  t[typeid(core::v1::ServiceSpec)] = structmerge::MergeJsonShaped(shapes.service);
  t[typeid(record::List<meta::v1::OwnerReference>)] = by("Kind");
  t[ListOf<kubefed::v1alpha1::Endpoint>()] = by("DNSName");
  t[typeid(record::RawJson)] = replaceNonEmpty;
  // The rule by kind covers lists without an entry by type above, such as the plain string lists.
  o.mergeFuncs->kindFuncs[Kind::kList] = mergeSliceUnique;
  return o;
}

// The record an entry of an owned-value map stands for (itself or what it refers to), or nullptr
// for a null entry.
const void* Entry(const TypeInfo& elem, const void* p) {
  if (p == nullptr) return nullptr;
  return elem.kind == Kind::kReference ? elem.cderef(p) : p;
}

}  // namespace

const Options MergeOptions = Build();

// Compares each source element with the destination as it grows, so duplicates within the source
// collapse too: ["one"] with ["two", "two"] gives ["one", "two"]. Existing elements keep their
// order, and duplicates already in the destination stay. The cost grows with the product of both
// lengths.
Error mergeSliceUnique(const Value& dst, const ConstValue& src, const Options& opts) {
  (void)opts;
  const TypeInfo& elem = *dst.type->elem();
  const std::size_t n = src.type->size(src.ptr);
  for (std::size_t i = 0; i < n; ++i) {
    const void* s = src.type->cat(src.ptr, i);
    bool seen = false;
    // The size is read again on each step because push below lengthens the list.
    for (std::size_t j = 0; j < dst.type->size(dst.ptr) && !seen; ++j) {
      seen = elem.equal(dst.type->cat(dst.ptr, j), s);
    }
    if (!seen) dst.type->push(dst.ptr, s);
  }
  return {};
}

Error replaceNonEmpty(const Value& dst, const ConstValue& src, const Options& opts) {
  return structmerge::defaultMergeFunc(dst, src, opts);
}

// Works in two passes: the first brings the source entries in, the second removes what must not
// remain. The checks on the types come first, so an error from them leaves the destination
// untouched, whereas an error while merging an entry leaves earlier entries merged.
Error mergeOwnedValueMap(const Value& dst, const ConstValue& src, const Options& opts) {
  if (dst.type->kind != Kind::kMap) {
    return Errorf("kind %v is not a map", dst.type->kind == Kind::kList ? "slice" : dst.type->name);
  }
  const TypeInfo& elem = *dst.type->elem();
  // Entries can be records or references to records; the Owner field is looked up on the record
  // itself.
  const TypeInfo& record = elem.kind == Kind::kReference ? *elem.elem() : elem;
  const structmerge::FieldDesc* owner_field = record.FindField("Owner");
  if (owner_field == nullptr || owner_field->type->text == nullptr) {
    return Errorf("field %v of element type %v does not exist", "Owner", record.name);
  }
  // Null entries and records with nothing set count as the same.
  const auto empty = [&](const void* entry) {
    const void* r = Entry(elem, entry);
    return r == nullptr || record.zero(r);
  };
  // Another owner: a non-empty owner other than the system's (the rule of ApplyOwnedValues).
  const auto foreign = [&](const void* entry) {
    const void* r = Entry(elem, entry);
    if (r == nullptr) return false;
    const std::string& owner = *owner_field->type->text(record.FieldOf(r, "Owner"));
    return !owner.empty() && owner != service::v1::kSystemOwner;
  };
  for (const std::string& key : src.type->keys(src.ptr)) {
    const void* s = src.type->cfind(src.ptr, key);
    void* d = dst.type->find(dst.ptr, key);
    // A null source entry is inserted as it is; the second pass then erases it as empty.
    if (d == nullptr || empty(d)) {
      dst.type->insert(dst.ptr, key, s);
    } else if (!foreign(d)) {
      // Merges under the same options, so fields that the source leaves unset survive: value "5"
      // with reason "d2h5" merged with value "50" gives "50" and keeps the reason.
      if (Error err = structmerge::MergeValue(Value{&elem, d}, ConstValue{&elem, s}, opts)) {
        return err;
      }
    }
  }
  // Runs after the first pass, so that null entries it inserted are removed here as well.
  for (const std::string& key : dst.type->keys(dst.ptr)) {
    const void* d = dst.type->cfind(dst.ptr, key);
    if (empty(d)) {
      dst.type->erase(dst.ptr, key);
    } else if (!foreign(d) && Entry(elem, src.type->cfind(src.ptr, key)) == nullptr) {
      // A key missing from the source and one held as null both give nullptr here. With an empty
      // source map this clears all entries that have no foreign owner.
      dst.type->erase(dst.ptr, key);
    }
  }
  return {};
}

}  // namespace tessaly::merge
