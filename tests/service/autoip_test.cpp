// The Auto IP report receiver: ParseReport on its own, ApplyReport over provisioned ports and a
// live port table, and the report thread over UDP on 127.0.0.0/8 (senders bind the address the
// case needs, since the sender check sees the source address).
#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "tests/service/service_harness.h"

namespace aer::svc {
namespace {

using test::FakeDevice;
using test::WaitFor;

// Key holding the search settings these tests write: AutoIpReport (the report port) and
// AutoIpAnySender.
constexpr const char* kSearchKey = "SOFTWARE\\TAVO\\AerloSearch";
constexpr uint8_t kMac[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
// The twelve hex digits of kMac, the form the tests store in MacAddress.
constexpr const char* kMacStored = "00A0B1C2D3E4";

// Takes ints so character literals and numbers can be mixed; each value is cut to its low byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> bytes;
  for (int b : list) bytes.push_back(static_cast<uint8_t>(b));
  return bytes;
}

// "TAVO", the MAC record, then the address records that are not 0.
std::vector<uint8_t> Report(uint32_t address1, uint32_t address2, const uint8_t* mac = kMac) {
  // Records are type, length, value; type 3 with length 6 carries the MAC.
  std::vector<uint8_t> bytes{'T', 'A', 'V', 'O', 3, 6};
  bytes.insert(bytes.end(), mac, mac + 6);
  // Type 5 carries address 1 and type 10 carries address 2, each as 4 bytes, most significant
  // first: Ip(10, 0, 0, 1) becomes 10, 0, 0, 1. With both addresses the report is 4 + 8 + 6 + 6 =
  // 24 bytes.
  for (auto [type, address] : {std::pair{5, address1}, std::pair{10, address2}}) {
    if (address == 0) continue;
    bytes.insert(bytes.end(), {static_cast<uint8_t>(type), 4, static_cast<uint8_t>(address >> 24),
                               static_cast<uint8_t>(address >> 16),
                               static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  }
  return bytes;
}

// Packs four octets, most significant first: Ip(127, 0, 0, 2) is 0x7F000002.
constexpr uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

TEST(ParseReportTest, ResultsOfEveryShape) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  };
  // Four bytes of magic alone are too short, while six bytes holding one empty record parse. A MAC
  // must be exactly 6 bytes and an address exactly 4, and a type byte or value that runs past the
  // end gives kReportBadEnd.
  const std::vector<Case> cases = {
      {"magic only", Bytes({'T', 'A', 'V', 'O'}), kReportTooShort},
      {"wrong magic", Bytes({'T', 'A', 'V', 'X', 7, 0}), kReportBadMagic},
      {"empty unknown record", Bytes({'T', 'A', 'V', 'O', 7, 0}), 0},
      {"MAC of five bytes", Bytes({'T', 'A', 'V', 'O', 3, 5, 1, 2, 3, 4, 5}), kReportBadMacLength},
      {"MAC of seven bytes", Bytes({'T', 'A', 'V', 'O', 3, 7, 1, 2, 3, 4, 5, 6, 7}),
       kReportBadMacLength},
      {"address 1 of three bytes", Bytes({'T', 'A', 'V', 'O', 5, 3, 1, 2, 3}), kReportBadAddress1},
      {"address 2 of five bytes", Bytes({'T', 'A', 'V', 'O', 10, 5, 1, 2, 3, 4, 5}),
       kReportBadAddress2},
      {"type without length", Bytes({'T', 'A', 'V', 'O', 7, 0, 7}), kReportBadEnd},
      {"value past the end", Bytes({'T', 'A', 'V', 'O', 7, 4, 1, 2}), kReportBadEnd},
      {"MAC cut by the end", Bytes({'T', 'A', 'V', 'O', 3, 6, 1, 2, 3}), kReportBadEnd},
  };
  for (const Case& c : cases) {
    AutoIpReport report;
    EXPECT_EQ(ParseReport(c.bytes.data(), c.bytes.size(), &report), c.result) << c.name;
    // A report that parses without a MAC or address record must report none.
    if (c.result == 0) {
      EXPECT_FALSE(report.hasMac) << c.name;
      EXPECT_EQ(report.address1, 0u) << c.name;
    }
  }
}

TEST(ParseReportTest, UnknownRecordsAreSkippedAndTheLaterRecordCounts) {
  std::vector<uint8_t> bytes = Report(Ip(10, 0, 0, 1), Ip(192, 0, 2, 7));
  // A type 7 record of length 3 between the others, then address 1 again.
  bytes.insert(bytes.begin() + 12, {7, 3, 0xAA, 0xBB, 0xCC});
  bytes.insert(bytes.end(), {5, 4, 10, 0, 0, 2});
  AutoIpReport report;
  ASSERT_EQ(ParseReport(bytes.data(), bytes.size(), &report), 0);
  EXPECT_TRUE(report.hasMac);
  EXPECT_EQ(std::vector<uint8_t>(report.mac, report.mac + 6), std::vector<uint8_t>(kMac, kMac + 6));
  EXPECT_EQ(report.address1, Ip(10, 0, 0, 2));
  EXPECT_EQ(report.address2, Ip(192, 0, 2, 7));

  // 0.0.0.0 is not a reported address.
  bytes = Report(0, 0);
  // An address record of all zero bytes leaves address1 at 0.
  bytes.insert(bytes.end(), {5, 4, 0, 0, 0, 0});
  ASSERT_EQ(ParseReport(bytes.data(), bytes.size(), &report), 0);
  EXPECT_EQ(report.address1, 0u);
}

// Ports of the registry and the service's live records.
class ApplyReportTest : public ::testing::Test {
 protected:
  void SetUp() override { PrepareRelayTable(*service_); }

