// The add-device dialog: adding ticked devices of the found list, adding a Pipelink or Reverse
// Pipelink device by hand, and every message it refuses with, after which it stays open with the
// user's input as it was.
#include <arpa/inet.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <cstring>
#include <fstream>
#include <memory>

#include "manager/addds.h"
#include "manager/discovery/model.h"
#include "manager/formutil.h"
#include "tests/manager_gui/gui_support.h"
#include "tests/support/temp_root.h"

namespace {

// The APID shared by both models in the table that initTestCase encodes.
constexpr uint32_t kApid = 0x80000001;
// Hardware IDs of the 1-port and the 2-port model. Device stores them low byte first.
constexpr uint16_t kOnePort = 0x0101, kTwoPorts = 0x0102;

// Builds one found-list record. The apid and hwid bytes are stored low byte first, and lan/wan are
// parsed by inet_pton into network order. macLast 0 leaves lanMac all zero, and the dialog does
// not list such a device (see the .9 device below). macLast 1 gives 00:A0:B1:0A:BC:01.
DS_INFO_EX Device(uint16_t hwid, const char* lan, const char* wan, uint8_t macLast) {
  DS_INFO_EX d;
  std::memset(&d, 0, sizeof d);
  for (int i = 0; i < 4; ++i) d.apid[i] = uint8_t(kApid >> (8 * i));
  d.hwid[0] = uint8_t(hwid);
  d.hwid[1] = uint8_t(hwid >> 8);
  inet_pton(AF_INET, lan, &d.lanIp);
  inet_pton(AF_INET, wan, &d.wanIp);
  const uint8_t mac[6] = {0x00, 0xA0, 0xB1, 0x0A, 0xBC, macLast};
  if (macLast != 0) std::memcpy(d.lanMac, mac, 6);
  return d;
}

// Finds a control by object name. qFatal stops the run when a name is missing, so a renamed
// control fails at once rather than through a null pointer.
template <typename T>
T* Child(QWidget* form, const char* name) {
  T* child = form->findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) qFatal("no control %s", name);
  return child;
}

// Every text field of the dialog, to show that a refused OK left them alone.
QStringList Fields(QWidget* form) {
  QStringList texts;
  // Each entry is "objectName=text" in findChildren order. Comparing two snapshots detects any
  // change to any line edit.
  for (QLineEdit* edit : form->findChildren<QLineEdit*>()) texts << edit->objectName() + "=" + edit->text();
  return texts;
}

// ipAddress1 and ipAddress2 are char arrays read as Latin-1. They hold the LAN and WAN address
// texts, or a reverse port's MAC.
QString Text1(const COMINFO& r) { return QString::fromLatin1(r.ipAddress1); }
QString Text2(const COMINFO& r) { return QString::fromLatin1(r.ipAddress2); }

}  // namespace

class AddDsTest : public QObject {
  Q_OBJECT
 private slots:
  // A model table of a 1-port and a 2-port model, in the process as the program loads it.
  void initTestCase() {
    // The temporary root lives for the whole test case, so the model file written into it stays
    // readable.
    root_ = std::make_unique<aer::test::TempRoot>();
    QVERIFY(root_->ok());
    std::vector<uint8_t> image;
    // Encodes the two models with the default key, and the encoder must report kModelOk. The
    // dialog names found devices from this table ("Aerlo C1-1" and "Aerlo C1-2").
    QCOMPARE(aer::disc::EncodeModelTable({{kApid, kOnePort, 1, "Aerlo C1-1"}, {kApid, kTwoPorts, 2, "Aerlo C1-2"}},
                                         aer::disc::DefaultModelKey(), &image),
             int(aer::disc::kModelOk));
    // The image is written under the file name the loader expects, then loaded into the process
    // the way the program loads it.
    std::string path = root_->path() + "/" + aer::disc::kModelFileName;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    QCOMPARE(aer::disc::ModelLoadPath(path), int(aer::disc::kModelOk));
  }
  void cleanupTestCase() { root_.reset(); }
  // Each test starts with an empty XP-class model. Messages and URLs the dialog shows go to sink_,
  // where the tests read them.
  void init() {
    SetUiSink(&sink_);
    model_ = std::make_unique<TDsList>(kOsWinXP);
  }
  // Detaches the sink and replaces it with a fresh one, so recorded texts never carry over to the
  // next test.
  void cleanup() {
    SetUiSink(nullptr);
    sink_ = guitest::RecordingSink();
  }

