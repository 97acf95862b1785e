// libFuzzer target of the engine's command-channel receive (AsppCmdReceive), on a bare port
// record: the input is a run of received blocks, each a length byte and that many bytes, so that
// messages cut between blocks go through the carry. After every block the port's command state
// must stay within its fields' bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/engine/engine.h"

namespace {

// The fields AsppCmdReceive writes, checked against what the messages can put there.
void CheckPort(const PortExtension& ext) {
  if (ext.CmdCarryLength >= sizeof ext.CmdCarry) abort();
  if (ext.AnswerLength > SIO_BUFFER_SIZE) abort();
  if (ext.HoldReasons > 0x1F) abort();
  if (ext.Extended > 1) abort();
  if ((ext.ModemStatus & ~ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE)) != 0) abort();
  if (ext.DeviceOutputCount > 0xFFFF) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto ext = std::make_unique<PortExtension>();
  std::memset(ext.get(), 0, sizeof(PortExtension));
  KeInitializeSpinLock(&ext->ControlLock);
  KeInitializeSemaphore(&ext->Threads[THREAD_POLL].Request, 0, 1);
  // No wait is pending, so raised events only gather in PendingEvents.
  ext->WaitMask = data[0] % 2 ? ~0u : 0u;
  size_t pos = 1;
  while (pos < size) {
    size_t length = data[pos++];
    if (length > size - pos) length = size - pos;
    // A heap copy of exactly the block, so that a read past its end is caught.
    std::vector<uint8_t> block(data + pos, data + pos + length);
    AsppCmdReceive(ext.get(), block.data(), block.size());
    CheckPort(*ext);
    pos += length;
  }
  return 0;
}
