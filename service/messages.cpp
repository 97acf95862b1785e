/*
 * Pairs each service message id from the header with its event-log text, where %2 and %3 are
 * insertion strings supplied at logging time. The table ends with a zero id and a null text.
 */
#include "service/messages.h"

namespace aer::svc {

const aer::MessageTableEntry kServiceMessages[] = {
    {SVC_MSG_AUTOIP_REFUSED,
     "Auto IP report for device %2 refused: its sender %3 is not an address it reports.\r\n"},
    {SVC_MSG_TLS_PIN_MISMATCH,
     "The device of %2 presented another TLS certificate than the one pinned for the port "
     "(TlsPin), SHA-256 %3; the port is not connected.\r\n"},
    {SVC_MSG_TLS_CHAIN_REFUSED,
     "The TLS certificate of the device of %2 does not chain to TlsCAFile (%3); the port is not "
     "connected.\r\n"},
    {SVC_MSG_REVERSE_KEY_INVALID,
     "The Reverse Pipelink device key ReverseKey must be 16 bytes of REG_BINARY; the value found "
     "has %2 bytes or another type. No Reverse Pipelink device is accepted until it is "
     "corrected.\r\n"},
    {0, nullptr},
};

}  // namespace aer::svc
