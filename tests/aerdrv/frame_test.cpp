// Load, port creation from the device parameters key, naming, the local relay ports, WMI and the
// event log entries of the driver.
#include <cstring>

#include "tests/aerdrv/fixture.h"
#include "tests/aerlosim/simproc.h"

namespace aerdrvtest {
namespace {

using namespace aer::kernel;

// Identifiers of the WMI data blocks queried in WmiBlocksDescribeThePort; each is passed to
// KernelWmiQuery with the instance path and selects one block of the port's device.
constexpr GUID kPortNameGuid = {0xA0EC11A8, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kCommDataGuid = {0xEDB16A62, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
constexpr GUID kPropertiesGuid = {0x8209EC2A, 0x2D6B, 0x11D2, {0xBA, 0x49, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};
constexpr GUID kFlowGuid = {0x12FC95C1, 0xCD81, 0x11D3, {0x84, 0xD5, 0x00, 0x00, 0xE8, 0xCB, 0xD3, 0x21}};

using DriverFrame = DriverTest;

// One valid port with COMNO 7 must come up started. Its Plug and Play port name and its SERIALCOMM
// value, keyed by the device name, must both read COM7, and its device must carry the serial type
// and flags checked here.
TEST_F(DriverFrame, PortIsCreatedNamedAndPublishedFromItsComNumber) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  KernelPnpDevice info = DeviceInfo("0000");
  EXPECT_EQ(info.state, "started");
  EXPECT_EQ(info.portName, "COM7");
  EXPECT_EQ(SerialCommValue("\\Device\\aerdrv7"), "COM7");
  DEVICE_OBJECT* device = PortDevice(7);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceType, FILE_DEVICE_SERIAL_PORT);
  EXPECT_TRUE(device->Flags & DO_EXCLUSIVE);
  EXPECT_TRUE(device->Flags & DO_BUFFERED_IO);
  EXPECT_FALSE(device->Flags & DO_DEVICE_INITIALIZING);
  // The port opens under its DOS name, its device name and through the relay on RawPort.
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("\\Device\\aerdrv7", &file), STATUS_SUCCESS);
  FILE_OBJECT* second = nullptr;
  // DO_EXCLUSIVE is set, so while the first handle holds the port, a second open under the DOS
  // name is refused with STATUS_ACCESS_DENIED.
  EXPECT_EQ(KernelOpenFile("COM7", &second), STATUS_ACCESS_DENIED);
  // The single open above must bring two preambles through the relay; the test waits for both
  // before it inspects the first.
  ASSERT_TRUE(relay->WaitPreambles(2));
  // The expected prefix contains NUL bytes, so it is built with an explicit length of 12 rather
  // than from a C string.
  EXPECT_EQ(relay->Preambles()[0].substr(0, 12), std::string("TAVO\0\0\0\0\x07\0\0\0", 12));
  KernelCloseFile(file);
}

// Five bad ports and one good one (0005) are provisioned together. Every bad port must end
// "failed" while 0005 still starts as COM9. registryError is not read by the loop; it marks the
// two cases (COMNO 0 and 5000) whose count matches the two driver events asserted below.
TEST_F(DriverFrame, BadPortValuesCreateNoDeviceAndTheSystemGoesOn) {
  struct Case {
    const char* instance;
    Values values;
    bool withParameters;
    const char* binaryName;  // a value written as 8 bytes of REG_BINARY
    bool registryError;
  };
  Values noCmdPort = PortValues(3);
  noCmdPort.erase("CmdPort");
  Values longComNo = PortValues(4);
  longComNo.erase("COMNO");
  const Case cases[] = {
      {"0000", PortValues(0), true, nullptr, true},
      {"0001", PortValues(5000), true, nullptr, true},
      {"0002", noCmdPort, true, nullptr, false},
      {"0003", longComNo, true, "COMNO", false},
      {"0004", {}, false, nullptr, false},
  };
  for (const Case& c : cases) {
    AddPort(c.instance, c.values, c.withParameters);
    // Eight bytes of REG_BINARY are longer than a DWORD. Case 0003 first erases COMNO and then
    // writes it back in this form.
    if (c.binaryName != nullptr) SetBinaryParameter(c.instance, c.binaryName, std::string("\x04\0\0\0\0\0\0\0", 8));
  }
  AddPort("0005", PortValues(9));
  // The overall start reports failure because some devices fail, even though 0005 starts.
  EXPECT_NE(KernelPnpStart(), STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(DeviceInfo(c.instance).state, "failed");
  }
  EXPECT_EQ(DeviceInfo("0005").state, "started");
  EXPECT_EQ(DeviceInfo("0005").portName, "COM9");
  std::vector<aer::EventEntry> events = DriverEvents();
  ASSERT_EQ(events.size(), 2u);
  for (const aer::EventEntry& e : events) {
    EXPECT_EQ(e.code, 0xC0070007u);
    EXPECT_EQ(e.severity, "Error");
    EXPECT_EQ(e.text, "Delvan Family registry error.");
  }
  // The kernel names every device that did not start.
  int notStarted = 0;
  // Matching on the substring ROOT\PORTS\000 would also match 0005. The count of 5 holds only
  // because the kernel names just the five ports that did not start.
  for (const aer::EventEntry& e : aer::EventLogReadAll())
    if (e.source == "kernel" && e.text.find("ROOT\\PORTS\\000") != std::string::npos) ++notStarted;
  EXPECT_EQ(notStarted, 5);
}

TEST_F(DriverFrame, MissingOptionalValuesTakeTheirDefaultsAndLongValuesAreNotTaken) {
  AddPort("0000", PortValues(5));
  // This NetTimeOut is eight bytes of REG_BINARY and must not be taken. Port 5 therefore shows the
  // default 20000 below, not anything read from these bytes.
  SetBinaryParameter("0000", "NetTimeOut", std::string("\x10\x27\0\0\x01\0\0\0", 8));
  AddPort("0001", PortValues(6));
  for (const char* name : {"TransmissionMode", "FIFO", "ReturnError", "EnableSecure", "EnableRedundant"})
    SetParameter("0001", name, 1);
  for (const char* name : {"FastFlush", "SessionRecovery", "KeepSecureConn"}) SetParameter("0001", name, 0);
  SetParameter("0001", "NetTimeOut", 4000);
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  PortConfig defaults = Port(5)->Config;
  EXPECT_EQ(defaults.FastFlush, 1u);
  EXPECT_EQ(defaults.SessionRecovery, 1u);
  EXPECT_EQ(defaults.KeepSecureConn, 1u);
  EXPECT_EQ(defaults.NetTimeOut, 20000u);
  // Summing the five flags lets one check cover them all; a sum of 0 over unsigned flags means
  // each one is 0.
  EXPECT_EQ(defaults.TransmissionMode + defaults.Fifo + defaults.ReturnError + defaults.EnableSecure +
                defaults.EnableRedundant,
            0u);
  EXPECT_EQ(defaults.IPAddress, 0x7F000002u);
  EXPECT_EQ(defaults.DataPort, 950u);
  EXPECT_EQ(defaults.CmdPort, 966u);
  PortConfig set = Port(6)->Config;
  EXPECT_EQ(set.TransmissionMode + set.Fifo + set.ReturnError + set.EnableSecure + set.EnableRedundant, 5u);
  EXPECT_EQ(set.FastFlush + set.SessionRecovery + set.KeepSecureConn, 0u);
  EXPECT_EQ(set.NetTimeOut, 4000u);
}

// Each open reads RawPort anew. The first open sends its two preambles to the fixture relay. After
// RawPort is switched, the next open goes to `other`, and the first relay's count stays at 2.
TEST_F(DriverFrame, RawPortChangeTakesEffectAtTheNextOpen) {
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  KernelCloseFile(file);
  EXPECT_EQ(relay->Preambles().size(), 2u);
  enginetest::Relay other(device.dataPort, device.cmdPort, 12);
  SetServiceValue("RawPort", other.port);
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  EXPECT_TRUE(other.WaitPreambles(2));
  EXPECT_EQ(relay->Preambles().size(), 2u);
  KernelCloseFile(file);
}

TEST_F(DriverFrame, HostNameAndSettingsReachTheSimulatedDevice) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char name[] = "AERTESTHOST";
  // sizeof name - 1 leaves the terminating NUL out of the stored REG_SZ data.
  RegSetValueExA(key, "ComputerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name - 1);
  RegCloseKey(key);
  simtest::SimProcess sim({"--address", "127.0.0.1"});
  ASSERT_TRUE(sim.ok());
  // The fixture's relay is replaced by one in front of the simulator, and RawPort is pointed at it
  // before the port is added, started and opened.
  relay = std::make_unique<enginetest::Relay>(sim.port().data_port, sim.port().cmd_port, 12);
  SetServiceValue("RawPort", relay->port);
  AddPort("0000", PortValues(7));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("COM7", &file), STATUS_SUCCESS);
  EXPECT_TRUE(sim.WaitLog("host=AERTESTHOST"));
  // The rate travels as the 4 raw bytes of a ULONG input buffer, with no output expected.
  ULONG baud = 19200;
  EXPECT_EQ(Request(file, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_BAUD_RATE,
                    std::string(reinterpret_cast<char*>(&baud), 4), 0).status,
            STATUS_SUCCESS);
  // On the device side, the baud ioctl shows up as a two-byte 0x10 request carrying a baud index.
  // The simulator log is printed if the line never appears.
  EXPECT_TRUE(sim.WaitLog("0x10 len=2 baud_index=")) << sim.Log();
  KernelCloseFile(file);
}

TEST_F(DriverFrame, WmiBlocksDescribeThePort) {
  AddPort("0000", PortValues(12));
  ASSERT_EQ(KernelPnpStart(), STATUS_SUCCESS);
  UCHAR buffer[128] = {};
  ULONG returned = 0;
  // A 4-byte buffer is too small for the block, and `returned` still reports the 12 bytes it
  // needs.
  EXPECT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kPortNameGuid, buffer, 4, &returned), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 12u);
  ASSERT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kPortNameGuid, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
  ASSERT_EQ(returned, 12u);
  // 12 bytes = a 2-byte count of 0x0A (10) followed by "COM12" as five UTF-16 characters (10
  // bytes), with no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 12), std::string("\x0A\0C\0O\0M\0" "1\0" "2\0", 12));

  // Communication data: the serial defaults, and busy only while the port is open.
  ASSERT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kCommDataGuid, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
  // Twelve ULONG fields fill bytes 0 to 47; the single-byte checks that follow read offsets 48 to
  // 60 of the 64-byte block.
  ASSERT_EQ(returned, 64u);
  ULONG field[12];
  std::memcpy(field, buffer, sizeof field);
  EXPECT_EQ(field[0], 1200u);    // baud rate
  EXPECT_EQ(field[1], 8u);       // data bits
  EXPECT_EQ(field[2], 0u);       // no parity
  EXPECT_EQ(field[5], 0x13u);    // XOFF character
  EXPECT_EQ(field[7], 0x11u);    // XON character
  EXPECT_EQ(field[9], 115200u);  // maximum baud rate
  EXPECT_EQ(field[10], 0xFFFFFFFFu);
  EXPECT_EQ(buffer[48], 0);  // no 16-bit mode
  for (int i = 49; i < 60; ++i) EXPECT_EQ(buffer[i], 1) << i;
  EXPECT_EQ(buffer[60], 0);
  FILE_OBJECT* file = nullptr;
  ASSERT_EQ(KernelOpenFile("COM12", &file), STATUS_SUCCESS);
  ASSERT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kCommDataGuid, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
  EXPECT_EQ(buffer[60], 1);

  // Properties then a zero word; DTR and RTS on with their 0x100/0x200 marks.
  ASSERT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kPropertiesGuid, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
  // 68 = 64 bytes of properties plus the 4-byte zero word named above.
  EXPECT_EQ(returned, 68u);
  EXPECT_EQ(buffer[0], 64);
  ASSERT_EQ(KernelWmiQuery("ROOT\\PORTS\\0000", kFlowGuid, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 8u);
  USHORT lines;
  // The copy reads the first two bytes out of the UCHAR buffer without casting it to a USHORT
  // pointer.
  std::memcpy(&lines, buffer, 2);
  EXPECT_EQ(lines, SERIAL_DTR_STATE | SERIAL_RTS_STATE | 0x300);
  KernelCloseFile(file);
}

}  // namespace
}  // namespace aerdrvtest
