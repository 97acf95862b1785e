// The port's two channels on the driver's transport: open, callbacks, connect, send, receive,
// disconnect and close, with the time limits and results the rest of the engine relies on.
#include <initializer_list>

#include "drivers/engine/engine.h"
#include "platform/transport/transport.h"

using namespace aer::transport;

namespace {

void SetBits(TransportEndpoint* ch, ULONG bits) { __atomic_or_fetch(&ch->State, static_cast<LONG>(bits), __ATOMIC_SEQ_CST); }
void ClearBits(TransportEndpoint* ch, ULONG bits) { __atomic_and_fetch(&ch->State, ~static_cast<LONG>(bits), __ATOMIC_SEQ_CST); }

bool AsppOpenTdi(PortExtension* ext, TransportEndpoint* ch) {
  if (ch->Endpoint == nullptr) {
    ch->Endpoint = EndpointCreate(ext->Driver->Transport);
    if (ch->Endpoint == nullptr) return false;
  }
  // The socket stand-in has no separate address and connection objects: one endpoint is both,
  // associated from the start.
  SetBits(ch, ASPP_EP_ADDRESS_OPEN | ASPP_EP_ADDRESS_REF | ASPP_EP_CONNECTION_OPEN |
                  ASPP_EP_CONNECTION_REF | ASPP_EP_ASSOCIATED);
  return true;
}

bool AsppConnectTdi(TransportEndpoint* ch, ULONG timeoutMs) {
  if (!EndpointConnect(ch->Endpoint, ch->RemoteAddress, ch->RemotePort, timeoutMs)) return false;
  SetBits(ch, ASPP_EP_CONNECTED);
  return true;
}

void AsppDisconnectTdi(PortExtension* ext, TransportEndpoint* ch, bool abortive) {
  if (ch->Endpoint != nullptr) EndpointDisconnect(ch->Endpoint, abortive, ext->Config.NetTimeOut);
  ClearBits(ch, ASPP_EP_CONNECTED);
  ThreadWakeupReadPoll(ext);
}

void AsppCloseTdi(TransportEndpoint* ch) {
  if (ch->Endpoint != nullptr) EndpointDestroy(ch->Endpoint);
  ch->Endpoint = nullptr;
  __atomic_store_n(&ch->State, 0, __ATOMIC_SEQ_CST);
}

// A disconnect callback of either channel: the link is down; with SessionRecovery the poll
// thread reconnects unless the port is opening, closing or already reconnecting.
void ChannelLost(PortExtension* ext, TransportEndpoint* ch) {
  ClearBits(ch, ASPP_EP_CONNECTED);
  if (ch == &ext->CmdChannel) KeSetEvent(&ext->AnswerEvent, 0, FALSE);
  // A write the write thread holds for the channel fails now rather than wait for it.
  if (ch == &ext->DataChannel && ext->Config.ReturnError != 0) ThreadWakeupWrite(ext);
  LONG flags = __atomic_load_n(&ext->PortFlags, __ATOMIC_SEQ_CST);
  if (ext->Config.SessionRecovery != 0 &&
      (flags & (PORT_FLAG_OPENING | PORT_FLAG_CLOSING | PORT_FLAG_RECONNECTING)) == 0)
    ThreadWakeupPoll(ext);
}

}  // namespace