  struct Port {
    std::string instance;
    uint32_t com = 5;
    const char* mac = kMacStored;
    uint32_t mode = 1;
    uint32_t ipAddress = Ip(127, 0, 0, 9);
    std::string ip1 = "127.0.0.9";
    std::string ip2 = "";
    uint32_t reverse = 0;
    std::string hardwareId = "";
  };

  // Provisions the port and makes its live record in use, with the registry's addresses.
  void Provision(const Port& p) {
    // An empty hardwareId is built from the instance without its first character: "0001" gives
    // "AERDRVPort001".
    RegCloseKey(aer::test::MakeDevice(
        p.instance, p.hardwareId.empty() ? "AERDRVPort" + p.instance.substr(1) : p.hardwareId));
    HKEY key = aer::test::HardwareKey(p.instance);
    aer::test::SetDword(key, "IPAddress", p.ipAddress);
    aer::test::SetText(key, "IPAddress1", p.ip1);
    aer::test::SetText(key, "IPAddress2", p.ip2);
    aer::test::SetText(key, "MacAddress", p.mac);
    aer::test::SetDword(key, "COMNO", p.com);
    aer::test::SetDword(key, "EnableRedundant", p.mode);
    aer::test::SetDword(key, "IsReverseCOM", p.reverse);
    RegCloseKey(key);
    // COM numbers above kMaxComNumber have no live record, so only the registry is provisioned.
    if (p.com > kMaxComNumber) return;
    RelayPortConfig& config = service_->ports[p.com].config;
    config.inUse = 1;
    config.comNumber = p.com;
    config.addrMode = p.mode;
    config.ipAddress = p.ipAddress;
    // snprintf cuts the text to the field and always terminates it.
    snprintf(config.ipAddress1, sizeof config.ipAddress1, "%s", p.ip1.c_str());
    snprintf(config.ipAddress2, sizeof config.ipAddress2, "%s", p.ip2.c_str());
  }

  static std::string Text(const std::string& instance, const char* name) {
    char buffer[80] = {};
    // One byte short of the buffer, so the zeroed last byte ends any text; a missing value gives
    // size 0 and so an empty string.
    DWORD size = sizeof buffer - 1;
    HKEY key = aer::test::HardwareKey(instance);
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
      size = 0;
    RegCloseKey(key);
    return std::string(buffer, size);  // the stored bytes, a terminating NUL included
  }
  static DWORD Number(const std::string& instance) {
    return test::QueryDword((aer::test::InstanceKey(instance) + "\\Device Parameters").c_str(),
                            "IPAddress");
  }

