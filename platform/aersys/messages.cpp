/*
 * Holds the message texts for the aersys event-log source, keyed by message ID and ended by a null
 * entry.
 */
#include "platform/aersys/messages.h"

const aer::MessageTableEntry kAersysMessages[] = {
    {MSG_AERSYS_INSTALLED, "System root installed for Windows %2.\r\n"},
    {MSG_AERSYS_STARTED, "The system has started (pid %2).\r\n"},
    {MSG_AERSYS_STOPPED, "The system has stopped.\r\n"},
    {0, nullptr},
};
