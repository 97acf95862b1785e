#include "platform/aersys/messages.h"

const aer::MessageTableEntry kAersysMessages[] = {
    {MSG_AERSYS_INSTALLED, "System root installed for Windows %2.\r\n"},
    {0, nullptr},
};
