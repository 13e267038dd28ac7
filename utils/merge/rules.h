// The one rule set with which the system combines two versions of a structured value, and the
// merge functions it adds to the engine's.
//
//   Error err = structmerge::Merge(&base, derived, &merge::MergeOptions);
//
// Overwrite and IgnoreEmpty on: a later non-zero value wins, zeros and absent values never
// override. Lists of named records merge entry by entry by their name or key field (node presets
// by position), other lists unite without duplicates, raw JSON and setting sources are replaced
// whole, owned-value maps follow the ownership rule, pod and service templates merge as JSON with
// their keyed lists (containers, env, ports, mounts, volumes, ...) by name or key.
//
// The types merged through `Merge<T>` are described once in utils/merge/describe.cpp.
#pragma once

#include "structmerge/structmerge.h"

namespace tessaly::merge {

// Built before main runs and only read afterwards; do not use it from static initialisers.
extern const structmerge::Options MergeOptions;

// Appends every source element that no destination element deeply equals.
Error mergeSliceUnique(const structmerge::Value& dst, const structmerge::ConstValue& src,
                       const structmerge::Options& opts);
// The scalar rule for a whole value (raw JSON, lists of setting sources).
Error replaceNonEmpty(const structmerge::Value& dst, const structmerge::ConstValue& src,
                      const structmerge::Options& opts);
// Owned values: a missing, null or entirely empty destination entry takes the source entry; an
// entry of another owner stays as it is; an entry of the system (owner "service.qel.vorn" or none)
// merges with the source entry. Then null and entirely empty entries go, and so do the system's
// entries that the source lacks or holds as null. Another owner's entries are never removed.
Error mergeOwnedValueMap(const structmerge::Value& dst, const structmerge::ConstValue& src,
                         const structmerge::Options& opts);

}  // namespace tessaly::merge
