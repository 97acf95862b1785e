// aerdrvmgr as a user runs it, on a root without a running system: the dialogs' checks with
// their numbers and texts, bad command lines, --dry-run, and the paths whose apply needs no
// running system (the Windows 95 family) or fails without one (NT 4's legacy driver).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "manager/core/apply.h"
#include "manager/core/dslist.h"
#include "tests/manager/fixture.h"
#include "tests/support/run_program.h"

namespace {

using aer::test::ProgramResult;
using mgrtest::ManagerRoot;

// Runs the aerdrvmgr program as a child process, so each check sees its exit code, stdout and
// stderr as a user would.
class CliTest : public ManagerRoot {
 protected:
  ProgramResult Mgr(std::vector<std::string> args) {
    // The program path goes first as argv[0]; args is taken by value, so the caller's vector is
    // not changed.
    args.insert(args.begin(), aer::test::BinPath("aerdrvmgr"));
    return aer::test::RunProgram(args);
  }

  // Everything the registry holds, to show that a refused edit wrote nothing.
  std::string RegistryDump() {
    // Text export of all of HKLM, compared as one string before and after a run.
    return aer::test::RunProgram({aer::test::BinPath("aerreg"), "export", "HKLM"}).out;
  }
};

TEST_F(CliTest, RefusedEditsPrintTheDialogsMessageAndWriteNothing) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  // An empty err marks a case that must be accepted: --com 4096 passes and 4097 fails, so 4096 is
  // the highest COM number here; the timeout bounds 500 and 20000 are inclusive.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"add", "--lan", "   "}, "error 233: The IP address can not be emtpy.\n"},
      {{"add", "--wan", ""}, "error 233: The IP address can not be emtpy.\n"},
      {{"add", "--lan", "10.0.0.2", "--ports", "3"}, "error 242: Number of serial ports exceeds range. Abort.\n"},
      {{"add", "--lan", "10.0.0.2", "--ports", "0"}, "error 242: Number of serial ports exceeds range. Abort.\n"},
      {{"add", "--lan", "10.0.0.2", "--autoip-mac", "00:11:22:33:44"}, "error 236: The MAC address is invalid or empty.\n"},
      {{"add", "--lan", "10.0.0.2", "--autoip-mac", "00112233445g"}, "error 236: The MAC address is invalid or empty.\n"},
      {{"add", "--reverse", "00A0B1C2D3E"}, "error 236: The MAC address is invalid or empty.\n"},
      {{"add", "--reverse", "00A0B1C2D3E4", "--ports", "3"}, "error 242: Number of serial ports exceeds range. Abort.\n"},
      {{"add", "--lan", "10.0.0.1"}, "error 202: The selected Aerlo(s) have been added already. Port can not be added.\n"},
      {{"set", "COM5", "--timeout", "499"}, "error 227: Timeout range is 500..20000.\n"},
      {{"set", "COM5", "--timeout", "20001"}, "error 227: Timeout range is 500..20000.\n"},
      {{"set", "COM5", "--timeout", "5s"}, "error 227: Timeout range is 500..20000.\n"},
      {{"set", "COM5", "--com", "4096"}, ""},
      {{"set", "COM5", "--com", "4097"}, "error 203: COM port number exceeds maximum limit. Abort.\n"},
      {{"set", "COM5", "--autoip-mac", "xyz"}, "error 236: The MAC address is invalid or empty.\n"},
      {{"reverse-ports", "1023", "64000"}, "error 238: The socket port is out of range. (recommanded range: 1024~65535)\n"},
      {{"reverse-ports", "64000", "65536"}, "error 238: The socket port is out of range. (recommanded range: 1024~65535)\n"},
      {{"import", root_.path() + "/missing.ini"}, "error 201: File format error.\n"},
  };
  std::string before = RegistryDump();
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Accepted cases run with --dry-run and must exit 0, so they write nothing either and the
    // registry check at the end covers every case.
    bool dry = c.err.empty();
    if (dry) args.push_back("--dry-run");
    ProgramResult r = Mgr(args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Refused edits exit with 1, unlike command lines the parser rejects, which exit with 2.
    EXPECT_EQ(r.exit_code, dry ? 0 : 1) << shown << r.err;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  EXPECT_EQ(RegistryDump(), before);
}