  // Builds a report, requires it to parse, then hands it to ApplyReport on the fixture's service.
  void Apply(uint32_t address1, uint32_t address2, const uint8_t* mac = kMac) {
    std::vector<uint8_t> bytes = Report(address1, address2, mac);
    AutoIpReport report;
    ASSERT_EQ(ParseReport(bytes.data(), bytes.size(), &report), 0);
    ApplyReport(*service_, report);
  }

  aer::test::TempRoot root_;
  // Held through unique_ptr so a fixture can destroy the service at a chosen point.
  std::unique_ptr<Service> service_ = std::make_unique<Service>();
};

TEST_F(ApplyReportTest, EveryPortOfTheDeviceFollowsAddressOne) {
  Provision({.instance = "0000", .com = 5});
  // Both ports carry the device's MAC; the lowercase spelling still matches.
  Provision({.instance = "0001", .com = 6, .mac = "00a0b1c2d3e4"});  // case does not matter
  Apply(Ip(127, 0, 0, 2), Ip(192, 0, 2, 1));
  for (auto [instance, com] : {std::pair{"0000", 5}, std::pair{"0001", 6}}) {
    EXPECT_EQ(Number(instance), Ip(127, 0, 0, 2)) << instance;
    // IPAddress1 is written without a NUL, and in mode 1 address 2 of the report leaves IPAddress2
    // empty.
    EXPECT_EQ(Text(instance, "IPAddress1"), "127.0.0.2") << instance;  // without a NUL
    EXPECT_EQ(Text(instance, "IPAddress2"), "") << instance;
    const RelayPortConfig& live = service_->ports[com].config;
    EXPECT_EQ(live.ipAddress, Ip(127, 0, 0, 2));
    EXPECT_STREQ(live.ipAddress1, "127.0.0.2");
  }
}

TEST_F(ApplyReportTest, PortsThatAreNotTheDevicesPipelinkPortsStayAsTheyAre) {
  Provision({.instance = "0000", .com = 1, .mac = "00A0B1C2D3E5"});       // another device
  Provision({.instance = "0001", .com = 2, .mode = 0});                   // no address mode
  Provision({.instance = "0002", .com = 3, .mode = 3});                   // redundant
  Provision({.instance = "0003", .com = 4, .reverse = 1});                // Reverse Pipelink
  Provision({.instance = "0004", .com = 7, .hardwareId = "ACPI\\PNP0501"});  // not ours
  Provision({.instance = "0005", .com = 8, .mac = ""});                   // Auto IP off
  Apply(Ip(127, 0, 0, 2), Ip(192, 0, 2, 1));
  // Each port is skipped for the reason on its line above, so its registry and live values all
  // stay at 127.0.0.9.
  for (const char* instance : {"0000", "0001", "0002", "0003", "0004", "0005"}) {
    EXPECT_EQ(Number(instance), Ip(127, 0, 0, 9)) << instance;
    EXPECT_EQ(Text(instance, "IPAddress1"), "127.0.0.9") << instance;
    EXPECT_EQ(Text(instance, "IPAddress2"), "") << instance;
  }
  for (uint32_t com : {1, 2, 3, 4, 7, 8})
    EXPECT_STREQ(service_->ports[com].config.ipAddress1, "127.0.0.9") << com;
}

TEST_F(ApplyReportTest, AddressModeTwoTakesOnlyAddressTwo) {
  // In mode 2 a host name in IPAddress2 is replaced by the reported address 2 as dotted text,
  // while IPAddress and IPAddress1 stay.
  Provision({.instance = "0000", .com = 5, .mode = 2, .ip2 = "wan.example"});
  Apply(Ip(127, 0, 0, 2), Ip(192, 0, 2, 1));
  EXPECT_EQ(Number("0000"), Ip(127, 0, 0, 9));
  EXPECT_EQ(Text("0000", "IPAddress1"), "127.0.0.9");
  EXPECT_EQ(Text("0000", "IPAddress2"), "192.0.2.1");
  EXPECT_STREQ(service_->ports[5].config.ipAddress2, "192.0.2.1");
  EXPECT_STREQ(service_->ports[5].config.ipAddress1, "127.0.0.9");
}

TEST_F(ApplyReportTest, AnAddressAlreadyStoredIsNotWritten) {
  Provision({.instance = "0000", .com = 5, .ipAddress = Ip(127, 0, 0, 2), .ip1 = "127.0.0.2"});
  // Stored with a terminating NUL, as another writer might: rewriting would drop it.
  HKEY key = aer::test::HardwareKey("0000");
  aer::test::SetText(key, "IPAddress1", std::string("127.0.0.2", 10));
  RegCloseKey(key);
  // The live record differs from the registry, so a write would show there too.
  service_->ports[5].config.ipAddress = Ip(10, 1, 1, 1);
  snprintf(service_->ports[5].config.ipAddress1, 64, "old");
  Apply(Ip(127, 0, 0, 2), 0);
  // The stored 10 bytes, NUL included, are still there.
  EXPECT_EQ(Text("0000", "IPAddress1"), std::string("127.0.0.2", 10));
  EXPECT_EQ(service_->ports[5].config.ipAddress, Ip(10, 1, 1, 1));
  EXPECT_STREQ(service_->ports[5].config.ipAddress1, "old");
}

TEST_F(ApplyReportTest, ReportsWithoutMacOrAddressChangeNothing) {
  Provision({.instance = "0000", .com = 5});
  const uint8_t otherMac[6] = {1, 2, 3, 4, 5, 6};
  // Three reports in turn: a different MAC, an address with no MAC record, and a MAC with no
  // addresses; none of them changes the port.
  Apply(Ip(127, 0, 0, 2), 0, otherMac);
  const std::vector<uint8_t> noMac = {'T', 'A', 'V', 'O', 5, 4, 127, 0, 0, 2};
  AutoIpReport report;
  ASSERT_EQ(ParseReport(noMac.data(), noMac.size(), &report), 0);
  ApplyReport(*service_, report);
  Apply(0, 0);
  EXPECT_EQ(Number("0000"), Ip(127, 0, 0, 9));
  EXPECT_EQ(Text("0000", "IPAddress1"), "127.0.0.9");
}

TEST_F(ApplyReportTest, ComNumberBeyondTheTableChangesOnlyTheRegistry) {
  // 5000 is past the live table, yet the registry is still updated.
  Provision({.instance = "0000", .com = 5000});
  Apply(Ip(127, 0, 0, 2), 0);
  EXPECT_EQ(Number("0000"), Ip(127, 0, 0, 2));
  EXPECT_EQ(Text("0000", "IPAddress1"), "127.0.0.2");
}

// UDP around the report thread: a sender bound to the address a case needs and a listener at the
// forward port (the report port minus 1).
class ReportThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A report port whose forward port is free as well.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      uint16_t candidate = aer::test::FreePort(SOCK_DGRAM);
      if (candidate < 2) continue;
      forward_ = Bind("127.0.0.1", static_cast<uint16_t>(candidate - 1));
      if (forward_ >= 0) port_ = candidate;
    }
    ASSERT_NE(port_, 0u);
    // AutoIpReport is written with the port the thread starts on; the thread takes a changed value
    // only after a datagram (see ChangedReportPortIsTakenAfterTheNextDatagram).
    SetSearchDword("AutoIpReport", port_);
    PrepareRelayTable(*service_);
    ASSERT_TRUE(StartAutoIpReport(*service_, port_));
    // Waits until the thread reports the port bound, so no datagram is sent before it listens.
    ASSERT_TRUE(WaitFor([&] { return service_->autoIp.boundPort == port_; }, 10000));
  }
  void TearDown() override {
    // The thread stops before the forward socket closes.
    service_.reset();  // stops the thread
    if (forward_ >= 0) close(forward_);
  }

  // Returns the bound socket, or -1 when bind fails; port 0 lets the system pick a port.
  static int Bind(const char* address, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  static void SetSearchDword(const char* name, DWORD value) {
    HKEY key = test::CreateKey(kSearchKey);
    aer::test::SetDword(key, name, value);
    RegCloseKey(key);
  }

  // Sends from `from` and waits until the thread has counted the datagram somewhere.
  void Send(const char* from, const std::vector<uint8_t>& bytes, uint32_t port = 0) {
    AutoIpReceiver& r = service_->autoIp;
    // Every datagram ends up counted as dropped, refused or accepted, so a grown sum shows this
    // one has been handled.
    const uint64_t before = r.dropped + r.refused + r.accepted;
    int s = Bind(from, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // A port of 0 means the fixture's report port.
    to.sin_port = htons(static_cast<uint16_t>(port != 0 ? port : port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    close(s);
    ASSERT_TRUE(WaitFor([&] { return r.dropped + r.refused + r.accepted > before; }, 10000));
  }

  // The next forwarded datagram; empty when none is waiting.
  std::vector<uint8_t> Forwarded() {
    std::vector<uint8_t> bytes(2048);
    // MSG_DONTWAIT returns at once, and an error or empty read gives an empty vector.
    ssize_t n = recv(forward_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }

  void ProvisionPort() {
    RegCloseKey(aer::test::MakeDevice("0000", "AERDRVPort000"));
    HKEY key = aer::test::HardwareKey("0000");
    aer::test::SetDword(key, "IPAddress", Ip(127, 0, 0, 9));
    aer::test::SetText(key, "IPAddress1", "127.0.0.9");
    aer::test::SetText(key, "MacAddress", kMacStored);
    aer::test::SetDword(key, "COMNO", 5);
    aer::test::SetDword(key, "EnableRedundant", 1);
    RegCloseKey(key);
  }
  static DWORD StoredAddress() {
    return test::QueryDword((aer::test::InstanceKey("0000") + "\\Device Parameters").c_str(),
                            "IPAddress");
  }

  aer::test::TempRoot root_;
  std::unique_ptr<Service> service_ = std::make_unique<Service>();
  uint32_t port_ = 0;
  int forward_ = -1;
};

TEST_F(ReportThreadTest, ReportFromTheDeviceIsAppliedAndForwardedUnchanged) {
  ProvisionPort();
  const std::vector<uint8_t> report = Report(Ip(127, 0, 0, 2), 0);
  Send("127.0.0.2", report);
  EXPECT_EQ(service_->autoIp.accepted, 1u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 2));
  pollfd wait{forward_, POLLIN, 0};
  // Waits up to 10 s for the forwarded copy, which must equal the datagram sent.
  ASSERT_EQ(poll(&wait, 1, 10000), 1);
  EXPECT_EQ(Forwarded(), report);
}

TEST_F(ReportThreadTest, ReportOfAnUnknownDeviceIsOnlyForwarded) {
  ProvisionPort();
  const uint8_t otherMac[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE5};
  const std::vector<uint8_t> report = Report(Ip(127, 0, 0, 2), 0, otherMac);
  Send("127.0.0.2", report);
  // An unknown MAC is still accepted and forwarded; it only changes no port.
  EXPECT_EQ(service_->autoIp.accepted, 1u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 9));
  pollfd wait{forward_, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 10000), 1);
  EXPECT_EQ(Forwarded(), report);
}

TEST_F(ReportThreadTest, ReportFromAnotherSenderIsRefusedUnlessAnySenderIsSet) {
  ProvisionPort();
  const std::vector<uint8_t> report = Report(Ip(127, 0, 0, 2), Ip(127, 0, 0, 4));
  Send("127.0.0.3", report);
  EXPECT_EQ(service_->autoIp.refused, 1u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 9));
  EXPECT_TRUE(Forwarded().empty());
  std::vector<EventEntry> events = EventLogReadAll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "aerdrvsvc");
  EXPECT_EQ(events[0].severity, "Warning");
  EXPECT_NE(events[0].text.find("00:A0:B1:C2:D3:E4"), std::string::npos) << events[0].text;
  EXPECT_NE(events[0].text.find("127.0.0.3"), std::string::npos) << events[0].text;

  // The WAN address of the report is the device as well.
  Send("127.0.0.4", report);
  EXPECT_EQ(service_->autoIp.accepted, 1u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 2));

  // With AutoIpAnySender set, the same outside sender is accepted and writes no new event.
  SetSearchDword("AutoIpAnySender", 1);
  Send("127.0.0.3", Report(Ip(127, 0, 0, 5), 0));
  EXPECT_EQ(service_->autoIp.accepted, 2u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 5));
  EXPECT_EQ(EventLogReadAll().size(), 1u);
}

