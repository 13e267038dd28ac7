/*
 * Combines names, pod templates, labels, annotations and flags across hierarchy levels through
 * structmerge::Merge with MergeOptions. The higher level is the destination and the lower one is
 * merged over it, so a non-empty lower value wins. The three metadata functions share one variadic
 * template, which gathers the flags of its objects and has applyFlags write them last. The first
 * error ends the work.
 */
#include "utils/merge/inherit.h"

#include <nlohmann/json.hpp>
#include <string>

#include "apis/service/v1/group.h"
#include "utils/conv/raw_json.h"
#include "utils/merge/rules.h"

namespace tessaly::merge {

namespace {

using Flags = record::List<record::Opt<service::v1::NodeFlag>>;

// The name of the first container of a template, or nullptr without one.
const nlohmann::json* FirstContainer(const core::v1::PodSpec& spec) {
  // The result points at the container itself inside the template's JSON, not at its name, so
  // changing that template can invalidate it.
  const nlohmann::json& v = spec.Get();
  if (!v.is_object()) return nullptr;
  auto it = v.find("containers");
  if (it == v.end() || !it->is_array() || it->empty()) return nullptr;
  return &it->front();
}

// Each fold follows the argument order, so the last object wins. Once err is set, merge_into does
// nothing more and applyFlags is not reached.
template <class... Objects>
Inherited<meta::v1::ObjectMeta> InheritMeta(const Objects&... objects) {
  Inherited<meta::v1::ObjectMeta> out;
  meta::v1::ObjectMeta& meta = out.value;
  meta.labels.MarkPresent();
  meta.annotations.MarkPresent();
  Error& err = out.err;
  auto merge_into = [&err](auto& dst, const auto& src) {
    if (!err) err = structmerge::Merge(&dst, src, &MergeOptions);
  };
  (merge_into(meta.annotations, objects.annotations), ...);
  (merge_into(meta.labels, objects.labels), ...);
  Flags flags;
  auto add_flags = [&](const auto& object) {
    if (object.spec.has_value()) merge_into(flags, object.spec->flags);
  };
  (add_flags(objects), ...);
  if (!err) err = applyFlags(meta, flags);
  return out;
}

}  // namespace

Error InheritName(service::v1::DefinitionMeta* meta,
                  const service::v1::RuntimeDefinitionMeta* parent) {
  if (meta == nullptr) return {};
  // Cleared before the merge, because "*" is non-empty and would win over the parent's name.
  if (meta->name == "*") meta->name.clear();
  if (parent == nullptr) return {};
  std::string name = parent->name;
  if (Error err = structmerge::Merge(&name, meta->name, &MergeOptions)) return err;
  meta->name = std::move(name);
  return {};
}

Inherited<core::v1::PodSpec> InheritPodSpec(std::span<const core::v1::PodSpec* const> templates) {
  Inherited<core::v1::PodSpec> out;
  core::v1::PodSpec& result = out.value;
  result.MutableObject();
  for (const core::v1::PodSpec* spec : templates) {
    if (spec == nullptr) continue;
    const nlohmann::json* next = FirstContainer(*spec);
    // Tests the merged result, not the previous template, so a "*" stays open across templates
    // without containers. The renaming must precede the merge, so that "*" and, say, "app" meet
    // under one name.
    if (const nlohmann::json* first = FirstContainer(result); first != nullptr && next != nullptr &&
                                                              first->is_object() &&
                                                              first->value("name", "") == "*") {
      nlohmann::json& named = result.Mutable()["containers"][0];
      named["name"] =
          next->is_object() ? next->value("name", nlohmann::json("")) : nlohmann::json("");
    }
    if (Error err = structmerge::Merge(&result, *spec, &MergeOptions)) {
      out.err = err;
      return out;
    }
  }
  return out;
}

Inherited<meta::v1::ObjectMeta> InheritInstanceMeta(const service::v1::Instance& instance) {
  return InheritMeta(instance);
}

Inherited<meta::v1::ObjectMeta> InheritClusterMeta(const service::v1::Instance& instance,
                                                   const service::v1::Cluster& cluster) {
  return InheritMeta(instance, cluster);
}

Inherited<meta::v1::ObjectMeta> InheritNodeMeta(const service::v1::Instance& instance,
                                                const service::v1::Cluster& cluster,
                                                const service::v1::Node& node) {
  return InheritMeta(instance, cluster, node);
}

Error applyFlags(meta::v1::ObjectMeta& meta, const Flags& flags) {
  for (const auto& flag : flags) {
    if (!flag.has_value()) continue;
    std::optional<std::string_view> raw;
    if (flag->value.present()) raw = flag->value.view();
    const nlohmann::json value = conv::RawMessageToIntf(raw);
    // Flags written before this one stay in meta.
    if (value.is_null()) return Errorf("flag value for key %s is %w", flag->key, ErrMissing);
    const std::string key = service::v1::FlagPrefix + flag->key;
    // Assignment replaces a value already merged under the same key, so a flag beats a plain
    // label. An empty `to` means annotation.
    if (flag->to == service::v1::FlagToLabel) {
      meta.labels[key] = conv::LabelString(value);
    } else {
      meta.annotations[key] = conv::LabelString(value);
    }
  }
  return {};
}

}  // namespace tessaly::merge
