// The server end of the platform API socket, inside aersys (library aer_api_server).
#pragma once

#include <cstdint>
#include <string>

#include "platform/api/wire.h"
#include "platform/base/wintypes.h"

namespace aer {

// Answers one management request (protocol.h: ApiManageOp) with a Win32 error and a payload.
// Runs in the requesting connection's thread and may block.
typedef DWORD ApiManageHandler(uint8_t op, const std::string& name, uint32_t argument,
                               WireWriter* payload);

// Listens on `path` (a stale socket file there is replaced; mode 0660). The kernel must be
// running. False with a reason when the socket cannot be made.
bool ApiServerStart(const std::string& path, ApiManageHandler* handler, std::string* error);
// Stops accepting and removes the socket file, ends every connection (pending requests
// cancelled, then cleanup and close of its file) and waits until all are gone.
void ApiServerStop();

}  // namespace aer