TEST_F(ReportThreadTest, MalformedAndOverlongDatagramsAreCountedAndDropped) {
  ProvisionPort();
  // A report that ends exactly at 1024 bytes, followed by more: taken cut short it would parse.
  std::vector<uint8_t> overlong = Report(Ip(127, 0, 0, 2), 0);
  // With kAutoIpMaxDatagram at 1024, the 18-byte report grows by 257-byte type 7 records to 275,
  // 532 and 789. Then 1024 - 789 - 2 = 233 zero bytes in a last record reach exactly 1024.
  while (kAutoIpMaxDatagram - overlong.size() > 2 + 255) {
    overlong.insert(overlong.end(), {7, 255});
    overlong.insert(overlong.end(), 255, 0);
  }
  const size_t fill = kAutoIpMaxDatagram - overlong.size() - 2;
  overlong.insert(overlong.end(), {7, static_cast<uint8_t>(fill)});
  overlong.insert(overlong.end(), fill, 0);
  AutoIpReport parsed;
  // The 1024 bytes alone parse; the 100 extra bytes then make the datagram too long.
  ASSERT_EQ(ParseReport(overlong.data(), overlong.size(), &parsed), 0);
  overlong.insert(overlong.end(), 100, 0);

  // Too short, a 5-byte MAC, address 1 cut short, and overlong: each is dropped and none is
  // forwarded.
  const std::vector<std::vector<uint8_t>> datagrams = {
      Bytes({'T', 'A', 'V', 'O'}),
      Bytes({'T', 'A', 'V', 'O', 3, 5, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 5, 4, 127, 0, 0, 2}),
      Bytes({'T', 'A', 'V', 'O', 3, 6, 0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 5, 4, 127, 0, 0}),
      overlong,
  };
  uint64_t dropped = 0;
  for (const auto& datagram : datagrams) {
    Send("127.0.0.2", datagram);
    EXPECT_EQ(service_->autoIp.dropped, ++dropped) << datagram.size() << " bytes";
  }
  EXPECT_EQ(service_->autoIp.accepted, 0u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 9));
  EXPECT_TRUE(Forwarded().empty());
}

