// Steps 12 and 13 of a Provision pass: one dependency Provision per dependency of the merged
// Definition (an own one named after the Provision and owned by it, or one shared Provision per
// operator definition in that definition's namespace), the companion of the pass, the wait for
// dependencies, and the dependency instances in the Instance.
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "apis/record/json.h"
#include "apis/record/json_value.h"
#include "apis/service/v1/group.h"
#include "companion/eventapi_v1.h"
#include "controllers/service/common.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_builders.h"
#include "controllers/service/provision_companion.h"
#include "controllers/service/provision_element.h"
#include "reconciler/owner.h"
#include "structmerge/structmerge.h"
#include "utils/conv/raw_json.h"
#include "utils/lookup/lookup.h"
#include "utils/merge/rules.h"
#include "valuepath/valuepath.h"

namespace tessaly::controllers::service {

namespace {

// The values the parent gives a dependency are a JSON merge patch over its settings: each member
// they name replaces the dependency's member as it is (false, 0, "" and shorter lists included),
// objects are patched member by member, a null removes the member, and members they do not name
// stay as they are.
Error patchSettings(nlohmann::json& settings, const nlohmann::json& patch) {
  if (!patch.is_object()) {
    return Errorf("values of type %s are no settings object", patch.type_name());
  }
  settings.merge_patch(patch);
  return {};
}

std::optional<std::string_view> rawView(const v1::RawJson& raw) {
  if (raw.absent()) return std::nullopt;
  return raw.view();
}

}  // namespace

Error applyDependencyProvisionSpec(v1::Provision& dependency, const std::string& key,
                                   const v1::Provision& prv, const provisionFlagLookup& lookup,
                                   const v1::RunDependency& run, const LabelMap& labels) {
  v1::ProvisionSpec spec;
  spec.vendor = run.vendor;
  spec.name = run.name;
  spec.version = run.version;
  if (dependency.spec) {
    if (Error err = structmerge::Merge(&spec, *dependency.spec, &merge::MergeOptions)) {
      return Errorf("unable to merge: %w", err);
    }
  }

  auto current = conv::RawMessageToMapStrIntf(rawView(spec.settings));
  if (!current) return Errorf("unable to unmarshal: %w", current.error());
  nlohmann::json settings = current->value_or(nlohmann::json::object());

  valuepath::Context overrides(nlohmann::json::object());
  for (const auto& o : run.settings) {
    if (!o) continue;
    nlohmann::json value;
    if (o->from == v1::DependencySettingFromValue && !o->value.empty()) {
      value = conv::RawMessageToIntf(o->value.view());
    } else if (o->from == v1::DependencySettingFromSetting) {
      const std::string& name = o->setting.empty() ? o->name : o->setting;
      if (lookup.settings.is_object()) {
        if (auto it = lookup.settings.find(name); it != lookup.settings.end()) value = *it;
      }
    } else {
      continue;
    }
    if (Error err = overrides.SetValue(o->name, std::move(value))) {
      return Errorf("unable to set dependency setting %s: %w", o->name, err);
    }
  }
  auto document = overrides.GetValueE(".");
  if (!document)
    return Errorf("unable to dynamically read dependency settings: %w", document.error());
  if (Error err = patchSettings(settings, *document)) return err;

  if (prv.spec) {
    auto own = conv::RawMessageToMapStrIntf(rawView(prv.spec->settings));
    if (own && *own) {  // a document that does not decode counts as absent
      auto member = valuepath::Context(**own).GetValueE("dependencies", key);
      if (member) {
        if (!member->is_null()) {
          if (Error err = patchSettings(settings, *member)) return err;
        }
      } else if (!Is(member.error(), valuepath::ErrPathDoesNotExist)) {
        return Errorf("unable to find values for the dependency: %w", member.error());
      }
    }
    // The user's values of the dependency entry itself reach the dependency last.
    if (auto it = prv.spec->dependencies.find(key);
        it != prv.spec->dependencies.end() && it->second) {
      auto entry = conv::RawMessageToMapStrIntf(rawView(it->second->settings));
      if (!entry) {
        return Errorf("unable to read the settings of dependency %s: %w", key, entry.error());
      }
      if (*entry) {
        if (Error err = patchSettings(settings, **entry)) return err;
      }
    }
  }

  Result<std::string> encoded = record::json::WriteJsonValue(settings);
  if (!encoded) return encoded.error();
  spec.settings = v1::RawJson(std::move(*encoded));
  dependency.spec = std::move(spec);
  dependency.labels.MarkPresent();
  for (const auto& [k, v] : labels) dependency.labels[k] = v;
  return checkObjectLabels(
      "provision " + dependency.namespace_ + "/" +
          (dependency.name.empty() ? dependency.generate_name : dependency.name),
      dependency.labels);
}

std::unique_ptr<companion::Provision> newEventCompanion(kube::Client* client,
                                                        const kube::Scheme* scheme, log::Logger log,
                                                        bool dry_run) {
  auto made = std::make_unique<companion::EventapiV1>();
  made->Client = client;
  made->Scheme = scheme;
  made->Log = std::move(log);
  made->DryRun = dry_run;
  return made;
}

namespace {

// Whether the Instance as stored names where the instance of that dependency is.
bool recordsDependency(const std::optional<v1::Instance>& ins, const std::string& key) {
  if (!ins || !ins->spec) return false;
  auto it = ins->spec->dependencies.find(key);
  return it != ins->spec->dependencies.end() && it->second && !it->second->actual.empty();
}

// The labels of a dependency Provision: its dependant and its element; a shared one (its Definition
// has an operator) is the dependant "shared", its element the Definition's namespace and service
// name, with the operator's flags.
LabelMap dependencyLabels(const std::string& dependant_uid, const std::string& key,
                          const v1::Definition& found) {
  LabelMap labels{{v1::LabelDependant, dependant_uid}, {v1::LabelElement, key}};
  if (!found.spec || !found.spec->operator_) return labels;
  const v1::Operator& op = *found.spec->operator_;
  labels[v1::LabelDependant] = "shared";
  labels[v1::LabelElement] = found.namespace_ + "-" + found.spec->name;
  for (const auto& flag : op.flags) {
    if (!flag) continue;
    std::optional<std::string_view> raw;
    if (flag->value.present()) raw = flag->value.view();
    labels[v1::FlagPrefix + flag->key] = conv::LabelString(conv::RawMessageToIntf(raw));
  }
  return labels;
}

// Names a dependency Provision the pass makes: a shared one after its Definition's service name
// with the rest left to the server, an own one after the Provision and the key, controlled by the
// Provision.
Error nameNewDependency(v1::Provision& object, const v1::Provision& prv, const std::string& key,
                        const v1::Definition& found, const kube::Scheme& scheme) {
  if (found.spec && found.spec->operator_) {
    object.generate_name = found.spec->name + "-";
    return checkName("provision", object.generate_name, true);
  }
  object.name = prv.name + "-" + key;
  if (Error err = checkName("provision", object.name, false)) return err;
  if (Error err = reconciler::SetControllerReference(prv, object, scheme)) {
    return Errorf("unable to set controller reference for dependency %s: %w", key, err);
  }
  return {};
}

}  // namespace

bool usesEventCompanion(std::string_view operator_version) {
  return operator_version == "1" || operator_version == "1.0";
}

Error ProvisionReconciler::stepUpsertDependencyProvisions(std::stop_token stop,
                                                          provisionStepData& data) const {
  v1::Provision& prv = data.prv;
  const bool deleting = beingDeleted(prv);
  auto deps = DefinitionMerger->Lookupers.GetDependencies(stop, &data.def);
  if (!deps) return deps.error();
  std::set<std::string> shared_uids;
  for (const auto& [key, dep] : *deps) {
    const v1::Definition& found = dep.Definition;
    const bool shared = found.spec && found.spec->operator_;
    if (shared) data.opDef = *found.spec->operator_;
    const LabelMap labels = dependencyLabels(prv.uid, key, found);
    // Labels the server refuses would make every lookup and write fail, for ever.
    if (Error err = checkObjectLabels("dependency provision " + key, labels)) return err;

    // An own dependency lives in the Provision's namespace, a shared one in its Definition's:
    // recorded names and labels are looked up there only, so that no other tenant's Provision is
    // taken for one.
    const std::string ns = shared ? found.namespace_ : prv.namespace_;
    v1::PrimaryDependencyProvision& entry = prv.spec->dependencies[key].Ensure();
    prv.spec->dependencies.MarkPresent();
    elementQuery q;
    q.name = entry.actual;
    q.namespace_ = ns;
    LabelMap lookup = labels;
    lookup.erase(v1::LabelElement);
    q.labels = &lookup;
    q.element = labels.at(v1::LabelElement);
    q.keep_element_label = true;
    q.deleting = deleting;
    v1::Provision object;
    v1::Provision snapshot;
    const std::string recorded = ns + "/" + q.name;
    q.read_error = [&](const Error& err) {
      return Errorf("unable to find actual dependency provision %s: %w", recorded, err);
    };
    q.lookup_error = [](const Error& err) {
      return Errorf("unable to lookup actual provision: %w", err);
    };
    auto source = findElement<v1::Provision, v1::ProvisionList>(*this, stop, q, object, snapshot);
    if (!source) return source.error();
    // The operator's agent answers the hooks of the Provisions whose stored Instance names its
    // Instance. A Provision deleted before that was ever recorded (its passes stopped earlier) or
    // whose shared dependency never was made or is gone names none: nobody would answer its
    // teardown, and its finalizer would stay for good.
    const bool no_operator =
        deleting && (*source == elementSource::kNew || *source == elementSource::kAbsent ||
                     !recordsDependency(data.insBefore, key));
    if (shared && usesEventCompanion(found.spec->operator_->version) && !no_operator) {
      data.companion = EventCompanion(Client, Scheme, data.log.With("companion", "v1"), DryRun);
    }
    if (*source == elementSource::kNew) {
      object.namespace_ = ns;
      if (Error err = nameNewDependency(object, prv, key, found, *Scheme)) return err;
    }
    if (!deleting) {
      // A reference without vendor names the Definition found beside the depending one: the
      // dependency Provision is given that namespace, or it would look for the name in its own
      // namespace (the user's) and find another Definition or none.
      v1::RunDependency run = dep.Source;
      if (run.vendor.empty()) run.vendor = found.namespace_;
      if (Error err = applyDependencyProvisionSpec(object, key, prv, data.lookup, run, labels)) {
        return Errorf("unable to apply expected dependency provision fields: %w", err);
      }
      if (shared) {
        // Never updated by the Provisions that depend on it.
        if (object.uid.empty()) {
          if (Error err = Create(stop, object, snapshot)) return err;
        }
      } else if (Error err = Upsert(stop, object, snapshot)) {
        return err;
      }
    }
    entry.actual = object.name;
    // Where the dependency is, not where the entry claimed it was.
    if (!object.namespace_.empty()) {
      entry.namespace_ = object.namespace_ != prv.namespace_ ? object.namespace_ : std::string();
    }
    data.prvDeps[key] = object;
    // A shared dependency is named by its UID on its dependant, so that its change finds the
    // dependant through the cache's index (an own one finds it through its owner reference).
    if (shared && !object.uid.empty()) shared_uids.insert(object.uid);
    // The names and labels are written before the wait, for the dependency's change to find them.
    // The teardown never waits: a dependency that is not "ok" (or is gone) must not keep the
    // finalizer.
    const bool ok = object.status && object.status->phase == v1::StatusPhaseOk;
    if (dep.Source.wait && !ok && !deleting) {
      labelRelatedUIDs(prv.labels, v1::LabelPrefixDependency, shared_uids, false);
      data.prvUnwritten = true;
      if (Error err = flushProvision(stop, data)) return err;
      return reconciler::ErrWaiting(Errorf("for dependency %s to be provisioned", object.name));
    }
  }
  labelRelatedUIDs(prv.labels, v1::LabelPrefixDependency, shared_uids, true);
  data.prvUnwritten = true;
  return {};
}

Error ProvisionReconciler::stepPersistDependencies(std::stop_token stop,
                                                   provisionStepData& data) const {
  v1::Instance& ins = *data.ins;
  v1::InstanceSpec& spec = ins.spec.Ensure();
  spec.dependencies.MarkPresent();
  for (const auto& [key, run] : data.def.spec->dependencies) {
    v1::InstanceDependency& dep = spec.dependencies[key].Ensure();
    auto it = data.prvDeps.find(key);
    dep.actual = it != data.prvDeps.end() && it->second.spec ? it->second.spec->actual : "";
    auto entry = data.prv.spec->dependencies.find(key);
    dep.namespace_ = entry != data.prv.spec->dependencies.end() && entry->second
                         ? entry->second->namespace_
                         : "";
  }
  if (beingDeleted(data.prv)) return {};
  return Upsert(stop, ins, *data.insBefore);
}

}  // namespace tessaly::controllers::service
