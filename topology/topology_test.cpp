#include "topology/topology.h"
#include <gtest/gtest.h>
TEST(TopologyTest, Placeholder) {}