  // The list shows the found devices with a LAN MAC, numbered from 1, each row carrying its
  // device's index in the found list; a device all of whose ports are mapped is unticked. OK maps
  // every serial port of a ticked device over its LAN and its WAN address.
  void listedDevicesAndOkFromTheList() {
    model_->AddNewPort(inet_addr("192.168.1.6"), "192.168.1.6", "", "", 950, 966, 1, 0);
    model_->AddNewPort(inet_addr("192.168.1.6"), "192.168.1.6", "", "", 951, 967, 1, 0);
    // With no LAN MAC this device is dropped from the list, yet it keeps found-list index 0. That
    // is why the listed rows carry UserRole 1 and 2 while showing numbers 1 and 2.
    model_->AddFound(Device(kOnePort, "192.168.1.9", "0.0.0.0", 0));  // no LAN MAC: not listed
    model_->AddFound(Device(kOnePort, "192.168.1.5", "10.1.2.3", 1));
    model_->AddFound(Device(kTwoPorts, "192.168.1.6", "0.0.0.0", 2));  // both ports mapped
    Tm_addds_form form(*model_);
    form.show();
    auto* list = Child<QTreeWidget>(&form, "m_dslist");
    QCOMPARE(list->topLevelItemCount(), 2);
    QTreeWidgetItem* first = list->topLevelItem(0);
    QStringList texts;
    for (int c = 0; c < 5; ++c) texts << first->text(c);
    QCOMPARE(texts, (QStringList{"1", "Aerlo C1-1", "00:A0:B1:0A:BC:01", "192.168.1.5", "10.1.2.3"}));
    QCOMPARE(first->data(0, Qt::UserRole).toULongLong(), 1ull);
    QCOMPARE(first->checkState(0), Qt::Checked);
    QCOMPARE(list->topLevelItem(1)->text(0), QStringLiteral("2"));
    QCOMPARE(list->topLevelItem(1)->text(4), QStringLiteral("---"));
    QCOMPARE(list->topLevelItem(1)->data(0, Qt::UserRole).toULongLong(), 2ull);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
    QVERIFY(Child<QRadioButton>(&form, "m_select")->isChecked());
    // Selecting from the list is the initial mode, in which the manual input tabs are disabled.
    QVERIFY(!Child<QTabWidget>(&form, "m_input_tab")->isEnabled());

    // OK adds one record per address of the ticked 1-port device. The two records already present
    // stay at indexes 0 and 1, so the new ones are [2] and [3].
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QVERIFY(sink_.texts.isEmpty());
    QCOMPARE(model_->current().size(), size_t(4));
    const COMINFO& lan = *model_->current()[2];
    const COMINFO& wan = *model_->current()[3];
    QCOMPARE(Text1(lan), QStringLiteral("192.168.1.5"));
    QCOMPARE(lan.addrMode, 1u);
    // The MAC is stored in lower case without separators.
    QCOMPARE(QString::fromLatin1(lan.macAddress), QStringLiteral("00a0b10abc01"));
    QCOMPARE(Text2(wan), QStringLiteral("10.1.2.3"));
    // The WAN record keeps its address only as text in ipAddress2, with ipAddress 0 and addrMode
    // 2. The LAN record has addrMode 1.
    QCOMPARE(wan.ipAddress, 0u);
    QCOMPARE(wan.addrMode, 2u);
    for (const COMINFO* r : {&lan, &wan}) {
      QCOMPARE(ntohs(r->dataPort), uint16_t(950));
      QCOMPARE(ntohs(r->cmdPort), uint16_t(966));
      QCOMPARE(int(r->added), 1);
    }
  }

