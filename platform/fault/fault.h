// The failure switch: fails the Nth call of one kind in one program, so that a test can walk every
// failure of a scenario and see that each one is survived. It is armed from the file named by the
// environment variable AER_FAULT_FILE, one line "PROGRAM SITE N" (PROGRAM as the process's short
// name, SITE one of send, recv, connect, alloc, regwrite, N from 1). The file is read when the
// switch is first asked and again each time the process receives SIGUSR2, which also starts the
// counts afresh; every failure injected appends "PROGRAM SITE N PID" and the call's stack to the
// file's ".log" sibling.
// Without AER_FAULT_FILE the switch never fires and costs one atomic load per call.
//
// Socket calls are failed by the preloaded shim (tests/fault) for the whole process; the
// allocation and registry-write sites ask the switch themselves.
#pragma once

namespace aer::fault {

enum Site { kSend, kRecv, kConnect, kAlloc, kRegistryWrite, kSiteCount };

// Counts one call at `site`; true when this is the call to fail.
bool Hit(Site site);

}  // namespace aer::fault
