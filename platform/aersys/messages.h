// The message table of aersys itself for the event log (source "aersys").
#pragma once

#include "platform/eventlog/eventlog.h"

#define MSG_AERSYS_INSTALLED 0x40FF0001u
#define MSG_AERSYS_STARTED 0x40FF0002u
#define MSG_AERSYS_STOPPED 0x40FF0003u

extern const aer::MessageTableEntry kAersysMessages[];
