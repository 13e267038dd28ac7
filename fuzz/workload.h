// The record fuzz targets' view of the benchmark's workload records (bench/records.h).
#pragma once

#include <type_traits>

#include "bench/records.h"
#include "fuzz/check.h"

namespace tessaly::fuzz {

// Settles the quantities a record holds (SettleQuantity); records without any stay as they are.
template <class T>
void SettleRecord(T& v) {
  if constexpr (std::is_same_v<T, bench::WorkloadList>) {
    for (bench::Workload& w : v.items) {
      for (auto* q : {&w.spec.limits.cpu, &w.spec.limits.ram, &w.spec.limits.root_fs}) {
        if (q->has_value()) SettleQuantity(**q);
      }
    }
  }
}

}  // namespace tessaly::fuzz
