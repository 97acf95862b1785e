/*
 * Parses client messages with a WireReader, field by field in wire order. A body is accepted only
 * when every field is present and within its bound and no byte is left over.
 */
#include "platform/api/request.h"

#include "platform/api/protocol.h"
#include "platform/api/wire.h"

namespace aer {

bool DecodeFirstMessage(const uint8_t* body, size_t length, ApiClientMessage* message) {
  WireReader in(body, length);
  if (!in.GetU8(&message->type)) return false;
  if (message->type == kApiManage)
    return in.GetU32(&message->id) && in.GetU8(&message->op) &&
           in.GetString(&message->name, kApiMaxName) && in.GetU32(&message->argument) && in.AtEnd();
  // Any type other than kApiOpen fails here.
  return message->type == kApiOpen && in.GetU32(&message->id) &&
         in.GetString(&message->name, kApiMaxName) && in.AtEnd();
}

bool DecodeHandleMessage(const uint8_t* body, size_t length, ApiClientMessage* message) {
  WireReader in(body, length);
  if (!in.GetU8(&message->type) || !in.GetU32(&message->id)) return false;
  // Cancel and close carry only the id, which has already been read.
  if (message->type == kApiCancel || message->type == kApiClose) return in.AtEnd();
  // outputLength is a plain u32 on the wire, so its bound is checked only after parsing; GetBytes
  // bounds the input itself.
  return message->type == kApiRequest && in.GetU8(&message->major) && in.GetU32(&message->code) &&
         in.GetU32(&message->outputLength) &&
         in.GetBytes(&message->input, &message->inputLength, kApiMaxData) && in.AtEnd() &&
         message->outputLength <= kApiMaxData;
}

}  // namespace aer