TEST_F(ReportThreadTest, SixByteReportIsTakenFromAnySenderAndChangesNothing) {
  ProvisionPort();
  SetSearchDword("AutoIpAnySender", 1);
  // Six bytes with no MAC and no address.
  const std::vector<uint8_t> report = Bytes({'T', 'A', 'V', 'O', 7, 0});
  Send("127.0.0.2", report);
  EXPECT_EQ(service_->autoIp.accepted, 1u);
  EXPECT_EQ(StoredAddress(), Ip(127, 0, 0, 9));
  pollfd wait{forward_, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 10000), 1);
  EXPECT_EQ(Forwarded(), report);
}

TEST_F(ReportThreadTest, ChangedReportPortIsTakenAfterTheNextDatagram) {
  const uint16_t next = aer::test::FreePort(SOCK_DGRAM);
  ASSERT_NE(next, 0);
  // The new port is only written here; the thread is still on the old one.
  SetSearchDword("AutoIpReport", next);
  // This datagram to the old port is dropped, and after it the thread moves to the new port.
  Send("127.0.0.2", Bytes({'T', 'A', 'V', 'O'}));
  ASSERT_TRUE(WaitFor([&] { return service_->autoIp.boundPort == next; }, 10000));
  Send("127.0.0.2", Bytes({'T', 'A', 'V', 'O'}), next);
  // Two drops: the first on the old port, the second on the new.
  EXPECT_EQ(service_->autoIp.dropped, 2u);
}