// Exit code 2 marks a rejected command line: unknown or missing commands, options that conflict or
// do not belong, values that are not numbers or not accepted words, and ports that do not exist.
TEST_F(CliTest, BadCommandLinesExitWithTwo) {
  std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"add"},
      {"add", "--lan", "10.0.0.2", "--wan", "10.0.0.3"},
      {"add", "--reverse", "00A0B1C2D3E4", "--data-port", "950"},
      {"add", "--lan", "10.0.0.2", "--ports", "two"},
      {"add", "--lan", "10.0.0.2", "--data-port", "9x"},
      {"set", "COM5", "--fifo", "maybe"},
      {"set", "COM5", "--serial", "12345,n,8,1"},
      {"set", "COM5", "--serial", "9600,q,8,1"},
      {"set", "COM5", "--keep-connection", "on"},
      {"set", "COM9", "--fifo", "off"},
      {"set", "COMx", "--fifo", "off"},
      {"remove"},
      {"reverse-ports", "64000"},
      {"reverse-ports", "abc", "64000"},
      {},
  };
  // Made only now, so that COM5 exists while COM9 and COMx name no port.
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(Mgr(args).exit_code, 2) << shown;
  }
  // The conversion failure's message names the bad value.
  ProgramResult conversion = Mgr({"add", "--lan", "10.0.0.2", "--ports", "two"});
  EXPECT_NE(conversion.err.find("'two' is not a valid integer value"), std::string::npos) << conversion.err;
}

