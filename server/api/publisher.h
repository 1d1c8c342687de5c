// The work after a commit, in one place: the store's thread hands the
// changes of each committed group here (on the event loop, before the
// group's callers resume), and this wakes the held polls and event
// streams concerned, sends the Web Push and sets the housekeeping timer.
// Handlers do none of it themselves, so a store call that runs again
// after its group was undone never does it twice. A change made by
// another instance (PostgreSQL's NOTIFY, server/wake_listener) only wakes.
#pragma once

#include <vector>

#include "server/api/context.h"
#include "server/store/change.h"

namespace qp::server {

class Housekeeping;

class Publisher {
 public:
  Publisher(const ServiceClock& clock, Hub& hub, Pusher& push, Housekeeping& housekeeping)
      : clock_(clock), hub_(hub), push_(push), housekeeping_(housekeeping) {}

  // Acts on committed changes, oldest first.
  void publish(std::vector<Change>&& changes);

 private:
  const ServiceClock& clock_;
  Hub& hub_;
  Pusher& push_;
  Housekeeping& housekeeping_;
};

}  // namespace qp::server
