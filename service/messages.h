// The service's message table for the event log (source "aerdrvsvc"). The service logs nothing
// else: a refused Auto IP report, which would change where ports connect if it were taken, and a
// device refused by the TLS client, whose port then cannot open, and a ReverseKey that cannot be
// used, with which no Reverse Pipelink port can open.
#pragma once

#include "platform/eventlog/eventlog.h"

#define SVC_MSG_AUTOIP_REFUSED 0x80080001u
#define SVC_MSG_TLS_PIN_MISMATCH 0xC0080002u
#define SVC_MSG_TLS_CHAIN_REFUSED 0xC0080003u
#define SVC_MSG_REVERSE_KEY_INVALID 0xC0080004u

namespace aer::svc {

inline constexpr const char* kEventSource = "aerdrvsvc";
extern const aer::MessageTableEntry kServiceMessages[];

}  // namespace aer::svc
