#include "utils/lookup/lookup.h"
