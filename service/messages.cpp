#include "service/messages.h"

namespace aer::svc {

const aer::MessageTableEntry kServiceMessages[] = {
    {SVC_MSG_AUTOIP_REFUSED,
     "Auto IP report for device %2 refused: its sender %3 is not an address it reports.\r\n"},
    {0, nullptr},
};

}  // namespace aer::svc