// The whole service: a report moves a port whose device is elsewhere to where the device is, and
// the next session connects there without a rescan.
TEST(AutoIpServiceTest, NextSessionConnectsToTheReportedAddress) {
  aer::test::TempRoot root;
  FakeDevice device;  // on 127.0.0.1
  test::ServiceHarness harness;
  harness.UseFreeListenerPorts();
  test::ProvisionPort("0005", 5, device);
  HKEY key = aer::test::HardwareKey("0005");
  aer::test::SetDword(key, "IPAddress", Ip(127, 0, 0, 9));  // nobody listens there
  aer::test::SetText(key, "MacAddress", kMacStored);
  RegCloseKey(key);
  const uint16_t reportPort = aer::test::FreePort(SOCK_DGRAM);
  key = test::CreateKey(kSearchKey);
  aer::test::SetDword(key, "AutoIpReport", reportPort);
  RegCloseKey(key);
  ASSERT_TRUE(harness.StartUp());
  harness.Run();
  AutoIpReceiver& receiver = harness.service().autoIp;
  ASSERT_TRUE(WaitFor([&] { return receiver.boundPort == reportPort; }, 10000));
  {
    test::Session session(harness.rawPort(), 5);
    EXPECT_FALSE(session.Works());
  }
  EXPECT_EQ(device.accepted(true), 0);

  // Waits until the failed session has ended on port 5 before the report moves the port.
  ASSERT_TRUE(WaitFor([&] { return harness.PortIdle(5); }, 20000));
  const std::vector<uint8_t> report = Report(Ip(127, 0, 0, 1), 0);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(reportPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
  ASSERT_TRUE(WaitFor([&] { return receiver.accepted == 1; }, 10000));
  test::Session session(harness.rawPort(), 5);
  // Works with no rescan in between, because the report changed the address the next session uses.
  EXPECT_TRUE(session.Works());
}

// Reports that move the port back and forth while sessions open (the worker reads the addresses)
// and rescans compare them: the addresses are never torn, and the last report decides.
TEST(AutoIpServiceTest, ReportsDuringSessionsAndRescans) {
  aer::test::TempRoot root;
  FakeDevice device;
  test::ServiceHarness harness;
  harness.UseFreeListenerPorts();
  test::ProvisionPort("0005", 5, device);
  HKEY key = aer::test::HardwareKey("0005");
  aer::test::SetText(key, "MacAddress", kMacStored);
  RegCloseKey(key);
  const uint16_t reportPort = aer::test::FreePort(SOCK_DGRAM);
  key = test::CreateKey(kSearchKey);
  aer::test::SetDword(key, "AutoIpReport", reportPort);
  RegCloseKey(key);
  ASSERT_TRUE(harness.StartUp());
  harness.Run();
  AutoIpReceiver& receiver = harness.service().autoIp;
  ASSERT_TRUE(WaitFor([&] { return receiver.boundPort == reportPort; }, 10000));

  // Binds the sender to from before sending, so the source address matches the reported address.
  auto send = [&](const char* from, uint32_t address) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, from, &sin.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    const std::vector<uint8_t> report = Report(address, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(reportPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, report.data(), report.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
  };
  constexpr int kReports = 40;
  std::thread reporter([&] {
    for (int i = 0; i < kReports; ++i) {
      const uint64_t before = receiver.accepted;
      if (i % 2 == 0) send("127.0.0.9", Ip(127, 0, 0, 9));
      else send("127.0.0.1", Ip(127, 0, 0, 1));
      // Each report waits until it has been counted, so reports are applied in the order sent.
      WaitFor([&] { return receiver.accepted > before; }, 10000);
    }
  });
  for (int i = 0; i < 6; ++i) {
    test::Session session(harness.rawPort(), 5);
    session.Works();  // either address, whichever the worker read
    session.Close();
    // Each rescan runs while reports may still be arriving.
    harness.Control(kControlRescanPorts);
    WaitFor([&] { return harness.PortIdle(5); }, 20000);
  }
  reporter.join();
  // Every report was accepted; none was refused or dropped.
  EXPECT_EQ(receiver.accepted, static_cast<uint64_t>(kReports));
  ASSERT_TRUE(WaitFor([&] { return harness.PortIdle(5); }, 20000));
  test::Session session(harness.rawPort(), 5);
  EXPECT_TRUE(session.Works());  // the last report named 127.0.0.1
}

}  // namespace
}  // namespace aer::svc
