#include "controllers/service/common.h"

#include "apis/core/v1/core.h"
#include "apis/kubefed/v1alpha1/dns.h"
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
