#include "utils/merge/merge.h"
