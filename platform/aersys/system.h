// What the running system (`aersys run`) and the commands that talk to it share.
#pragma once

#include <cstdint>
#include <string>

#include "platform/api/wire.h"
#include "platform/base/wintypes.h"

namespace aer {

// manage.cpp: the management requests of the API socket, served inside `aersys run`.
DWORD HandleManagement(uint8_t op, const std::string& name, uint32_t argument, WireWriter* payload);

// The management codes that extend protocol.h's for devices: surprise removal and restart of one
// device (name: its instance id).
constexpr uint8_t kManageSurpriseRemove = 7;
constexpr uint8_t kManageRestart = 8;

// The variable through which `aersys start` learns that the system it started is ready: the
// descriptor of a pipe that `aersys run` writes one line to once everything runs.
constexpr const char* kReadyFdVariable = "AERLO_READY_FD";

}  // namespace aer
