// The service control manager of aersys (library aer_scm): starts own-process services as child
// processes with a control pipe, forwards control codes and keeps their status. The management
// requests of the API socket call these; every result is a Win32 error.
#pragma once

#include <string>

#include "platform/base/wintypes.h"
#include "platform/svcctl/winsvc.h"

namespace aer {

// Starts every service whose Type is own-process and whose Start is auto; a service that does
// not start is written to the event log and the others go on.
void ScmStartAutoServices();
// Returns once the service's dispatcher has connected and its entry is started.
DWORD ScmStartService(const std::string& name);
// Delivers a control code as ControlService does (codes a client may send; see scm.cpp) and
// returns the status after the handler has run.
DWORD ScmControlService(const std::string& name, DWORD control, SERVICE_STATUS* status);
// `processExit`: see aer::QueryServiceProcessExit.
DWORD ScmQueryService(const std::string& name, SERVICE_STATUS* status, int* processExit);
// Deletes the service key now, or marks the service and deletes the key once it has stopped.
DWORD ScmDeleteService(const std::string& name);
// Stops every running service: shutdown (or stop) control, then waits while it reports
// stop-pending; one that does not end in time is killed. Returns when none runs.
void ScmStopAll();

}  // namespace aer
