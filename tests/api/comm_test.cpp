// The comm helpers, in process, against a recording serial driver: which control codes each helper
// sends, in which order, with which data, and how it reads the answers back.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/api/api.h"
#include "platform/api/inproc.h"
#include "platform/base/serial.h"
#include "platform/kernel/host.h"

namespace aer {
namespace {

// One control request as the recording driver saw it: the code and a copy of the input bytes,
// taken before any answer overwrites the shared buffer.
struct Call {
  ULONG code;
  std::vector<uint8_t> input;
};

// The recording driver: one device \Device\Rec0 (link REC0) that stores every control request and
// answers the GET codes from a settings record the test fills in. A code in gRefuse fails with
// STATUS_INVALID_PARAMETER.
std::mutex gMutex;
// Requests are kept in arrival order; SetUp empties the list before each test, and tests empty it
// again right before the calls they check.
std::vector<Call> gCalls;  // guarded by gMutex
// SetUp sets this back to 0 before each test, so a refusal set by one test does not carry into the
// next.
ULONG gRefuse = 0;
// Never reset between tests: whatever SetCommState writes stays, so the fixed values the
// GetCommState test expects hold only while it runs before the tests that set state.
struct {
  SERIAL_BAUD_RATE baud{9600};
  SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
  // SERIAL_CHARS order is EofChar, ErrorChar, BreakChar, EventChar, XonChar, XoffChar; BreakChar
  // 0x55 has no DCB field and is checked to survive SetCommState.
  SERIAL_CHARS chars{0x1A, 0, 0x55, 0, 0x11, 0x13};
  // DTR and RTS control map to the DCB's enable modes; DCD handshake and the break-char flag have
  // no DCB field, so SetCommState must carry them over from what it reads.
  SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL | SERIAL_DCD_HANDSHAKE, SERIAL_RTS_CONTROL | SERIAL_BREAK_CHAR, 10, 20};
  SERIAL_STATUS status{};
  ULONG modem = 0;
} gSettings;

// Returns the same status it stores in the IRP, so a dispatch routine can end with `return
// Finish(...)` and both agree.
NTSTATUS Finish(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Create, cleanup and close keep no state, so each test's SetUp can open the device again.
NTSTATUS RecOpenClose(DEVICE_OBJECT*, IRP* irp) { return Finish(irp, STATUS_SUCCESS, 0); }

// With buffered I/O one SystemBuffer holds the input on entry and the output on return, which is
// why the input is copied into gCalls before any answer is written.
NTSTATUS RecControl(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Held for the whole request, so recording and any settings change happen together with respect
  // to the test's own reads under gMutex.
  std::lock_guard<std::mutex> lock(gMutex);
  gCalls.push_back({code, std::vector<uint8_t>(buffer, buffer + inLength)});
  // The request is recorded before it is refused, so refused codes still appear in gCalls.
  if (code == gRefuse) return Finish(irp, STATUS_INVALID_PARAMETER, 0);
  // Writes a settings record into the buffer and reports its size as Information, which becomes
  // the byte count the caller reads back.
  auto answer = [&](const void* data, ULONG size) {
    std::memcpy(buffer, data, size);
    return Finish(irp, STATUS_SUCCESS, size);
  };
  // Replaces a settings record with the caller's input and reports no output bytes.
  auto take = [&](void* data, ULONG size) {
    std::memcpy(data, buffer, size);
    return Finish(irp, STATUS_SUCCESS, 0);
  };
  switch (code) {
    case IOCTL_SERIAL_GET_BAUD_RATE: return answer(&gSettings.baud, sizeof gSettings.baud);
    case IOCTL_SERIAL_GET_LINE_CONTROL: return answer(&gSettings.line, sizeof gSettings.line);
    case IOCTL_SERIAL_GET_CHARS: return answer(&gSettings.chars, sizeof gSettings.chars);
    case IOCTL_SERIAL_GET_HANDFLOW: return answer(&gSettings.handflow, sizeof gSettings.handflow);
    case IOCTL_SERIAL_GET_COMMSTATUS: return answer(&gSettings.status, sizeof gSettings.status);
    case IOCTL_SERIAL_GET_MODEMSTATUS: return answer(&gSettings.modem, sizeof gSettings.modem);
    case IOCTL_SERIAL_SET_BAUD_RATE: return take(&gSettings.baud, sizeof gSettings.baud);
    case IOCTL_SERIAL_SET_LINE_CONTROL: return take(&gSettings.line, sizeof gSettings.line);
    case IOCTL_SERIAL_SET_CHARS: return take(&gSettings.chars, sizeof gSettings.chars);
    case IOCTL_SERIAL_SET_HANDFLOW: return take(&gSettings.handflow, sizeof gSettings.handflow);
    // Any other code, such as the DTR, purge or queue-size requests, succeeds with no output; for
    // those codes the tests check only the recorded input.
    default: return Finish(irp, STATUS_SUCCESS, 0);
  }
}

NTSTATUS RecEntry(DRIVER_OBJECT* driver, const char*) {
  driver->MajorFunction[IRP_MJ_CREATE] = RecOpenClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = RecOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = RecOpenClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RecControl;
  DEVICE_OBJECT* device;
  NTSTATUS status = IoCreateDevice(driver, 0, "\\Device\\Rec0", FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  // RecControl reads input from and writes output to SystemBuffer, which relies on this
  // buffered-I/O flag.
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // The REC0 link is what makes "\\\\.\\REC0" in SetUp resolve to this device.
  return IoCreateSymbolicLink("\\DosDevices\\REC0", "\\Device\\Rec0");
}

class CommTest : public ::testing::Test {
 protected:
  // Runs once per suite: one kernel, one loaded driver, and every API call of the tests routed to
  // that in-process kernel.
  static void SetUpTestSuite() {
    ASSERT_TRUE(NT_SUCCESS(kernel::KernelStart()));
    DRIVER_OBJECT* driver;
    ASSERT_TRUE(NT_SUCCESS(kernel::KernelLoadDriverInProcess("rec", RecEntry, nullptr, &driver)));
    ApiUseInProcessKernel();
  }
  static void TearDownTestSuite() { kernel::KernelStop(); }

  // A fresh handle per test; the open itself sends no control request, so gCalls starts empty for
  // every test body.
  void SetUp() override {
    file_ = CreateFileA("\\\\.\\REC0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.clear();
    gRefuse = 0;
  }
  void TearDown() override { CloseHandle(file_); }

  // Copies the codes under the lock so the comparison does not race with the driver.
  std::vector<ULONG> Codes() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<ULONG> codes;
    for (const Call& c : gCalls) codes.push_back(c.code);
    return codes;
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The handflow record gives DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE, no CTS handshake gives
// fOutxCtsFlow 0, and the limits 10 and 20 pass through as XonLim and XoffLim.
TEST_F(CommTest, GetCommStateReadsTheFourSettings) {
  DCB dcb;
  ASSERT_TRUE(GetCommState(file_, &dcb));
  EXPECT_EQ(Codes(), (std::vector<ULONG>{IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                         IOCTL_SERIAL_GET_CHARS, IOCTL_SERIAL_GET_HANDFLOW}));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.XonLim, 10);
  EXPECT_EQ(dcb.XoffLim, 20);
  EXPECT_EQ(dcb.EofChar, 0x1A);
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
}

// SetCommState reads all four records itself, merges the DCB into them and writes them back in the
// same order, so fields a DCB cannot express survive.
TEST_F(CommTest, SetCommStateReadsThenSetsInOrderAndKeepsWhatADcbCannotSay) {
  DCB dcb;
  ASSERT_TRUE(GetCommState(file_, &dcb));
  dcb.BaudRate = 115200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutxCtsFlow = 1;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fOutX = dcb.fInX = 1;
  dcb.fTXContinueOnXoff = 1;
  dcb.XonChar = 0x21;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // Drops the four reads made by GetCommState, so the expected list below holds only
    // SetCommState's own requests.
    gCalls.clear();
  }
  ASSERT_TRUE(SetCommState(file_, &dcb));
  EXPECT_EQ(Codes(), (std::vector<ULONG>{IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                         IOCTL_SERIAL_GET_CHARS, IOCTL_SERIAL_GET_HANDFLOW,
                                         IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                         IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_SET_HANDFLOW}));
  std::lock_guard<std::mutex> lock(gMutex);
  EXPECT_EQ(gSettings.baud.BaudRate, 115200u);
  EXPECT_EQ(gSettings.line.WordLength, 7);
  EXPECT_EQ(gSettings.line.Parity, EVEN_PARITY);
  EXPECT_EQ(gSettings.line.StopBits, STOP_BITS_2);
  EXPECT_EQ(gSettings.chars.XonChar, 0x21);
  EXPECT_EQ(gSettings.chars.BreakChar, 0x55);  // not in a DCB: kept
  // CTS_HANDSHAKE comes from fOutxCtsFlow, DTR_DISABLE clears DTR_CONTROL, and DCD_HANDSHAKE is
  // carried over from the record that was read.
  EXPECT_EQ(gSettings.handflow.ControlHandShake, SERIAL_CTS_HANDSHAKE | SERIAL_DCD_HANDSHAKE);
  // RTS_HANDSHAKE replaces RTS_CONTROL, fOutX and fInX give AUTO_TRANSMIT and AUTO_RECEIVE,
  // fTXContinueOnXoff gives XOFF_CONTINUE, and BREAK_CHAR is kept.
  EXPECT_EQ(gSettings.handflow.FlowReplace, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT |
                                                SERIAL_AUTO_RECEIVE | SERIAL_XOFF_CONTINUE | SERIAL_BREAK_CHAR);
}

// Refusing SET_CHARS lets SET_BAUD_RATE and SET_LINE_CONTROL through first; for example, a baud
// rate of 9600 is written as 19200 and then must be written back as 9600.
TEST_F(CommTest, SetCommStateUndoesWhatItSetWhenOneStepFails) {
  DCB dcb;
  ASSERT_TRUE(GetCommState(file_, &dcb));
  ULONG before = dcb.BaudRate;
  dcb.BaudRate = before * 2;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gRefuse = IOCTL_SERIAL_SET_CHARS;
  }
  EXPECT_FALSE(SetCommState(file_, &dcb));
  // The driver's STATUS_INVALID_PARAMETER reaches the caller as the matching Win32 error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::lock_guard<std::mutex> lock(gMutex);
  EXPECT_EQ(gSettings.baud.BaudRate, before);
  EXPECT_EQ(gCalls.back().code, IOCTL_SERIAL_SET_LINE_CONTROL);  // restored after the baud rate
}

// Each helper must send exactly one request; its input is the argument as little-endian bytes, for
// example SetupComm's 4096 (0x1000) and 512 (0x200) give 0,16,0,0 and 0,2,0,0.
TEST_F(CommTest, OneRequestHelpers) {
  struct Row {
    const char* name;
    BOOL (*call)(HANDLE);
    ULONG code;
    std::vector<uint8_t> input;
  };
  const Row rows[] = {
      {"SETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, IOCTL_SERIAL_SET_DTR, {}},
      {"CLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, IOCTL_SERIAL_CLR_DTR, {}},
      {"SETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, IOCTL_SERIAL_SET_RTS, {}},
      {"CLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, IOCTL_SERIAL_CLR_RTS, {}},
      {"SETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, IOCTL_SERIAL_SET_XON, {}},
      {"SETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, IOCTL_SERIAL_SET_XOFF, {}},
      {"SETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); }, IOCTL_SERIAL_SET_BREAK_ON, {}},
      {"CLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }, IOCTL_SERIAL_SET_BREAK_OFF, {}},
      {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXCLEAR | PURGE_TXABORT); }, IOCTL_SERIAL_PURGE, {9, 0, 0, 0}},
      {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR | EV_CTS); }, IOCTL_SERIAL_SET_WAIT_MASK, {9, 0, 0, 0}},
      {"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'Q'); }, IOCTL_SERIAL_IMMEDIATE_CHAR, {'Q'}},
      {"SetupComm", [](HANDLE h) { return SetupComm(h, 4096, 512); }, IOCTL_SERIAL_SET_QUEUE_SIZE, {0, 16, 0, 0, 0, 2, 0, 0}},
  };
  for (const Row& row : rows) {
    // Clearing before each row makes the size-1 check count only that row's helper.
    SCOPED_TRACE(row.name);
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gCalls.clear();
    }
    ASSERT_TRUE(row.call(file_));
    std::lock_guard<std::mutex> lock(gMutex);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].code, row.code);
    EXPECT_EQ(gCalls[0].input, row.input);
  }
  // An EscapeCommFunction code outside the known ones fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(EscapeCommFunction(file_, 42));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CommTest, ClearCommErrorAndModemStatusTranslateTheDriversBits) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // Fields are Errors, HoldReasons, in-queue 17, out-queue 3, EofReceived TRUE and
    // WaitForImmediate FALSE, so fEof should be set and the queue counts passed through.
    gSettings.status = SERIAL_STATUS{SERIAL_ERROR_BREAK | SERIAL_ERROR_FRAMING | SERIAL_ERROR_OVERRUN |
                                         SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_PARITY,
                                     SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_XOFF_SENT, 17, 3, TRUE, FALSE};
    gSettings.modem = SERIAL_CTS_STATE | SERIAL_DCD_STATE | SERIAL_DTR_STATE;
  }
  DWORD errors = 0;
  COMSTAT stat;
  ASSERT_TRUE(ClearCommError(file_, &errors, &stat));
  // QUEUEOVERRUN maps to CE_RXOVER and PARITY to CE_RXPARITY, while OVERRUN keeps CE_OVERRUN.
  EXPECT_EQ(errors, CE_BREAK | CE_FRAME | CE_OVERRUN | CE_RXOVER | CE_RXPARITY);
  EXPECT_EQ(stat.fCtsHold, 1u);
  EXPECT_EQ(stat.fXoffSent, 1u);
  EXPECT_EQ(stat.fDsrHold, 0u);
  EXPECT_EQ(stat.fEof, 1u);
  EXPECT_EQ(stat.cbInQue, 17u);
  EXPECT_EQ(stat.cbOutQue, 3u);
  DWORD modem = 0;
  // DCD is reported as MS_RLSD_ON.
  ASSERT_TRUE(GetCommModemStatus(file_, &modem));
  EXPECT_EQ(modem, MS_CTS_ON | MS_RLSD_ON);  // the DTR state bit is no modem status
}

}  // namespace
}  // namespace aer