LONG AsppInit(EngineDriver* driver) {
  // Opens of several ports may get here at once: one reference is published, a transport made
  // meanwhile by another open is given back.
  if (__atomic_load_n(&driver->Transport, __ATOMIC_ACQUIRE) != nullptr) return 2;
  Transport* created = TransportCreate();
  if (created == nullptr) return 0;
  Transport* none = nullptr;
  if (!__atomic_compare_exchange_n(&driver->Transport, &none, created, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    TransportDestroy(created);
    return 2;
  }
  return 1;
}

void AsppRelease(EngineDriver* driver) {
  TransportDestroy(driver->Transport);
  driver->Transport = nullptr;
}

bool AsppOpen(PortExtension* ext) { return AsppOpenTdi(ext, &ext->DataChannel) && AsppOpenTdi(ext, &ext->CmdChannel); }

bool AsppSetEvent(PortExtension* ext) {
  EndpointSetCallbacks(ext->DataChannel.Endpoint, nullptr, AsppDataDisconnect, ext);
  SetBits(&ext->DataChannel, ASPP_EP_DISCONNECT_EVENT | ASPP_EP_EVENT_SET);
  EndpointSetCallbacks(ext->CmdChannel.Endpoint, AsppCmdReceive, AsppCmdDisconnect, ext);
  SetBits(&ext->CmdChannel, ASPP_EP_DISCONNECT_EVENT | ASPP_EP_RECEIVE_EVENT | ASPP_EP_EVENT_SET);
  return true;
}

ULONG AsppConnectTimeout(ULONG netTimeOut) {
  if (netTimeOut < 500) return 500;
  if (netTimeOut > 20000) return 20000;
  return netTimeOut;
}

ULONG AsppConnectTimeoutLegacy(ULONG netTimeOut) {
  return netTimeOut >= 500 && netTimeOut <= 20000 ? netTimeOut : 20000;
}

bool AsppConnect(PortExtension* ext, ULONG address, USHORT port) {
  ULONG timeout = AsppConnectTimeout(ext->Config.NetTimeOut);
  for (TransportEndpoint* ch : {&ext->CmdChannel, &ext->DataChannel}) {
    ch->RemoteAddress = address;
    ch->RemotePort = port;
  }
  ext->CmdCarryLength = 0;  // the event thread does not watch the command endpoint now
  return AsppConnectTdi(&ext->CmdChannel, timeout) && AsppConnectTdi(&ext->DataChannel, timeout);
}

bool AsppConnectDevice(PortExtension* ext) {
  ULONG timeout = AsppConnectTimeoutLegacy(ext->Config.NetTimeOut);
  ext->CmdChannel.RemoteAddress = ext->DataChannel.RemoteAddress = ext->Config.IPAddress;
  ext->CmdChannel.RemotePort = static_cast<USHORT>(ext->Config.CmdPort);
  ext->DataChannel.RemotePort = static_cast<USHORT>(ext->Config.DataPort);
  ext->CmdCarryLength = 0;  // the event thread does not watch the command endpoint now
  return AsppConnectTdi(&ext->CmdChannel, timeout) && AsppConnectTdi(&ext->DataChannel, timeout);
}

bool AsppIsConnected(TransportEndpoint* ch) {
  return (__atomic_load_n(&ch->State, __ATOMIC_SEQ_CST) & ASPP_EP_CONNECTED) != 0;
}

bool AsppDataEnding(PortExtension* ext) {
  return AsppIsConnected(&ext->DataChannel) && EndpointPeerEnded(ext->DataChannel.Endpoint);
}

bool AsppBothConnected(PortExtension* ext) {
  return AsppIsConnected(&ext->DataChannel) && AsppIsConnected(&ext->CmdChannel);
}

bool AsppDataEnter(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  LONG state = __atomic_load_n(&ext->DataChannel.State, __ATOMIC_SEQ_CST);
  bool usable = (state & ASPP_EP_CONNECTED) && !(state & ASPP_EP_PREAMBLE);
  if (usable) ext->DataUsers++;
  IoReleaseCancelSpinLock(irql);
  return usable;
}

void AsppDataLeave(PortExtension* ext) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  ext->DataUsers--;
  IoReleaseCancelSpinLock(irql);
}

namespace {

// Marks the data channel so that AsppDataEnter lets nobody in (in a reconnection's preamble, or
// no longer connected), then waits for the threads inside to leave. The channel is disconnected:
// a send or receive still under way ends at once.
void ShutDataUsersOut(PortExtension* ext, bool preamble) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (preamble) SetBits(&ext->DataChannel, ASPP_EP_PREAMBLE);
  else ClearBits(&ext->DataChannel, ASPP_EP_CONNECTED);
  IoReleaseCancelSpinLock(irql);
  for (;;) {
    IoAcquireCancelSpinLock(&irql);
    LONG users = ext->DataUsers;
    IoReleaseCancelSpinLock(irql);
    if (users == 0) return;
    LibSleepMs(1);
  }
}

}  // namespace

void AsppDataBeginPreamble(PortExtension* ext) { ShutDataUsersOut(ext, true); }

void AsppDataEndPreamble(PortExtension* ext) { ClearBits(&ext->DataChannel, ASPP_EP_PREAMBLE); }

bool AsppWriteCmdTcpWithTimeout(PortExtension* ext, const UCHAR* bytes, ULONG length, ULONG timeoutMs) {
  if (!AsppIsConnected(&ext->CmdChannel)) return false;
  return EndpointSend(ext->CmdChannel.Endpoint, bytes, length, timeoutMs, nullptr);
}

