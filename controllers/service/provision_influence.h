// The Config's influence on the values of derived objects. Each function records the values the
// system computed for one map of an element (labels, annotations, settings, flags, limits,
// extensions, credentials) in the element's Config map as owned by "service.qel.vorn", merged by
// the owned-value rule of the shared merge rules, and hands back in the target what the Config then
// holds: another owner's value replaces the computed one, a key only the Config holds is added.
//
// Both arguments are changed in place. A null pointer is "unable to influence with nil value". An
// absent Config map or target is treated as empty and stays absent when it ends empty.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "apis/record/containers.h"
#include "apis/record/opt.h"
#include "apis/service/v1/common.h"
#include "apis/service/v1/config.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

namespace v1 = ::tessaly::service::v1;

// Identity of every failure to influence for want of a place to read or write.
inline const Error ErrUnableToInfluence = Error::New("unable to influence");

// Texts (labels, annotations). The Config's values come back as text: a string its
// text, a number or boolean its plain form, anything else the empty text.
Error influenceMapStrStr(v1::OwnedValueMap* cnf, record::Map<std::string>* target);
// Credentials: as influenceMapStrStr, but a value of the Config reaches the Instance unaltered: a
// number in the exact text the Config holds, an object or a list as its compact JSON text.
Error influenceCredentials(v1::OwnedValueMap* cnf, record::Map<std::string>* target);
// Decoded values (settings): a JSON object; null counts as absent. A Config value that is empty or
// no JSON comes back as null.
Error influenceMapStrIntf(v1::OwnedValueMap* cnf, nlohmann::json* target);
// Flags: the list comes back rebuilt from the Config, sorted by key; each flag keeps the `to` of
// the last computed flag of its key, else "annotation".
Error influenceNodeFlags(v1::OwnedValueMap* cnf, record::List<v1::Opt<v1::NodeFlag>>* target);
// Limits under the keys "cpu", "ram", "rootfs" as quantity texts; a Config value that is no
// quantity is returned as the parse error.
Error influenceLimits(v1::OwnedValueMap* cnf, v1::Opt<v1::Limits>* target);
// Extensions: per extension name its values; an extension no longer computed loses the system's
// values in the Config and keeps the other owners'.
Error influenceExtensions(record::Map<v1::Opt<v1::ConfigExtension>>* cnf,
                          record::Map<v1::Opt<v1::ExtensionEntry>>* target);

}  // namespace tessaly::controllers::service
