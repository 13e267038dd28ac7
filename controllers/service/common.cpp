#include "controllers/service/common.h"

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/service/v1/provision.h"
#include "controllers/service/common_dns.h"
#include "kube/client/validation.h"
#include "reconciler/owner.h"

namespace tessaly::controllers::service {

Error getOwnedConfigMap(const reconciler::CommonReconciler& rec, std::stop_token stop,
                        const kube::Object& owner, core::v1::ConfigMap& cm,
                        core::v1::ConfigMap& snapshot) {
  const meta::v1::ObjectMeta& meta = owner.GetObjectMeta();
  const kube::ObjectKey key{meta.namespace_, meta.name + "-qel"};
  Error err = rec.GetWithCopy(stop, key, cm, snapshot);
  if (!err) return {};
  if (!kube::IsNotFound(err)) {
    return Errorf("unable to fetch configmap %s: %w", key.namespace_ + "/" + key.name, err);
  }
  cm = core::v1::ConfigMap{};
  cm.namespace_ = key.namespace_;
  cm.name = key.name;
  snapshot = core::v1::ConfigMap{};
  return reconciler::SetControllerReference(owner, cm, *rec.Scheme);
}

bool recordedByItsProvision(kube::Client& client, std::stop_token stop, const kube::Object& object,
                            provisionEntry entry) {
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  const meta::v1::OwnerReference* owner = nullptr;
  for (const auto& ref : meta.owner_references) {
    if (ref.controller.value_or(false) && ref.kind == "Provision") owner = &ref;
  }
  if (owner == nullptr) return false;
  ::tessaly::service::v1::Provision prv;
  if (client.Get({meta.namespace_, owner->name}, prv, stop) || prv.uid != owner->uid ||
      !prv.spec.has_value()) {
    return false;
  }
  for (const auto& cluster : prv.spec->clusters) {
    if (!cluster) continue;
    if (entry == provisionEntry::kCluster && cluster->actual == meta.name) return true;
    if (entry == provisionEntry::kNode) {
      for (const auto& node : cluster->nodes) {
        if (node && node->actual == meta.name) return true;
      }
    }
    if (entry == provisionEntry::kEndpoint) {
      for (const auto& endpoint : cluster->endpoints) {
        if (endpoint && endpoint->actual == meta.name) return true;
      }
    }
  }
  return false;
}

Error getDNSEndpoint(kube::Client& client, std::stop_token stop, const std::string& name,
                     kubefed::v1alpha1::DNSEndpoint& dns) {
  if (name.empty()) return {};
  if (Error err = client.Get({kDNSNamespace, name}, dns, stop)) {
    return Errorf("unable to find dns endpoint %s/%s: %w", kDNSNamespace, name, err);
  }
  return {};
}

void labelRelatedUIDs(record::Map<std::string>& labels, const std::string& key_prefix,
                      const std::set<std::string>& uids, bool only) {
  if (only) {
    std::erase_if(labels, [&](const auto& label) {
      return label.first.starts_with(key_prefix) &&
             !uids.contains(label.first.substr(key_prefix.size()));
    });
  }
  for (const std::string& uid : uids) {
    const std::string key = key_prefix + uid;
    if (uid.empty() || !kube::LabelKeyErrors(key).empty()) continue;
    labels.MarkPresent();
    labels[key] = "";
  }
}

}  // namespace tessaly::controllers::service