bool AsppWriteCmdTcp(PortExtension* ext, const UCHAR* bytes, ULONG length) {
  InterlockedExchange(&ext->Activity, 1);
  return AsppWriteCmdTcpWithTimeout(ext, bytes, length, 0);
}

bool AsppWriteDataTcp1(PortExtension* ext, const UCHAR* bytes, ULONG length, ULONG* sent) {
  size_t done = 0;
  bool ok = AsppIsConnected(&ext->DataChannel) &&
            EndpointSend(ext->DataChannel.Endpoint, bytes, length, 0, &done);
  InterlockedExchange(&ext->Activity, 1);
  *sent = static_cast<ULONG>(done > length ? length : done);
  return ok;
}

bool AsppSendPreamble(PortExtension* ext, bool data, const UCHAR* bytes, ULONG length) {
  TransportEndpoint* ch = data ? &ext->DataChannel : &ext->CmdChannel;
  if (!AsppIsConnected(ch)) return false;
  return EndpointSend(ch->Endpoint, bytes, length, ext->Config.NetTimeOut, nullptr);
}

bool AsppReceiveAck(PortExtension* ext) {
  // The two bytes may come in two segments; both are awaited, and nothing after them is taken.
  // A relay that accepted the connection and stays silent fails the exchange after NetTimeOut,
  // the bound of every network exchange, instead of holding the open or the reconnection.
  UCHAR* buffer = ext->RxTcpBuffer;
  ULONG limit = ext->Config.NetTimeOut != 0 ? ext->Config.NetTimeOut : 1;
  ULONGLONG deadline = KeQueryInterruptTime() + static_cast<ULONGLONG>(limit) * 10000;
  ULONG got = 0;
  while (got < 2 && AsppIsConnected(&ext->DataChannel)) {
    ULONGLONG now = KeQueryInterruptTime();
    if (now >= deadline) break;
    ULONG left = static_cast<ULONG>((deadline - now + 9999) / 10000);
    size_t n = EndpointReceive(ext->DataChannel.Endpoint, buffer + got, 2 - got, left);
    if (n == 0) break;
    got += static_cast<ULONG>(n);
  }
  bool ok = got == 2 && buffer[0] == 'O' && buffer[1] == 'K';
  RtlZeroMemory(buffer, ENGINE_RX_RECEIVE);
  return ok;
}

ULONG AsppReadData(PortExtension* ext, ULONG length) {
  if (!AsppIsConnected(&ext->DataChannel)) return 0;
  if (length > ENGINE_RX_RECEIVE) length = ENGINE_RX_RECEIVE;
  size_t n = EndpointReceive(ext->DataChannel.Endpoint, ext->RxTcpBuffer, length, 0);
  if (n == 0) return 0;
  InterlockedExchange(&ext->Activity, 1);
  LibRxBufferSaveData(ext, ext->RxTcpBuffer, static_cast<ULONG>(n));
  return static_cast<ULONG>(n);
}

void AsppDisconnect(PortExtension* ext) {
  bool abortive = (__atomic_load_n(&ext->PortFlags, __ATOMIC_SEQ_CST) & PORT_FLAG_RECONNECTING) != 0;
  bool dataFirst = !ext->Legacy && ext->Config.EnableSecure != 0 && ext->Config.KeepSecureConn == 0;
  if (dataFirst) {
    AsppDisconnectTdi(ext, &ext->DataChannel, abortive);
    AsppDisconnectTdi(ext, &ext->CmdChannel, abortive);
  } else {
    AsppDisconnectTdi(ext, &ext->CmdChannel, abortive);
    AsppDisconnectTdi(ext, &ext->DataChannel, abortive);
  }
}

void AsppClose(PortExtension* ext) {
  AsppCloseTdi(&ext->CmdChannel);
  // The read-poll and write threads use the data endpoint between AsppDataEnter and
  // AsppDataLeave: it goes only once they are out.
  ShutDataUsersOut(ext, false);
  AsppCloseTdi(&ext->DataChannel);
}

void AsppDataDisconnect(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  ChannelLost(ext, &ext->DataChannel);
}

void AsppCmdDisconnect(void* context) {
  auto* ext = static_cast<PortExtension*>(context);
  ChannelLost(ext, &ext->CmdChannel);
}
