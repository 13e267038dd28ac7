// Steps 7 to 9 of a Provision pass: the one Instance (found by the recorded name, else by the
// Provision's UID label, else created), its Config (found or prepared; written by the status hook
// or at the end of the pass), and the Provision's entries for every cluster, node, provided
// endpoint and dependency of the merged Definition.
#include <algorithm>
#include <string>

#include "apis/record/named.h"
#include "apis/service/v1/group.h"
#include "controllers/service/provision.h"
#include "controllers/service/provision_builder_common.h"
#include "controllers/service/provision_element.h"
#include "controllers/service/provision_internal.h"
#include "reconciler/owner.h"

namespace tessaly::controllers::service {

namespace {

// A Config not found under the Instance's name while this Provision has one under another name:
// the Config of an Instance that was deleted and made again.
Error takeOverConfig(const ProvisionReconciler& r, std::stop_token stop, provisionStepData& data,
                     v1::Config& cnf) {
  if (beingDeleted(data.prv) || data.prv.uid.empty()) return {};
  v1::ConfigList list;
  kube::ListOptions options;
  options.namespace_ = cnf.namespace_;
  options.labels = {{v1::LabelProvision, data.prv.uid}};
  if (Error err = r.Client->List(list, options, stop))
    return Errorf("unable to fetch config: %w", err);
  const v1::Config* old = nullptr;
  for (const v1::Config& item : list.items) {
    if (item.name != cnf.name && !beingDeleted(item)) old = &item;
  }
  if (old == nullptr) return {};
  // What others own in it (and its mode) goes over to the Config of the new Instance, which is
  // written at once, so that the old one can go.
  data.log.Warn("config of a former instance taken over", "config",
                old->namespace_ + "/" + old->name, "instance", cnf.name);
  cnf.labels = old->labels;
  cnf.annotations = old->annotations;
  cnf.data = old->data;
  cnf.data.Ensure().actual = cnf.name;
  for (const auto& [key, value] : data.prvLabels.Labels()) cnf.labels[key] = value;
  if (Error err = r.Upsert(stop, cnf, *data.cnfBefore)) return err;
  data.cnfBefore = cnf;
  if (Error err = r.Delete(stop, *old); err && !kube::IsNotFound(err)) return err;
  return {};
}

}  // namespace

Error ProvisionReconciler::stepInitInstance(std::stop_token stop, provisionStepData& data) const {
  v1::Provision& prv = data.prv;
  const bool deleting = beingDeleted(prv);
  elementQuery q;
  q.name = prv.spec->actual;
  q.namespace_ = prv.namespace_;
  const LabelMap lookup = provisionUIDLabels(data);
  q.labels = &lookup;
  q.deleting = deleting;
  q.make_again = true;
  q.log = &data.log;
  q.kind = "instance";
  v1::Instance ins;
  v1::Instance before;
  const std::string recorded = prv.namespace_ + "/" + q.name;
  q.read_error = [&](const Error& err) {
    return Errorf("unable to find actual instance %s: %w", recorded, err);
  };
  q.lookup_error = [](const Error& err) {
    return Errorf("unable to lookup actual instance: %w", err);
  };
  auto found = findElement<v1::Instance, v1::InstanceList>(*this, stop, q, ins, before);
  if (!found) return found.error();
  if (*found == elementSource::kNew) {
    ins.generate_name = data.def.spec->name + "-";
    ins.namespace_ = prv.namespace_;
    if (Error err = reconciler::SetControllerReference(prv, ins, *Scheme)) {
      return Errorf("unable to set controller reference for instance: %w", err);
    }
    // Made with the spec that step 13 gives every Instance, so that step has nothing to write.
    ins.spec.Ensure().dependencies.MarkPresent();
  }
  for (const auto& [key, value] : data.prvLabels.Labels()) ins.labels[key] = value;
  data.ins = std::move(ins);
  data.insBefore = std::move(before);
  if (!deleting) {
    // The finalizer goes on the stored Provision before the Instance is made: a Provision deleted
    // between the two would leave the Instance held by the teardown's finalizer with no teardown
    // to release it.
    if (std::find(data.prvBefore.finalizers.begin(), data.prvBefore.finalizers.end(),
                  FinalizerProvision) == data.prvBefore.finalizers.end()) {
      if (Error err = flushProvision(stop, data)) return err;
    }
    if (Error err = Upsert(stop, *data.ins, *data.insBefore)) return err;
  }
  prv.spec->actual = data.ins->name;
  data.prvUnwritten = true;
  // The name of a new Instance goes with the names of the Clusters, Nodes and Endpoints at the end
  // of step 18, or with the status of a step that stops the pass before: until then a pass finds
  // the Instance by the Provision's UID.
  if (!deleting) return {};
  return flushProvision(stop, data);
}

Error ProvisionReconciler::stepInitConfig(std::stop_token stop, provisionStepData& data) const {
  const v1::Instance& ins = *data.ins;
  // An Instance without a name (a dry run, or gone while deleting) has no Config to find or make.
  if (ins.name.empty()) return {};
  v1::Config cnf;
  if (Error err = Client->Get(kube::ObjectKey{ins.namespace_, ins.name}, cnf, stop)) {
    if (!kube::IsNotFound(err)) return Errorf("unable to fetch config: %w", err);
    cnf = v1::Config{};
    cnf.name = ins.name;
    cnf.namespace_ = ins.namespace_;
    if (Error err2 = reconciler::SetControllerReference(data.prv, cnf, *Scheme)) return err2;
    cnf.data.Ensure().mode = v1::ConfigModeReplace;
    data.cnfBefore.emplace();
    if (Error err2 = takeOverConfig(*this, stop, data, cnf)) return err2;
  } else {
    data.cnfBefore = cnf;
  }
  for (const auto& [key, value] : data.prvLabels.Labels()) cnf.labels[key] = value;
  cnf.data.Ensure().actual = ins.name;
  data.cnf = std::move(cnf);
  return {};
}

namespace {

Error checkClusterCount(std::size_t entries) {
  if (entries <= kMaxClusters) return {};
  return reconciler::ErrPermanent(
      Errorf("%d cluster entries exceed the limit of %d cluster entries", entries, kMaxClusters));
}

}  // namespace

Error ProvisionReconciler::stepInitialize(std::stop_token /*stop*/, provisionStepData& data) const {
  v1::ProvisionSpec& spec = *data.prv.spec;
  const v1::DefinitionSpec& def = *data.def.spec;
  if (Error err = checkClusterCount(std::max(def.clusters.size(), spec.clusters.size()))) {
    return err;
  }
  if (def.clusters.present()) {
    spec.clusters.MarkPresent();
    for (const auto& cdef : def.clusters) {
      if (!cdef) continue;
      if (record::FindByName(spec.clusters, cdef->name) == nullptr) {
        v1::ClusterProvision entry;
        entry.name = cdef->name;
        spec.clusters.push_back(std::move(entry));
      }
    }
    for (auto& entry : spec.clusters) {
      if (!entry) entry.emplace();  // a null entry names no cluster definition; reported below
      const v1::ClusterDefinition* cdef = record::FindLastByName(def.clusters, entry->name);
      if (cdef == nullptr) {
        return Errorf("%w: definition not found for cluster %s", ErrDefinitionNotReady,
                      entry->name);
      }
      if (entry->nodes.empty()) {
        const std::uint32_t initial = cdef->sizing ? cdef->sizing->initial : 0;
        if (initial > kMaxInitialNodes) {
          return reconciler::ErrPermanent(
              Errorf("cluster %s: sizing initial %d exceeds the limit of %d node entries",
                     entry->name, initial, kMaxInitialNodes));
        }
        for (std::uint32_t i = 0; i < initial; ++i) entry->nodes.push_back(v1::NodeProvision{});
      }
      if (cdef->provides.present()) {
        entry->endpoints.MarkPresent();
        for (const auto& provided : cdef->provides) {
          if (!provided) continue;
          if (record::FindByName(entry->endpoints, provided->name) == nullptr) {
            v1::EndpointProvision ep;
            ep.name = provided->name;
            entry->endpoints.push_back(std::move(ep));
          }
        }
      }
    }
  }
  if (Error err = checkClusterCount(spec.clusters.size())) return err;
  if (def.dependencies.present()) {
    spec.dependencies.MarkPresent();
    for (const auto& [name, dep] : def.dependencies) {
      auto& entry = spec.dependencies[name];
      if (!entry) entry.emplace();
    }
  }
  return {};
}

}  // namespace tessaly::controllers::service
