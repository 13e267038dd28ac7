// What is set higher up in a service's hierarchy (definition, cluster, node template; instance,
// cluster, node) applies lower down unless the lower level sets it itself: names, pod templates,
// labels, annotations and flags, combined with MergeOptions.
#pragma once

#include <span>
#include <utility>

#include "apis/core/v1/core.h"
#include "apis/meta/v1/meta.h"
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "utils/error/error.h"

namespace tessaly::merge {

// "missing": wrapped by the error of a flag without a value.
inline const Error ErrMissing = Error::New("missing");

// A value carried down the hierarchy with the error that stopped the merge; on an error, the value
// built so far.
template <class T>
struct [[nodiscard]] Inherited {
  T value;
  Error err;
};

// The catch-all name "*" becomes empty; with a parent an empty name takes the parent's name.
Error InheritName(service::v1::DefinitionMeta* meta,
                  const service::v1::RuntimeDefinitionMeta* parent);

// The templates merged in order into a new one (absent ones skipped); a leading "*" container
// takes the name of the next template's first container, so it serves as that container's
// template. On an error, the template built so far with the error. The templates stay unchanged.
Inherited<core::v1::PodSpec> InheritPodSpec(std::span<const core::v1::PodSpec* const> templates);

// Labels and annotations of the objects merged in order (a later non-empty value wins, a key only
// a later object has is added), then their spec flags merged by key and written as labels or
// annotations under "serviceflag.qel.vorn/<key>". Only labels and annotations are set (both
// present); on an error, the metadata built so far with the error.
Inherited<meta::v1::ObjectMeta> InheritInstanceMeta(const service::v1::Instance& instance);
Inherited<meta::v1::ObjectMeta> InheritClusterMeta(const service::v1::Instance& instance,
                                                   const service::v1::Cluster& cluster);
Inherited<meta::v1::ObjectMeta> InheritNodeMeta(const service::v1::Instance& instance,
                                                const service::v1::Cluster& cluster,
                                                const service::v1::Node& node);

// Writes every flag, in order: `to` "label" into the labels, anything else into the annotations,
// as the label text of its decoded value. A flag whose value is empty, null or not JSON stops with
// "flag value for key %s is %w" around ErrMissing.
Error applyFlags(meta::v1::ObjectMeta& meta,
                 const record::List<record::Opt<service::v1::NodeFlag>>& flags);

}  // namespace tessaly::merge