  // 221 with nothing ticked, 202 when the ticked device is mapped already, 222 on filling and
  // 220 on OK for two devices at one address; after each the dialog is open, ticks unchanged.
  void listRefusals_data() {
    // sameAddress puts both found devices on 192.168.1.5. tick sets each row's check state before
    // OK, and messages lists every text expected in the sink.
    QTest::addColumn<bool>("sameAddress");
    QTest::addColumn<QString>("tick");  // per row: x ticked, - unticked; empty = as listed
    QTest::addColumn<QStringList>("messages");
    const QString dup = QStringLiteral("Duplicate Aerlo IPs are detected. Please make sure the Aerlo IP Address is unique.");
    // "--" unticks both rows, giving 221.
    QTest::newRow("none ticked") << false << "--" << QStringList{"No Aerlo is Selected."};
    QTest::newRow("all mapped") << false << "-x"
                                << QStringList{"The selected Aerlo(s) have been added already. Port can not be added."};
    // Two devices on one address: the 222 warning appears while the list is filled, and OK then
    // adds the 220 error.
    QTest::newRow("same address") << true << "" << QStringList{dup, "Selected targets included the same IP Address."};
  }
  void listRefusals() {
    QFETCH(bool, sameAddress);
    QFETCH(QString, tick);
    QFETCH(QStringList, messages);
    model_->AddNewPort(inet_addr("192.168.1.6"), "192.168.1.6", "", "", 950, 966, 1, 0);
    model_->AddFound(Device(kOnePort, "192.168.1.5", "0.0.0.0", 1));
    model_->AddFound(Device(kOnePort, sameAddress ? "192.168.1.5" : "192.168.1.6", "0.0.0.0", 2));
    Tm_addds_form form(*model_);
    form.show();
    auto* list = Child<QTreeWidget>(&form, "m_dslist");
    QCOMPARE(list->topLevelItemCount(), 2);
    // For the shared-address row the warning must already be in the sink before any click, as a
    // warning.
    if (messages.size() == 2) {
      QCOMPARE(sink_.texts, QStringList{messages[0]});
      QCOMPARE(sink_.kinds.front(), MsgKind::kWarning);
    }
    // An empty tick string leaves the ticks as listed.
    for (int i = 0; i < tick.size(); ++i)
      list->topLevelItem(i)->setCheckState(0, tick[i] == 'x' ? Qt::Checked : Qt::Unchecked);
    // The check states are snapshotted so the refusal can be shown to leave them alone.
    QList<Qt::CheckState> before;
    for (int i = 0; i < 2; ++i) before << list->topLevelItem(i)->checkState(0);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(sink_.texts, messages);
    QCOMPARE(sink_.kinds.back(), MsgKind::kError);
    QVERIFY(form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
    // The model still holds only the port mapped at the start.
    QCOMPARE(model_->current().size(), size_t(1));
    for (int i = 0; i < 2; ++i) QCOMPARE(list->topLevelItem(i)->checkState(0), before[i]);
  }

  void selectAllAndClearAll() {
    model_->AddFound(Device(kOnePort, "192.168.1.5", "0.0.0.0", 1));
    model_->AddFound(Device(kTwoPorts, "192.168.1.6", "0.0.0.0", 2));
    Tm_addds_form form(*model_);
    form.show();
    auto* list = Child<QTreeWidget>(&form, "m_dslist");
    QTest::mouseClick(Child<QPushButton>(&form, "m_clearall"), Qt::LeftButton);
    for (int i = 0; i < 2; ++i) QCOMPARE(list->topLevelItem(i)->checkState(0), Qt::Unchecked);
    QTest::mouseClick(Child<QPushButton>(&form, "m_selectall"), Qt::LeftButton);
    for (int i = 0; i < 2; ++i) QCOMPARE(list->topLevelItem(i)->checkState(0), Qt::Checked);
  }

  // Manual Pipelink input, one OK per case: the message it gives (none when it adds), or the ports
  // it adds as "address1|address2|mode|data/cmd|mac" lines.
  void manualPipelink_data() {
    // oldWindows switches the model to the NT 4 class. wan types into the WAN field. An empty
    // message means the row must add the ports in added.
    QTest::addColumn<bool>("oldWindows");
    QTest::addColumn<bool>("wan");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("mac");  // empty: Auto IP report off
    QTest::addColumn<QString>("dataPort");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("added");
    // Message texts as the dialog shows them, compared verbatim.
    const QString empty = QStringLiteral("The IP address can not be emtpy.");
    const QString badFormat = QStringLiteral("Invalid IP address format.");
    const QString range = QStringLiteral("Number of serial ports exceeds range. Abort.");
    const QString badMac = QStringLiteral("The MAC address is invalid or empty.");
    // An empty or blank-only address is refused the same way, and so is an empty WAN address.
    QTest::newRow("empty") << false << false << "" << "1" << "" << "950" << empty << QStringList{};
    QTest::newRow("blanks") << false << false << "   " << "1" << "" << "950" << empty << QStringList{};
    QTest::newRow("empty WAN") << false << true << "" << "1" << "" << "950" << empty << QStringList{};
    // On the NT 4 class only a dotted address passes: a host name and a .255 address are both
    // format errors.
    QTest::newRow("host name on NT 4") << true << false << "aerlo.example" << "1" << "" << "950" << badFormat
                                       << QStringList{};
    QTest::newRow("broadcast on NT 4") << true << false << "192.168.1.255" << "1" << "" << "950" << badFormat
                                       << QStringList{};
    // 0 and 3 ports are out of range, while 2 is accepted below.
    QTest::newRow("3 ports") << false << false << "192.168.1.5" << "3" << "" << "950" << range << QStringList{};
    QTest::newRow("0 ports") << false << false << "192.168.1.5" << "0" << "" << "950" << range << QStringList{};
    QTest::newRow("ports not a number") << false << false << "192.168.1.5" << "two" << "" << "950"
                                        << "'two' is not a valid integer value" << QStringList{};
    QTest::newRow("11 MAC digits") << false << false << "192.168.1.5" << "1" << "00:A0:B1:00:00:0" << "950"
                                   << badMac << QStringList{};
    QTest::newRow("MAC not hex") << false << false << "192.168.1.5" << "1" << "00:A0:B1:00:00:0G" << "950"
                                 << badMac << QStringList{};
    QTest::newRow("data port not a number") << false << false << "192.168.1.5" << "1" << "" << "95o"
                                            << "'95o' is not a valid integer value" << QStringList{};
    QTest::newRow("octal address, 2 ports")
        << false << false << "192.168.001.010" << "2" << "00:A0:B1:00:00:0F" << "950" << ""
        << QStringList{"192.168.1.8||1|950/966|00a0b100000f", "192.168.1.8||1|951/967|00a0b100000f"};
    // On XP a .255 address is accepted as a host name: the text is kept and ipAddress stays 0 (see
    // the expected value at the end).
    QTest::newRow("broadcast is a host name") << false << false << "192.168.1.255" << "1" << "" << "950" << ""
                                              << QStringList{"192.168.1.255||1|950/966|"};
    // A WAN host name leaves ipAddress1 empty and uses addrMode 2. The data port is taken as typed
    // (4001), while the command port keeps its default 966.
    QTest::newRow("WAN host name") << false << true << "aerlo.example" << "1" << "" << "4001" << ""
                                   << QStringList{"|aerlo.example|2|4001/966|"};
    // 65537 is cut to 16 bits: 65537 - 65536 = 1.
    QTest::newRow("port reduced to 16 bits") << false << false << "10.0.0.7" << "1" << "" << "65537" << ""
                                             << QStringList{"10.0.0.7||1|1/966|"};
  }
  void manualPipelink() {
    QFETCH(bool, oldWindows);
    QFETCH(bool, wan);
    QFETCH(QString, address);
    QFETCH(QString, ports);
    QFETCH(QString, mac);
    QFETCH(QString, dataPort);
    QFETCH(QString, message);
    QFETCH(QStringList, added);
    model_ = std::make_unique<TDsList>(oldWindows ? kOsWinNT4 : kOsWinXP);
    Tm_addds_form form(*model_);
    form.show();
    // The window must be active for the focus checks that follow to hold.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // Choosing manual input enables the tabs, disables the found list and puts the focus in m_ip.
    Child<QRadioButton>(&form, "m_input")->click();
    QVERIFY(Child<QTabWidget>(&form, "m_input_tab")->isEnabled());
    QVERIFY(!Child<QTreeWidget>(&form, "m_dslist")->isEnabled());
    QVERIFY(Child<QLineEdit>(&form, "m_ip")->hasFocus());
    if (wan) {
      Child<QRadioButton>(&form, "rb_wan_ip")->click();
      QVERIFY(!Child<QLineEdit>(&form, "m_ip")->isEnabled());
    }
    Child<QLineEdit>(&form, wan ? "m_ip2" : "m_ip")->setText(address);
    Child<QLineEdit>(&form, "m_port")->setText(ports);
    Child<QLineEdit>(&form, "m_dataport")->setText(dataPort);
    // The MAC field is enabled only after the auto IP box is ticked, so it is filled only for rows
    // that give a MAC.
    if (!mac.isEmpty()) {
      Child<QCheckBox>(&form, "chk_autoip")->click();
      QVERIFY(Child<QLineEdit>(&form, "m_mac_addr")->isEnabled());
      Child<QLineEdit>(&form, "m_mac_addr")->setText(mac);
    }
    // Snapshot of every line edit, so a refusal can be shown to keep the user's input.
    QStringList before = Fields(&form);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    // On a refusal, exactly one error is shown, the dialog stays open with its fields unchanged,
    // and nothing is added.
    if (!message.isEmpty()) {
      QCOMPARE(sink_.texts, QStringList{message});
      QCOMPARE(sink_.kinds.front(), MsgKind::kError);
      QVERIFY(form.isVisible());
      QCOMPARE(Fields(&form), before);
      QVERIFY(model_->current().empty());
      return;
    }
    QVERIFY(sink_.texts.isEmpty());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QStringList got;
    // Formats each added record as "address1|address2|mode|data/cmd|mac" to match the row's
    // expected lines.
    for (const auto& r : model_->current())
      got << QStringLiteral("%1|%2|%3|%4/%5|%6")
                 .arg(Text1(*r), Text2(*r))
                 .arg(r->addrMode)
                 .arg(ntohs(r->dataPort))
                 .arg(ntohs(r->cmdPort))
                 .arg(QString::fromLatin1(r->macAddress));
    QCOMPARE(got, added);
    // ipAddress is 0 for WAN rows and for the broadcast address accepted as a host name. Otherwise
    // it is the first field of the first line, parsed with inet_addr.
    uint32_t expected = wan || address == "192.168.1.255" ? 0 : inet_addr(got[0].section('|', 0, 0).toLatin1());
    QCOMPARE(model_->current()[0]->ipAddress, expected);
  }

  // The same device twice: the second time every port is there already.
  void manualDuplicateGives202() {
    // Both rounds use the default fields (1 port, 950/966) with 192.168.1.5. The first round adds
    // and is accepted, and the second finds the port present, is refused with 202 and leaves one
    // record.
    for (int round = 0; round < 2; ++round) {
      Tm_addds_form form(*model_);
      form.show();
      Child<QRadioButton>(&form, "m_input")->click();
      Child<QLineEdit>(&form, "m_ip")->setText(QStringLiteral("192.168.1.5"));
      QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
      QCOMPARE(form.result(), round == 0 ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
    QCOMPARE(sink_.texts,
             QStringList{QStringLiteral("The selected Aerlo(s) have been added already. Port can not be added.")});
    QCOMPARE(model_->current().size(), size_t(1));
  }

  // Reverse Pipelink input: the mode is the page the focus entered last. A MAC typed in lower
  // case is the same device as in upper case.
  void manualReverse() {
    Tm_addds_form form(*model_);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    Child<QRadioButton>(&form, "m_input")->click();
    auto* tabs = Child<QTabWidget>(&form, "m_input_tab");
    // Page 1 is the Reverse Pipelink input. Giving the focus to its MAC field below is what
    // selects reverse mode.
    tabs->setCurrentIndex(1);
    auto* mac = Child<QLineEdit>(&form, "m_reverse_mac");
    auto* ports = Child<QLineEdit>(&form, "m_rev_port");
    mac->setFocus();
    QVERIFY(mac->hasFocus());
    // The hidden port index field holds 1.
    QCOMPARE(Child<QLineEdit>(&form, "m_rev_pidx")->text(), QStringLiteral("1"));
    QVERIFY(Child<QLineEdit>(&form, "m_rev_pidx")->isHidden());

    struct Step {
      const char* mac;
      const char* ports;
      const char* message;
    };
    const Step refusals[] = {
        {"", "1", "The MAC address is invalid or empty."},
        {"00:a0:b1:00:00:0", "1", "The MAC address is invalid or empty."},
        {"00:a0:b1:00:00:09", "3", "Number of serial ports exceeds range. Abort."},
        {"00:a0:b1:00:00:09", "x", "'x' is not a valid integer value"},
    };
    for (const Step& step : refusals) {
      mac->setText(QString::fromLatin1(step.mac));
      ports->setText(QString::fromLatin1(step.ports));
      QStringList before = Fields(&form);
      QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
      QCOMPARE(sink_.texts, QStringList{QString::fromLatin1(step.message)});
      QVERIFY(form.isVisible());
      QCOMPARE(Fields(&form), before);
      // Clearing the shown messages lets each step's single expected message be compared on its
      // own.
      sink_.ClearShown();
    }
    QVERIFY(model_->current().empty());

    // Showing the Pipelink page by its tab alone leaves the Reverse input in force.
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(0).center());
    QCOMPARE(tabs->currentIndex(), 0);
    mac->setText(QStringLiteral("00:a0:b1:00:00:09"));
    ports->setText(QStringLiteral("2"));
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QVERIFY(sink_.texts.isEmpty());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    // Two ports are added. Each holds the MAC upper-cased without colons in ipAddress1, isReverse
    // 1, its port index (0, 1) in dataPort in network order, cmdPort 0 and an empty macAddress.
    QCOMPARE(model_->current().size(), size_t(2));
    for (uint16_t k = 0; k < 2; ++k) {
      const COMINFO& r = *model_->current()[k];
      QCOMPARE(Text1(r), QStringLiteral("00A0B1000009"));
      QCOMPARE(r.isReverse, 1u);
      QCOMPARE(ntohs(r.dataPort), k);
      QCOMPARE(r.cmdPort, uint16_t(0));
      QCOMPARE(QString::fromLatin1(r.macAddress), QString());
    }

    // A second dialog with the same MAC typed in upper case and the default 1 port hits the
    // existing port 0, giving 202 and adding nothing.
    Tm_addds_form again(*model_);
    again.show();
    QVERIFY(QTest::qWaitForWindowActive(&again));
    Child<QRadioButton>(&again, "m_input")->click();
    Child<QTabWidget>(&again, "m_input_tab")->setCurrentIndex(1);
    Child<QLineEdit>(&again, "m_reverse_mac")->setFocus();
    Child<QLineEdit>(&again, "m_reverse_mac")->setText(QStringLiteral("00:A0:B1:00:00:09"));
    QTest::mouseClick(Child<QPushButton>(&again, "m_ok"), Qt::LeftButton);
    QCOMPARE(sink_.texts,
             QStringList{QStringLiteral("The selected Aerlo(s) have been added already. Port can not be added.")});
    QCOMPARE(model_->current().size(), size_t(2));

    // Focus entering the Pipelink page brings its input back.
    Child<QTabWidget>(&again, "m_input_tab")->setCurrentIndex(0);
    Child<QLineEdit>(&again, "m_ip")->setFocus();
    QTest::mouseClick(Child<QPushButton>(&again, "m_ok"), Qt::LeftButton);
    QCOMPARE(sink_.texts.back(), QStringLiteral("The IP address can not be emtpy."));
  }

  void addressTypeAndAutoIpControls() {
    Tm_addds_form form(*model_);
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    Child<QRadioButton>(&form, "m_input")->click();
    auto* ip = Child<QLineEdit>(&form, "m_ip");
    auto* ip2 = Child<QLineEdit>(&form, "m_ip2");
    ip->setText(QStringLiteral("10.0.0.1"));
    // Switching to WAN clears and disables m_ip and moves the focus to the enabled m_ip2.
    // Switching back mirrors this.
    Child<QRadioButton>(&form, "rb_wan_ip")->click();
    QVERIFY(!ip->isEnabled());
    QCOMPARE(ip->text(), QString());
    QVERIFY(ip2->isEnabled());
    QVERIFY(ip2->hasFocus());
    ip2->setText(QStringLiteral("10.0.0.2"));
    Child<QRadioButton>(&form, "rb_lan_ip")->click();
    QVERIFY(!ip2->isEnabled());
    QCOMPARE(ip2->text(), QString());
    QVERIFY(ip->hasFocus());

    auto* autoip = Child<QCheckBox>(&form, "chk_autoip");
    auto* mac = Child<QLineEdit>(&form, "m_mac_addr");
    QVERIFY(!mac->isEnabled());
    autoip->click();
    QVERIFY(mac->isEnabled());
    QVERIFY(Child<QLabel>(&form, "lbl_mac_addr")->isEnabled());
    mac->setText(QStringLiteral("00:A0:B1:00:00:09"));
    // Unticking auto IP disables the MAC field and empties it. Colons are removed before the
    // comparison, so only separators may remain.
    autoip->click();
    QVERIFY(!mac->isEnabled());
    QCOMPARE(mac->text().remove(QLatin1Char(':')), QString());

    // Back in select mode the list and rescan are enabled and the input tabs are disabled.
    Child<QRadioButton>(&form, "m_select")->click();
    QVERIFY(Child<QTreeWidget>(&form, "m_dslist")->isEnabled());
    QVERIFY(Child<QPushButton>(&form, "m_rescan")->isEnabled());
    QVERIFY(!Child<QTabWidget>(&form, "m_input_tab")->isEnabled());
  }

  // On the NT 4 class the fields start at 950, 966, 1 port and 1 reverse port, and the auto IP box
  // and MAC field are hidden.
  void defaultsAndOldWindows() {
    model_ = std::make_unique<TDsList>(kOsWinNT4);
    Tm_addds_form form(*model_);
    form.show();
    QCOMPARE(Child<QLineEdit>(&form, "m_dataport")->text(), QStringLiteral("950"));
    QCOMPARE(Child<QLineEdit>(&form, "m_cmdport")->text(), QStringLiteral("966"));
    QCOMPARE(Child<QLineEdit>(&form, "m_port")->text(), QStringLiteral("1"));
    QCOMPARE(Child<QLineEdit>(&form, "m_rev_port")->text(), QStringLiteral("1"));
    QCOMPARE(Child<QRadioButton>(&form, "rb_lan_ip")->text(), QStringLiteral("LAN IP"));
    QCOMPARE(Child<QRadioButton>(&form, "rb_wan_ip")->text(), QStringLiteral("WAN IP"));
    QVERIFY(Child<QCheckBox>(&form, "chk_autoip")->isHidden());
    QVERIFY(Child<QLineEdit>(&form, "m_mac_addr")->isHidden());
    QCOMPARE(Child<QTreeWidget>(&form, "m_dslist")->headerItem()->text(2), QStringLiteral("LAN MAC Address"));
  }

  void cancelAndHelp() {
    model_->AddFound(Device(kOnePort, "192.168.1.5", "0.0.0.0", 1));
    Tm_addds_form form(*model_);
    form.show();
    // The help page is looked up under the start directory's help folder, and the sink records the
    // URL rather than opening it.
    SetStartDirectory(QStringLiteral("/opt/aerlo/Program"));
    QTest::mouseClick(Child<QPushButton>(&form, "m_help"), Qt::LeftButton);
    QCOMPARE(sink_.urls,
             QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/opt/aerlo/Program/help/aerdrvmgr_add_port.htm"))});
    // Cancel rejects the dialog and leaves the model empty.
    QTest::mouseClick(Child<QPushButton>(&form, "m_cancel"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QVERIFY(model_->current().empty());
  }

 private:
  // Lives for the whole test case and keeps the model table file.
  std::unique_ptr<aer::test::TempRoot> root_;
  // Replaced in each init, and in tests that need the NT 4 class.
  std::unique_ptr<TDsList> model_;
  // Collects the texts, kinds and URLs the dialog shows, and is reset in cleanup.
  guitest::RecordingSink sink_;
};

QTEST_MAIN(AddDsTest)
#include "addds_test.moc"
