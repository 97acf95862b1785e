// The six WMI data blocks of a port, read-only, one instance each.
#include <cstring>

#include "drivers/aerdrv/aerdrv.h"

namespace {

constexpr GUID kPortNameGuid = {0xA0EC11A8, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kCommDataGuid = {0xEDB16A62, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kHwDataGuid = {0x270B9B86, 0xB16D, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kPerfDataGuid = {0x56415ACC, 0xB16D, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kPropertiesGuid = {0x8209EC2A, 0x2D6B, 0x11D2, {0xBA, 0x49, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};
constexpr GUID kFlowGuid = {0x12FC95C1, 0xCD81, 0x11D3, {0x84, 0xD5, 0x00, 0x00, 0xE8, 0xCB, 0xD3, 0x21}};

// These values index g_guids and are the guidIndex the callbacks receive. WMI_BLOCKS is their
// count and the bound checked on every request.
enum WmiBlock { WMI_PORT_NAME = 0, WMI_COMM_DATA, WMI_HW_DATA, WMI_PERF_DATA, WMI_PROPERTIES, WMI_FLOW, WMI_BLOCKS };

// Each entry registers one instance and no flags. The order must match WmiBlock.
WMIGUIDREGINFO g_guids[WMI_BLOCKS] = {
    {&kPortNameGuid, 1, 0}, {&kCommDataGuid, 1, 0},   {&kHwDataGuid, 1, 0},
    {&kPerfDataGuid, 1, 0}, {&kPropertiesGuid, 1, 0}, {&kFlowGuid, 1, 0},
};

// The communication data block as WMI readers lay it out.
struct WmiCommData {
  ULONG BaudRate;
  ULONG BitsPerByte;
  ULONG Parity;  // none 0, odd 1, even 2, space 3, mark 4
  // This one-byte field is followed by three bytes of padding, which puts StopBits at offset 16.
  BOOLEAN ParityCheckEnable;
  ULONG StopBits;  // 1: 0, 1.5: 1, 2: 2
  ULONG XoffCharacter;
  ULONG XoffXmitThreshold;
  ULONG XonCharacter;
  ULONG XonXmitThreshold;
  ULONG MaximumBaudRate;
  ULONG MaximumOutputBufferSize;
  ULONG MaximumInputBufferSize;
  // The thirteen one-byte flags fill offsets 48 to 60, with IsBusy last. That makes 61 bytes,
  // padded to 64.
  BOOLEAN Support16BitMode, SupportDTRDSR, SupportIntervalTimeouts, SupportParityCheck, SupportRTSCTS,
      SupportXonXoff, SettableBaudRate, SettableDataBits, SettableFlowControl, SettableParity, SettableParityCheck,
      SettableStopBits, IsBusy;
};
// These asserts fix the layout readers expect. A field added or resized breaks the build here
// rather than the readers.
static_assert(sizeof(WmiCommData) == 64);
static_assert(offsetof(WmiCommData, IsBusy) == 60);

// The hardware block is always reported as 40 zero bytes.
constexpr ULONG kHwDataSize = 40;
// The properties block is SERIAL_COMMPROP followed by four zero bytes.
constexpr ULONG kPropertiesSize = sizeof(SERIAL_COMMPROP) + 4;
// The flow block holds two USHORTs followed by four zero bytes.
constexpr ULONG kFlowSize = 8;

// Maps parity to the block's numbering. Any value not listed, including none, gives 0.
ULONG WmiParity(UCHAR parity) {
  switch (parity) {
    case ODD_PARITY: return 1;
    case EVEN_PARITY: return 2;
    case SPACE_PARITY: return 3;
    case MARK_PARITY: return 4;
    default: return 0;
  }
}

// STOP_BITS_1_5 gives 1 and STOP_BITS_2 gives 2. Every other value gives 0.
ULONG WmiStopBits(UCHAR stopBits) { return stopBits == STOP_BITS_1_5 ? 1 : stopBits == STOP_BITS_2 ? 2 : 0; }

// Instances are named after the PDO, and the block schema comes from the named resource.
NTSTATUS QueryRegInfo(DEVICE_OBJECT* device, ULONG* regFlags, UNICODE_STRING*, const char** registryPath,
                      const char** mofResourceName, DEVICE_OBJECT** pdo) {
  *regFlags = WMIREG_FLAG_INSTANCE_PDO;
  *registryPath = g_AerDriver.RegistryPath;
  *mofResourceName = "MofResource";
  *pdo = AerDev(device)->Pdo;
  return STATUS_SUCCESS;
}

// Writes the block into `out` (at least its size) and returns its size.
ULONG BuildBlock(AerDevice* dev, ULONG index, UCHAR* out) {
  PortExtension* ext = &dev->Port;
  KIRQL irql;
  switch (index) {
    // The block is a byte-length prefix followed by wide characters. For example, a four-character
    // name gives length 8 and returns 10 bytes.
    case WMI_PORT_NAME: {
      auto length = static_cast<USHORT>(std::strlen(ext->PortName) * sizeof(WCHAR));
      std::memcpy(out, &length, 2);
      for (USHORT i = 0; i < length / 2; ++i) {
        // Going through unsigned char makes bytes above 0x7F widen to 0x0080–0x00FF instead of
        // being sign-extended.
        WCHAR c = static_cast<unsigned char>(ext->PortName[i]);
        std::memcpy(out + 2 + i * 2, &c, 2);
      }
      return 2u + length;
    }
    // The cached block comes from WmiFillCommData. Only IsBusy is refreshed on each query.
    case WMI_COMM_DATA: {
      WmiCommData data;
      std::memcpy(&data, dev->WmiCommData, sizeof data);
      data.IsBusy = __atomic_load_n(&dev->Busy, __ATOMIC_SEQ_CST) != 0;
      std::memcpy(out, &data, sizeof data);
      return sizeof data;
    }
    case WMI_HW_DATA:
      std::memset(out, 0, kHwDataSize);
      return kHwDataSize;
    // Both counters are read under the cancel spin lock, and the other statistics stay zero.
    case WMI_PERF_DATA: {
      SERIALPERF_STATS stats{};
      IoAcquireCancelSpinLock(&irql);
      stats.ReceivedCount = ext->ReceivedCount;
      stats.TransmittedCount = ext->TransmittedCount;
      IoReleaseCancelSpinLock(irql);
      std::memcpy(out, &stats, sizeof stats);
      return sizeof stats;
    }
    case WMI_PROPERTIES: {
      SERIAL_COMMPROP properties;
      IoctlGetProperties(ext, &properties);
      std::memcpy(out, &properties, sizeof properties);
      std::memset(out + sizeof properties, 0, 4);
      return kPropertiesSize;
    }
    // Reached only for WMI_FLOW, because QueryDataBlock rejects any index of WMI_BLOCKS or above.
    default: {
      // The two locks are taken one after the other and never held together.
      KeAcquireSpinLock(&ext->SettingsLock, &irql);
      SERIAL_HANDFLOW flow = ext->HandFlow;
      KeReleaseSpinLock(&ext->SettingsLock, irql);
      IoAcquireCancelSpinLock(&irql);
      ULONG dtrRts = ext->DtrRts;
      IoReleaseCancelSpinLock(irql);
      // The low 16 bits of DtrRts are kept. 0x100 is added when DTR is set and 0x200 when RTS is
      // set.
      auto lines = static_cast<USHORT>(dtrRts);
      if (dtrRts & SERIAL_DTR_STATE) lines |= 0x100;
      if (dtrRts & SERIAL_RTS_STATE) lines |= 0x200;
      // Combines the CTS handshake bit from ControlHandShake with the auto-transmit, auto-receive
      // and RTS-handshake bits from FlowReplace.
      auto handshake = static_cast<USHORT>(
          (flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) |
          (flow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_RTS_HANDSHAKE)));
      std::memcpy(out, &lines, 2);
      std::memcpy(out + 2, &handshake, 2);
      std::memset(out + 4, 0, 4);
      return kFlowSize;
    }
  }
}

NTSTATUS QueryDataBlock(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex, ULONG, ULONG, ULONG* instanceLengthArray,
                        ULONG bufferAvail, UCHAR* buffer) {
  if (guidIndex >= WMI_BLOCKS) return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, IO_NO_INCREMENT);
  // Sized for the largest block, properties, plus 64 bytes.
  UCHAR block[kPropertiesSize + 64];
  ULONG size = BuildBlock(AerDev(device), guidIndex, block);
  // A short buffer gets the needed size back so the caller can retry. For example, 32 bytes
  // offered for the 64-byte comm block returns BUFFER_TOO_SMALL with 64.
  if (bufferAvail < size) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, size, IO_NO_INCREMENT);
  std::memcpy(buffer, block, size);
  *instanceLengthArray = size;
  return WmiCompleteRequest(device, irp, STATUS_SUCCESS, size, IO_NO_INCREMENT);
}

NTSTATUS SetDataBlock(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex, ULONG, ULONG, UCHAR*) {
  // Every block is read-only: a known GUID gets STATUS_INVALID_DEVICE_REQUEST and an unknown one
  // STATUS_WMI_GUID_NOT_FOUND.
  NTSTATUS status = guidIndex >= WMI_BLOCKS ? STATUS_WMI_GUID_NOT_FOUND : STATUS_INVALID_DEVICE_REQUEST;
  return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

NTSTATUS SetDataItem(DEVICE_OBJECT* device, IRP* irp, ULONG guidIndex, ULONG, ULONG, ULONG, UCHAR*) {
  NTSTATUS status = guidIndex >= WMI_BLOCKS ? STATUS_WMI_GUID_NOT_FOUND : STATUS_INVALID_DEVICE_REQUEST;
  return WmiCompleteRequest(device, irp, status, 0, IO_NO_INCREMENT);
}

}  // namespace

// WmiDispatch hands dev->Wmi to WmiSystemControl, so these callbacks and the GUID list must be set
// before any WMI IRP arrives.
void WmiInitContext(AerDevice* dev) {
  dev->Wmi.GuidCount = WMI_BLOCKS;
  dev->Wmi.GuidList = g_guids;
  dev->Wmi.QueryWmiRegInfo = QueryRegInfo;
  dev->Wmi.QueryWmiDataBlock = QueryDataBlock;
  dev->Wmi.SetWmiDataBlock = SetDataBlock;
  dev->Wmi.SetWmiDataItem = SetDataItem;
}

// Builds the snapshot that BuildBlock copies for the comm block, so its settings change only when
// this runs again. Flow limits are read under SettingsLock, and line settings and characters under
// the cancel spin lock.
void WmiFillCommData(AerDevice* dev) {
  PortExtension* ext = &dev->Port;
  WmiCommData data{};
  KIRQL irql;
  KeAcquireSpinLock(&ext->SettingsLock, &irql);
  data.XoffXmitThreshold = static_cast<ULONG>(ext->HandFlow.XoffLimit);
  data.XonXmitThreshold = static_cast<ULONG>(ext->HandFlow.XonLimit);
  KeReleaseSpinLock(&ext->SettingsLock, irql);
  IoAcquireCancelSpinLock(&irql);
  data.BaudRate = ext->BaudRate;
  data.BitsPerByte = ext->LineControl.WordLength;
  data.Parity = WmiParity(ext->LineControl.Parity);
  data.StopBits = WmiStopBits(ext->LineControl.StopBits);
  data.XoffCharacter = ext->Chars.XoffChar;
  data.XonCharacter = ext->Chars.XonChar;
  IoReleaseCancelSpinLock(irql);
  // Parity checking is reported as enabled for any parity other than none.
  data.ParityCheckEnable = data.Parity != 0;
  data.MaximumBaudRate = 115200;
  data.MaximumOutputBufferSize = 0xFFFFFFFFu;
  data.MaximumInputBufferSize = 0;
  data.Support16BitMode = FALSE;
  // The chained assignment sets all eleven flags to TRUE. IsBusy stays zero here and is filled on
  // each query.
  data.SupportDTRDSR = data.SupportIntervalTimeouts = data.SupportParityCheck = data.SupportRTSCTS =
      data.SupportXonXoff = data.SettableBaudRate = data.SettableDataBits = data.SettableFlowControl =
          data.SettableParity = data.SettableParityCheck = data.SettableStopBits = TRUE;
  std::memcpy(dev->WmiCommData, &data, sizeof data);
}

// WmiSystemControl has already completed IrpProcessed requests. IrpNotCompleted requests are
// completed here with the status it set. Any other disposition goes down the stack untouched.
NTSTATUS WmiDispatch(DEVICE_OBJECT* device, IRP* irp) {
  AerDevice* dev = AerDev(device);
  SYSCTL_IRP_DISPOSITION disposition;
  NTSTATUS status = WmiSystemControl(&dev->Wmi, device, irp, &disposition);
  switch (disposition) {
    case IrpProcessed:
      return status;
    case IrpNotCompleted:
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    default:
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(dev->Lower, irp);
  }
}
