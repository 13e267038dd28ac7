// What the manager runs beside its controllers, and the seam of its leader election.
#pragma once

#include <functional>
#include <stop_token>

#include "utils/error/error.h"

namespace tessaly::kube {

// Something the manager runs beside the controllers (an HTTP server, ...).
class Runnable {
 public:
  virtual ~Runnable() = default;
  // Runs until `stop` is requested. An error ends the manager's run with that error; returning
  // without one before `stop` just ends this runnable.
  virtual Error Start(std::stop_token stop) = 0;
  // True: runs only once this process leads (as the controllers do); false: from the start.
  virtual bool NeedLeaderElection() const { return true; }
};

// Takes part in a leader election for the manager.
class LeaderElector {
 public:
  virtual ~LeaderElector() = default;
  // Campaigns until `stop` is requested and calls `started_leading` once when this process leads.
  // Returns an error when leadership is lost or cannot be sought, nothing when stopped.
  virtual Error Run(std::stop_token stop, std::function<void()> started_leading) = 0;
  // Whether this process can show, now, that it holds the leadership it was given. The manager asks
  // before each pass and each write of what runs while leading, and refuses them when it cannot;
  // an elector that has no lease to show holds it while it leads.
  virtual bool HoldsLease() const { return true; }
};

}  // namespace tessaly::kube
