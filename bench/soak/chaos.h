// The faults of a soak run, one thread: at random intervals it drops a plain port's device
// connection (data or command), refuses its settings requests or stalls its data for a while,
// and on a redundant port cuts one path of one channel while the other path of that channel is
// synced; ports that are open are preferred, so the faults meet data in flight.
#pragma once

#include "bench/soak/run.h"

namespace soak {

// The chaos thread's body; returns when run.stop is set, with every refusal and stall lifted.
// `redundantLive` tells whether the redundant ports take part in the run.
void ChaosThread(Run& run, bool redundantLive);

}  // namespace soak
