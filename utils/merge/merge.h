// The definition merger: resolves a Definition's includes and extends through its lookupers.
//
// One merger is built at start-up and shared by the Definition and Provision reconcilers; it is
// only read afterwards.
#pragma once

#include "utils/lookup/lookup.h"

namespace tessaly::merge {

struct Definition {
  // Asked in order for every referenced definition.
  lookup::DefinitionLookupers Lookupers;
};

}  // namespace tessaly::merge