TEST_F(CliTest, MissingRootIsReportedAndNotMade) {
  std::string missing = root_.path() + "/none";
  // The variable is process-wide and inherited by each child, so it is set back right after the
  // one run, before any assertion, and later runs use the fixture's root again.
  setenv("AERLO_ROOT", missing.c_str(), 1);
  ProgramResult r = Mgr({"add", "--lan", "10.0.0.2"});
  setenv("AERLO_ROOT", root_.path().c_str(), 1);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no system root at " + missing), std::string::npos) << r.err;
  // Reporting the missing root must not create it.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CliTest, ListAndDryRunShowThePortsAndTheirPendingChanges) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  // Extra settings on the first port: address text, MAC and redundancy; the second port has no
  // address or ports and stores its MAC as address 1, with the reverse and security flags.
  HKEY params = aer::test::HardwareKey("0000");
  aer::test::SetText(params, "IPAddress1", "10.0.0.1");
  aer::test::SetText(params, "MacAddress", "00A0B1C2D3E4");
  aer::test::SetDword(params, "EnableRedundant", 1);
  RegCloseKey(params);
  PnpPort("0001", "AERDRVPort002", 0, 0, 0, 6);
  params = aer::test::HardwareKey("0001");
  aer::test::SetText(params, "IPAddress1", "00A0B1C2D3E4");
  aer::test::SetDword(params, "IsReverseCOM", 1);
  aer::test::SetDword(params, "EnableSecure", 1);
  RegCloseKey(params);

  ProgramResult list = Mgr({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Columns are COM, kind, address 1, address 2, data port, command port, MAC, security and state;
  // MACs are shown with colons, and a reverse port shows its MAC as address 1.
  EXPECT_EQ(list.out,
            "COM5\tPipelink LAN\t10.0.0.1\t-\t950\t966\t00:A0:B1:C2:D3:E4\toff\tunchanged\n"
            "COM6\tReverse\t00:A0:B1:C2:D3:E4\t-\t0\t0\t-\ton\tunchanged\n");

  std::string before = RegistryDump();
  ProgramResult add = Mgr({"add", "--wan", "wan.example", "--ports", "2", "--data-port", "951", "--dry-run"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // The first free numbers COM1 and COM2 are picked, and each further port of one add takes the
  // next data and command port: 951/966, then 952/967.
  EXPECT_EQ(add.out,
            "COM1\tPipelink WAN\t-\twan.example\t951\t966\t-\toff\tadded\n"
            "COM2\tPipelink WAN\t-\twan.example\t952\t967\t-\toff\tadded\n");
  ProgramResult set = Mgr({"set", "COM5", "--com", "7", "--dry-run"});
  // Moving a port to another COM number shows as the old number removed and the new one modified.
  EXPECT_EQ(set.out,
            "COM5\tPipelink LAN\t10.0.0.1\t-\t950\t966\t00:A0:B1:C2:D3:E4\toff\tremoved\n"
            "COM7\tPipelink LAN\t10.0.0.1\t-\t950\t966\t00:A0:B1:C2:D3:E4\toff\tmodified\n");
  ProgramResult remove = Mgr({"remove", "COM6", "--dry-run"});
  EXPECT_EQ(remove.out, "COM6\tReverse\t00:A0:B1:C2:D3:E4\t-\t0\t0\t-\ton\tremoved\n");
  ProgramResult same = Mgr({"set", "COM5", "--fifo", "on", "--dry-run"});
  // Setting a value the port already has leaves no pending change.
  EXPECT_EQ(same.out, "no changes\n");
  EXPECT_EQ(RegistryDump(), before);
}

TEST_F(CliTest, SettingsFollowTheDialogsRulesOnSeveralPorts) {
  UseWindows("4.0");
  HKEY legacy = Create(kLegacyParamsKey);
  aer::test::SetDword(legacy, "Ports", 3);
  RegCloseKey(legacy);
  for (int n = 1; n <= 3; ++n) {
    HKEY port = Create(std::string(kLegacyParamsKey) + "\\Port000" + std::to_string(n));
    RequiredValues(port, 0x0A000000u + n, 950, 966, 10 + n);
    RegCloseKey(port);
  }
  // Several ports given one number take consecutive numbers from it: 255 would need COM257 and is
  // refused, while 254 ends at COM256 and passes.
  EXPECT_EQ(Mgr({"set", "COM11,COM12,COM13", "--com", "255"}).err,
            "error 203: COM port number exceeds maximum limit. Abort.\n");
  ProgramResult moved = Mgr({"set", "COM12,COM11,COM13", "--com", "254", "--dry-run"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  // The ports take the numbers in list order, whatever order they were named in.
  EXPECT_NE(moved.out.find("COM254\tPipelink\t10.0.0.1\t"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("COM256\tPipelink\t10.0.0.3\t"), std::string::npos) << moved.out;
  // No security and no Auto IP report on NT 4; host names are refused.
  EXPECT_EQ(Mgr({"set", "COM11", "--secure", "on"}).exit_code, 2);
  EXPECT_EQ(Mgr({"add", "--lan", "device.example"}).err, "error 234: Invalid IP address format.\n");
  // A numeric address ending in 255 is refused as a format error as well.
  EXPECT_EQ(Mgr({"add", "--lan", "192.168.1.255"}).err, "error 234: Invalid IP address format.\n");
}

TEST_F(CliTest, SecurityRaisesTheTimeoutAndTellsSo) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  // Security forces the timeout up to 20000, so the requested 3000 is not kept; the change still
  // goes through, with info 229 on stderr and exit code 0.
  ProgramResult r = Mgr({"set", "COM5", "--secure", "on", "--timeout", "3000", "--dry-run"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "info 229: Security is enabled. The minimun timeout will be 20000ms.\n");
  EXPECT_NE(r.out.find("\ton\tmodified"), std::string::npos) << r.out;
}

TEST_F(CliTest, DuplicateComNumbersStopTheApplyBeforeAnythingIsWritten) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  // Both registry ports claim COM5; an applied edit checks the whole set first, so even a timeout
  // change fails with 212, naming both ports by address and port index, and writes nothing.
  PnpPort("0001", "AERDRVPort002", 0x0A000002, 950, 966, 5);
  std::string before = RegistryDump();
  ProgramResult r = Mgr({"set", "COM5", "--timeout", "600"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error 212: COM number is assigned duplicated: 10.0.0.1 Port1 , 10.0.0.2 Port1\n");
  EXPECT_EQ(RegistryDump(), before);
}

TEST_F(CliTest, ReversePortsShowRefuseUnchangedAndBusyPortsAndWrite) {
  // An empty driver parameters key, so the listening ports read as their defaults 63950 and 63966.
  HKEY params = Create(kDriverParamsKey);
  RegCloseKey(params);
  ProgramResult shown = Mgr({"reverse-ports"});
  EXPECT_EQ(shown.out, "63950\t63966\n");
  // Asking for the values already set is refused with warning 211.
  EXPECT_EQ(Mgr({"reverse-ports", "63950", "63966"}).err, "warning 211: Configuration is not changed. Abort.\n");

  int busy = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-filled, so sin_port is 0 and bind lets the system pick a free port, which getsockname
  // then reads back.
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t length = sizeof address;
  getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  // The listener makes that port busy, giving error 239; once it is closed the same request
  // succeeds and the new command port is shown.
  ProgramResult refused = Mgr({"reverse-ports", "63950", port});
  EXPECT_EQ(refused.err,
            "error 239: The specified \"Listening Command Port\" is occupied by other programs.\n\n"
            "Please use other port numbers.\n");
  close(busy);
  ProgramResult set = Mgr({"reverse-ports", "63950", port});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(Mgr({"reverse-ports"}).out, "63950\t" + port + "\n");
}

TEST_F(CliTest, Windows98PortsAreWrittenAsTheirThreeKeysAndTheMap) {
  // The Windows 98 apply needs no running system, so this add really writes.
  UseWindows("98");
  ProgramResult add = Mgr({"add", "--lan", "10.0.0.1", "--ports", "2"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  DWORD type;
  // Parameter subkeys count from Port0001 and Enum instances from 0000; DWORDs are little-endian,
  // and text values include their terminating zero, hence the lengths 5 and 11.
  EXPECT_EQ(aer::test::RawValue(std::string(kWin9xParamsKey) + "\\Port0002", "COMNO", &type), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(aer::test::RawValue(std::string(kWin9xParamsKey), "Ports", &type), std::string("\x02\x00\x00\x00", 4));
  EXPECT_EQ(aer::test::RawValue("Enum\\Root\\Ports\\0001", "PortName", &type), std::string("COM2", 5));
  EXPECT_EQ(aer::test::RawValue(std::string(kWin9xClassKey) + "\\Ports\\0001", "PortDriver", &type), std::string("aercom.vxd", 11));
  EXPECT_EQ(aer::test::RawValue(kSerialCommKey, "COM1", &type), std::string("COM1", 5));
  EXPECT_EQ(Mgr({"list"}).out,
            "COM1\tPipelink LAN\t10.0.0.1\t-\t950\t966\t-\toff\tunchanged\n"
            "COM2\tPipelink LAN\t10.0.0.1\t-\t951\t967\t-\toff\tunchanged\n");

  ProgramResult moved = Mgr({"set", "COM2", "--com", "9"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  // A type of 0 marks COM2 as gone from the serial map, while the new number gets its own entry.
  aer::test::RawValue(kSerialCommKey, "COM2", &type);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(aer::test::RawValue(kSerialCommKey, "COM9", &type), std::string("COM9", 5));

  // Removal deletes the port's parameters subkey, its Enum instance and its serial map entry; the
  // other port keeps COM9 and its ports 951/967.
  ASSERT_EQ(Mgr({"remove", "COM1"}).exit_code, 0);
  EXPECT_FALSE(Exists(std::string(kWin9xParamsKey) + "\\Port0001"));
  EXPECT_FALSE(Exists("Enum\\Root\\Ports\\0000"));
  aer::test::RawValue(kSerialCommKey, "COM1", &type);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(Mgr({"list"}).out, "COM9\tPipelink LAN\t10.0.0.1\t-\t951\t967\t-\toff\tunchanged\n");
}

// Several managers at once: each takes the lock, loads what the one before it applied, and picks
// its own COM number; the registry holds every port once.
TEST_F(CliTest, ConcurrentManagersApplyOneAfterTheOther) {
  // Each thread starts a separate manager process, so only the lock between the processes orders
  // their applies.
  UseWindows("98");
  constexpr int kManagers = 6;
  std::vector<std::thread> threads;
  std::vector<int> codes(kManagers, -1);
  for (int i = 0; i < kManagers; ++i)
    threads.emplace_back([this, i, &codes] {
      codes[i] = Mgr({"add", "--lan", "10.0.1." + std::to_string(i + 1)}).exit_code;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kManagers; ++i) EXPECT_EQ(codes[i], 0) << i;
  ProgramResult list = Mgr({"list"});
  std::vector<std::string> coms;
  size_t start = 0;
  // Takes the text before the first tab of each line, the COM name.
  while (start < list.out.size()) {
    size_t end = list.out.find('\n', start);
    coms.push_back(list.out.substr(start, list.out.find('\t', start) - start));
    start = end + 1;
  }
  ASSERT_EQ(coms.size(), static_cast<size_t>(kManagers)) << list.out;
  std::sort(coms.begin(), coms.end());
  // On the sorted names, unique returns end only when no COM number repeats.
  EXPECT_EQ(std::unique(coms.begin(), coms.end()), coms.end()) << list.out;
}

// NT 4 without a running system: the legacy driver's administrative device is not there, so the
// install fails with 226 and nothing of the new port is left in the driver's key.
TEST_F(CliTest, FailedLegacyInstallReportsFailureAndLeavesTheKeyAsTheSystemHasIt) {
  UseWindows("4.0");
  ProgramResult r = Mgr({"add", "--lan", "10.0.0.1"});
  EXPECT_EQ(r.exit_code, 1);
  // rfind at position 0 checks that stderr starts with the 226 text; more may follow it.
  EXPECT_EQ(r.err.rfind("error 226: COM Port Configuration is applied FAILED!", 0), 0u) << r.err;
  EXPECT_FALSE(Exists(std::string(kLegacyParamsKey) + "\\Port0001"));
  // list shows nothing, so no part of the new port remains in the key.
  EXPECT_EQ(Mgr({"list"}).out, "");
}

TEST_F(CliTest, ImportOfEdgeCaseFilesChangesNothingUnlessEveryPortIsAdded) {
  PnpPort("0000", "AERDRVPort001", 0x0A000001, 950, 966, 5);
  std::string path = root_.path() + "/map.ini";
  std::string before = RegistryDump();
  // Every case exits 1: a format error, a duplicate, a taken COM number, and a COM number too
  // large for any integer, printed as written; in the third, Total_Ports 2 without a Port2 section
  // reports Port2 as COM0 above the limit, and 203 is printed before the 230 warning.
  struct Case {
    std::string text;
    std::string out, err;
  } cases[] = {
      {"", "", "error 201: File format error.\n"},
      {"[Parameters]\nTotal_Ports=1\n[Port1]\nIP=10.0.0.1\nDataPort=950\nCommandPort=966\nCOMNO=6\n",
       "Port1\tCOM6\tduplicate\n",
       "warning 202: The selected Aerlo(s) have been added already. Port can not be added.\n\nIP address 1:\t10.0.0.1\n"
       "IP address 2:\t\nData port:\t\t950\nCommand port:\t966\n"},
      {"[Parameters]\nTotal_Ports=2\n[Port1]\nIP=10.0.0.2\nCOMNO=5\n",
       "Port1\tCOM5\tCOM number taken\nPort2\tCOM0\tabove the limit\n",
       "error 203: COM port number exceeds maximum limit. Abort.\nwarning 230: COM number already exists in system. "
       "Port can not be added.\n\n  COM5\n\n"},
      {"[Parameters]\nTotal_Ports=1\n[Port1]\nIP=10.0.0.2\nCOMNO=99999999999\n", "Port1\tCOM99999999999\tabove the limit\n",
       "error 203: COM port number exceeds maximum limit. Abort.\n"},
  };
  for (const Case& c : cases) {
    // trunc rewrites the one file for each case, so no text of an earlier case remains.
    std::ofstream(path, std::ios::trunc) << c.text;
    ProgramResult r = Mgr({"import", path});
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_EQ(r.out, c.out) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
  EXPECT_EQ(RegistryDump(), before);
}

// A settings change rewrites the device of the port's own hardware id, not the devices whose ids
// merely begin with it.
TEST_F(CliTest, SettingsReachOnlyTheDeviceWithThePortsHardwareId) {
  PnpPort("0099", "AERDRVPort100", 0x0A000001, 950, 966, 5);
  // AERDRVPort1000 begins with AERDRVPort100, the hardware id of COM5.
  PnpPort("0999", "AERDRVPort1000", 0x0A000002, 950, 966, 6);
  ProgramResult r = Mgr({"set", "COM5", "--timeout", "7000"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  DWORD type;
  // 7000 ms as a little-endian DWORD under COM5's device parameters.
  EXPECT_EQ(aer::test::RawValue(aer::test::InstanceKey("0099") + "\\Device Parameters", "NetTimeOut", &type),
            std::string("\x58\x1b\x00\x00", 4));
  // The other device keeps its COMNO 6 and gets no NetTimeOut at all.
  EXPECT_EQ(aer::test::RawValue(aer::test::InstanceKey("0999") + "\\Device Parameters", "COMNO", &type),
            std::string("\x06\x00\x00\x00", 4));
  aer::test::RawValue(aer::test::InstanceKey("0999") + "\\Device Parameters", "NetTimeOut", &type);
  EXPECT_EQ(type, 0u);
}

// The legacy driver's administrative record, field by field.
TEST(AdmRecordTest, RecordCarriesTheAddressInHostOrderAndTheSettings) {
  // The record holds little-endian 32-bit fields in this order: address, data port, command port,
  // COM, the three mode and flag fields, timeout, session recovery.
  COMINFO r = {};
  r.ipAddress = inet_addr("10.1.2.3");
  r.dataPort = htons(950);
  r.cmdPort = htons(966);
  r.comIndex = 255;
  r.txMode = 1;
  r.fifo = 1;
  r.fastFlush = 1;
  r.netTimeout = 20000;
  r.sessionRecovery = 1;
  uint8_t out[kAdmRecordSize];
  BuildAdmRecord(r, out);
  const uint8_t expected[kAdmRecordSize] = {3, 2, 1, 10, 0xb6, 3, 0, 0, 0xc6, 3, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0,
                                            1, 0, 0, 0, 1, 0, 0, 0, 0x20, 0x4e, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kAdmRecordSize), std::vector<uint8_t>(expected, expected + kAdmRecordSize));
  // Without a numeric address 1, the dotted address 2; a host name gives 0.
  r.ipAddress = 0;
  CopyText(r.ipAddress2, "192.168.0.7");
  BuildAdmRecord(r, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{7, 0, 168, 192}));
  CopyText(r.ipAddress2, "wan.example");
  BuildAdmRecord(r, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
