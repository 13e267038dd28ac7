// Faults the local API server can be told to show its clients: a share of the resource requests
// answered with an error status instead of being served (nothing is done for them), and watch
// streams cut after a while, in the middle of a line. The draws come from a generator
// seeded by the settings, so the same settings and the same order of requests fail the same
// requests.
//
// Settings are read from the command line (localapi --fail-ratio ...) and from the JSON object of
// the admin endpoint (PUT /localapi/faults):
//   {"failRatio": 0.2, "failCodes": [429, 500], "seed": 7, "cutWatchesAfter": "2s",
//    "users": ["tessaly"], "failAfterWrite": true}
// Every key is optional; a key left out keeps its current value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::kube::localapi {

struct Faults {
  // The share of requests refused, from 0 (none) to 1 (all).
  double fail_ratio = 0;
  // The status codes of the refusals, each drawn as often as the others (400 to 599).
  std::vector<int> fail_codes = {429, 500};
  // The generator's seed; setting faults starts the generator again from it.
  std::uint64_t seed = 1;
  // A watch stream is cut once it has lasted this long; zero: never.
  std::chrono::milliseconds cut_watches_after{0};
  // Only the requests of these users meet faults; empty: everyone's.
  std::vector<std::string> users;
  // A refused write is carried out first and only its answer is the error, as when a server
  // fails after it stored the change: the client cannot tell whether it took effect. Reads are
  // refused before anything is done either way.
  bool fail_after_write = false;

  friend bool operator==(const Faults&, const Faults&) = default;
};

// `base` with the keys of the JSON object `text` applied; an error names the key.
Result<Faults> ParseFaults(std::string_view text, Faults base);
// Each item of "429,500" as a status code between 400 and 599.
Result<std::vector<int>> ParseFailCodes(std::string_view text);

// What the faults did so far.
struct FaultCounts {
  std::uint64_t failed = 0;              // requests refused
  std::map<int, std::uint64_t> by_code;  // of them, per status code
  std::uint64_t cut = 0;                 // watch streams cut
};

// The JSON document of the admin endpoint: {"faults": {...}, "counts": {...}}.
std::string FaultsDocument(const Faults& faults, const FaultCounts& counts);

// The faults in force, shared by every connection thread.
class FaultInjector {
 public:
  explicit FaultInjector(Faults faults = {});

  // Replaces the faults and starts the generator again from their seed.
  void Set(Faults faults);
  Faults Get() const;
  FaultCounts Counts() const;

  // The status code to refuse a request of `user` with; 0: serve it.
  int Draw(std::string_view user);
  // How long a watch of `user` may stream before it is cut; zero: it is not cut.
  std::chrono::milliseconds WatchCut(std::string_view user) const;
  void CountCut();

 private:
  bool Applies(std::string_view user) const;

  mutable std::mutex mu_;
  Faults faults_;
  std::mt19937_64 random_;
  FaultCounts counts_;
};

}  // namespace tessaly::kube::localapi
