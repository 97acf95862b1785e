// The service's message table for the event log (source "aerdrvsvc"). The service logs nothing
// else: only a refused Auto IP report, which changes where ports connect if it were taken.
#pragma once

#include "platform/eventlog/eventlog.h"

#define SVC_MSG_AUTOIP_REFUSED 0x80080001u

namespace aer::svc {

inline constexpr const char* kEventSource = "aerdrvsvc";
extern const aer::MessageTableEntry kServiceMessages[];

}  // namespace aer::svc
