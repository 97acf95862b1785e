// The COM port settings dialog on loaded ports: auto numbering over several ports and the port
// limit, the timeout range and encryption's minimum, the apply boxes, the stop-bit rule, Reverse
// ports, and the messages after which the dialog stays open.
#include <arpa/inet.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <cstring>

#include "manager/comport_form.h"
#include "manager/formutil.h"
#include "tests/manager_gui/gui_support.h"

namespace {

// A port as loaded from the registry: COM `com`, defaults otherwise.
COMINFO Loaded(uint16_t com, uint16_t dataPort) {
  COMINFO r = {};
  r.ipAddress = inet_addr("192.168.1.5");
  CopyText(r.ipAddress1, "192.168.1.5");
  r.dataPort = htons(dataPort);
  r.cmdPort = htons(static_cast<uint16_t>(dataPort + 16));
  r.comIndex = static_cast<uint16_t>(com - 1);
  r.addrMode = 1;
  SetNewPortDefaults(&r);
  return r;
}

// A model of `count` loaded ports on COM1, COM2, ...; `edit` may change a record first.
std::unique_ptr<TDsList> Model(OsClass cls, uint16_t count, void (*edit)(uint16_t, COMINFO*) = nullptr) {
  auto model = std::make_unique<TDsList>(cls);
  for (uint16_t i = 0; i < count; ++i) {
    COMINFO r = Loaded(static_cast<uint16_t>(i + 1), static_cast<uint16_t>(950 + i));
    if (edit != nullptr) edit(i, &r);
    model->AddLoaded(r);
  }
  model->BuildCurrent();
  model->MarkAssigned();
  return model;
}

template <typename T>
T* Child(QWidget* form, const char* name) {
  T* child = form->findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) qFatal("no control %s", name);
  return child;
}

// The main window's Setting flow after OK: every selected row, in order, with its position.
void StoreAll(TFComSet& form, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) form.store_port_settings(k, k);
}

}  // namespace

class ComSetTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { SetUiSink(&sink_); }
  void cleanup() {
    SetUiSink(nullptr);
    sink_ = guitest::RecordingSink();
  }

  void comListNamesTheCurrentAndTheTakenNumbers() {
    auto model = Model(kOsWinXP, 3);
    TFComSet form(*model);
    form.load_port_settings(1, 1);
    auto* com = Child<QComboBox>(&form, "m_com_num");
    QCOMPARE(com->count(), 4096);
    QCOMPARE(com->currentIndex(), 1);
    QCOMPARE(com->itemText(0), QStringLiteral("COM1 (assigned)"));
    QCOMPARE(com->itemText(1), QStringLiteral("COM2 (current) (assigned)"));
    QCOMPARE(com->itemText(3), QStringLiteral("COM4"));
    QCOMPARE(Child<QLabel>(&form, "m_sel_port")->text(), QStringLiteral("1 Port(s) are Selected."));
  }

  void autoNumbering_data() {
    QTest::addColumn<bool>("autoNumbers");
    QTest::addColumn<QList<int>>("comNumbers");
    QTest::addColumn<QList<int>>("modified");
    QTest::newRow("ticked") << true << QList<int>{5, 6, 7} << QList<int>{1, 1, 1};
    QTest::newRow("unticked") << false << QList<int>{5, 2, 3} << QList<int>{1, 0, 0};
  }
  void autoNumbering() {
    QFETCH(bool, autoNumbers);
    QFETCH(QList<int>, comNumbers);
    QFETCH(QList<int>, modified);
    auto model = Model(kOsWinXP, 3);
    TFComSet form(*model);
    form.load_port_settings(0, 3);
    form.show();
    // Only the COM number changes: the other pages write what the ports hold already.
    Child<QCheckBox>(&form, "m_com_auto")->setChecked(autoNumbers);
    Child<QComboBox>(&form, "m_com_num")->setCurrentIndex(4);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    StoreAll(form, 3);
    for (uint32_t k = 0; k < 3; ++k) {
      QCOMPARE(model->RecordOfRow(k)->comIndex + 1, comNumbers[int(k)]);
      QCOMPARE(int(model->RecordOfRow(k)->modified), modified[int(k)]);
      QCOMPARE(int(model->RecordOfRow(k)->unchanged), 1 - modified[int(k)]);
      QCOMPARE(int(model->rows()[k].modified), modified[int(k)]);
    }
    QVERIFY(sink_.texts.isEmpty());
  }

  // Three ports from COM254 end at COM256, the last number of NT 4; from COM255 they would pass it.
  void autoNumberingStopsAtThePortLimit() {
    auto model = Model(kOsWinNT4, 3);
    TFComSet form(*model);
    form.load_port_settings(0, 3);
    form.show();
    auto* com = Child<QComboBox>(&form, "m_com_num");
    QCOMPARE(com->count(), 256);
    com->setCurrentIndex(254);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(sink_.texts, QStringList{QStringLiteral("COM port number exceeds maximum limit. Abort.")});
    QCOMPARE(sink_.kinds.front(), MsgKind::kError);
    QVERIFY(form.isVisible());
    QCOMPARE(com->currentIndex(), 254);
    com->setCurrentIndex(253);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(sink_.texts.size(), 1);
    StoreAll(form, 3);
    QCOMPARE(model->RecordOfRow(2)->comIndex + 1, 256);
  }

  void timeoutRange_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("499") << "499" << false;
    QTest::newRow("500") << "500" << true;
    QTest::newRow("20000") << "20000" << true;
    QTest::newRow("20001") << "20001" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("letters") << "5s" << false;
  }
  void timeoutRange() {
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    auto model = Model(kOsWinXP, 1);
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    form.show();
    auto* timeout = Child<QLineEdit>(&form, "m_net_tout");
    timeout->setText(text);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    if (accepted) {
      QCOMPARE(form.result(), int(QDialog::Accepted));
      QVERIFY(sink_.texts.isEmpty());
      form.store_port_settings(0, 0);
      QCOMPARE(model->RecordOfRow(0)->netTimeout, text.toUInt());
    } else {
      QCOMPARE(sink_.texts, QStringList{QStringLiteral("Timeout range is 500..20000.")});
      QVERIFY(form.isVisible());
      QCOMPARE(timeout->text(), text);
    }
  }

  void encryptionRaisesTheTimeout() {
    auto model = Model(kOsWinXP, 1);
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    form.show();
    auto* secure = Child<QCheckBox>(&form, "m_enable_secure");
    auto* keep = Child<QCheckBox>(&form, "m_keep_conn");
    QVERIFY(!keep->isEnabled());
    secure->click();
    QVERIFY(keep->isEnabled());
    Child<QLineEdit>(&form, "m_net_tout")->setText(QStringLiteral("3000"));
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(sink_.texts, QStringList{QStringLiteral("Security is enabled. The minimun timeout will be 20000ms.")});
    QCOMPARE(sink_.kinds.front(), MsgKind::kInformation);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    form.store_port_settings(0, 0);
    QCOMPARE(model->RecordOfRow(0)->netTimeout, 20000u);
    QCOMPARE(int(model->RecordOfRow(0)->enableSecure), 1);
  }

  // Only the security page applies to the other ports: the second keeps its own advanced
  // settings, but encryption raises its short timeout to 5000.
  void securityAloneAppliedToASecondPort() {
    auto model = Model(kOsWinXP, 2, [](uint16_t i, COMINFO* r) {
      if (i == 1) {
        r->netTimeout = 1000;
        r->txMode = 1;
        r->fastFlush = 0;
      }
    });
    TFComSet form(*model);
    form.load_port_settings(0, 2);
    form.show();
    Child<QCheckBox>(&form, "m_com_auto")->setChecked(false);
    Child<QCheckBox>(&form, "m_adv_auto")->setChecked(false);
    Child<QCheckBox>(&form, "m_ser_auto")->setChecked(false);
    Child<QCheckBox>(&form, "m_enable_secure")->click();
    Child<QComboBox>(&form, "m_baud_box")->setCurrentIndex(16);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    StoreAll(form, 2);
    const COMINFO& first = *model->RecordOfRow(0);
    const COMINFO& second = *model->RecordOfRow(1);
    QCOMPARE(first.netTimeout, 20000u);
    QCOMPARE(first.baudIndex, 16u);
    QCOMPARE(int(second.enableSecure), 1);
    QCOMPARE(second.netTimeout, 5000u);
    QCOMPARE(int(second.txMode), 1);
    QCOMPARE(int(second.fastFlush), 0);
    QCOMPARE(second.baudIndex, kBaud9600Index);
    QCOMPARE(second.comIndex, uint16_t(1));
    QCOMPARE(int(second.modified), 1);
  }

  void stopBitRule_data() {
    QTest::addColumn<int>("dataBitsIndex");
    QTest::addColumn<int>("stopBitsIndex");
    QTest::addColumn<uint>("stored");
    QTest::newRow("5 data bits, 2 -> 1.5") << 0 << 2 << 1u;
    QTest::newRow("8 data bits, 1.5 -> 2") << 3 << 1 << 2u;
    QTest::newRow("6 data bits, 1.5 -> 2") << 1 << 1 << 2u;
    QTest::newRow("5 data bits, 1.5 kept") << 0 << 1 << 1u;
    QTest::newRow("7 data bits, 1 kept") << 2 << 0 << 0u;
  }
  void stopBitRule() {
    QFETCH(int, dataBitsIndex);
    QFETCH(int, stopBitsIndex);
    QFETCH(uint, stored);
    auto model = Model(kOsWinXP, 1);
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    form.show();
    Child<QComboBox>(&form, "m_databits_box")->setCurrentIndex(dataBitsIndex);
    Child<QComboBox>(&form, "m_stopbits_box")->setCurrentIndex(stopBitsIndex);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    form.store_port_settings(0, 0);
    QCOMPARE(model->RecordOfRow(0)->stopBits, stored);
    QCOMPARE(model->RecordOfRow(0)->dataBits, uint32_t(dataBitsIndex));
  }

  // A port stored with 5 data bits and 2 stop bits shows 1.5.
  void stopBitRuleOnWhatIsShown() {
    auto model = Model(kOsWinXP, 1, [](uint16_t, COMINFO* r) {
      r->dataBits = 0;
      r->stopBits = 2;
    });
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    QCOMPARE(Child<QComboBox>(&form, "m_stopbits_box")->currentText(), QStringLiteral("1.5"));
  }

  void singlePortDisablesTheApplyBoxes() {
    auto model = Model(kOsWinXP, 2);
    TFComSet form(*model);
    form.load_port_settings(0, 2);
    for (const char* name : {"m_com_auto", "m_adv_auto", "m_ser_auto", "m_secure_auto"}) {
      QVERIFY(Child<QCheckBox>(&form, name)->isEnabled());
      QVERIFY(Child<QCheckBox>(&form, name)->isChecked());
    }
    form.load_port_settings(1, 1);
    for (const char* name : {"m_com_auto", "m_adv_auto", "m_ser_auto", "m_secure_auto"}) {
      QVERIFY2(!Child<QCheckBox>(&form, name)->isEnabled(), name);
      QVERIFY2(!Child<QCheckBox>(&form, name)->isChecked(), name);
    }
  }

  // The Auto IP report MAC: shown from a 12-digit value, stored in lower case, cleared when the
  // report is turned off, and refused when it is not 12 hexadecimal digits.
  void autoIpMac() {
    auto model = Model(kOsWinXP, 1, [](uint16_t, COMINFO* r) { CopyText(r->macAddress, "00a0b1000007"); });
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    form.show();
    auto* autoip = Child<QCheckBox>(&form, "chk_autoip");
    auto* mac = Child<QLineEdit>(&form, "msk_mac_addr");
    QVERIFY(autoip->isChecked());
    QCOMPARE(mac->text(), QStringLiteral("00:a0:b1:00:00:07"));
    mac->setText(QStringLiteral("00:A0:B1:00:00:0"));
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(sink_.texts, QStringList{QStringLiteral("The MAC address is invalid or empty.")});
    QVERIFY(form.isVisible());
    mac->setText(QStringLiteral("00:A0:B1:00:00:0F"));
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    form.store_port_settings(0, 0);
    QCOMPARE(QString::fromLatin1(model->RecordOfRow(0)->macAddress), QStringLiteral("00a0b100000f"));

    form.load_port_settings(0, 1);
    form.show();
    QVERIFY(autoip->isChecked());
    autoip->click();
    QVERIFY(!mac->isEnabled());
    QCOMPARE(mac->text().remove(QLatin1Char(':')), QString());
    form.store_port_settings(0, 0);
    QCOMPARE(QString::fromLatin1(model->RecordOfRow(0)->macAddress), QString());
  }

  // A Reverse port: Keep connection and the Auto IP report cannot be changed, and its MAC (the
  // device's, in address 1) and keep-connection flag are never written, even from the first port.
  void reversePortKeepsItsOwnFields() {
    auto model = Model(kOsWinXP, 2, [](uint16_t i, COMINFO* r) {
      if (i == 1) {
        r->isReverse = 1;
        r->keepSecureConn = 1;
        CopyText(r->macAddress, "00a0b1000009");
      }
    });
    TFComSet reverseFirst(*model);
    reverseFirst.load_port_settings(1, 1);
    QVERIFY(!Child<QCheckBox>(&reverseFirst, "m_keep_conn")->isEnabled());
    QVERIFY(!Child<QCheckBox>(&reverseFirst, "chk_autoip")->isEnabled());
    QVERIFY(!Child<QLineEdit>(&reverseFirst, "msk_mac_addr")->isEnabled());
    Child<QCheckBox>(&reverseFirst, "m_enable_secure")->click();
    QVERIFY(!Child<QCheckBox>(&reverseFirst, "m_keep_conn")->isEnabled());

    TFComSet form(*model);
    form.load_port_settings(0, 2);
    form.show();
    // The first port's keep-connection stays off and its Auto IP report too: written to the
    // Reverse port they would clear its values.
    Child<QCheckBox>(&form, "m_enable_secure")->click();
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    StoreAll(form, 2);
    const COMINFO& reverse = *model->RecordOfRow(1);
    QCOMPARE(int(reverse.enableSecure), 1);
    QCOMPARE(int(reverse.keepSecureConn), 1);
    QCOMPARE(QString::fromLatin1(reverse.macAddress), QStringLiteral("00a0b1000009"));
    QCOMPARE(int(model->RecordOfRow(0)->keepSecureConn), 0);
  }

  void cancelChangesNothing() {
    auto model = Model(kOsWinXP, 1);
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    form.show();
    Child<QComboBox>(&form, "m_com_num")->setCurrentIndex(9);
    QTest::mouseClick(Child<QPushButton>(&form, "m_cancel"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(model->RecordOfRow(0)->comIndex, uint16_t(0));
    QCOMPARE(int(model->RecordOfRow(0)->unchanged), 1);
  }

  void oldWindowsHasNoSecurityNorAutoIp() {
    auto model = Model(kOsWinNT4, 1);
    TFComSet form(*model);
    form.load_port_settings(0, 1);
    form.show();
    QVERIFY(Child<QCheckBox>(&form, "chk_autoip")->isHidden());
    QVERIFY(Child<QLineEdit>(&form, "msk_mac_addr")->isHidden());
    QVERIFY(!Child<QCheckBox>(&form, "m_enable_secure")->isEnabled());
  }

  void helpOpensTheSettingsPage() {
    auto model = Model(kOsWinXP, 1);
    TFComSet form(*model);
    SetStartDirectory(QStringLiteral("/opt/aerlo/Program"));
    QTest::mouseClick(Child<QPushButton>(&form, "m_help"), Qt::LeftButton);
    QCOMPARE(sink_.urls,
             QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/opt/aerlo/Program/help/aerdrvmgr_com_set.htm"))});
  }

 private:
  guitest::RecordingSink sink_;
};

QTEST_MAIN(ComSetTest)
#include "comset_test.moc"
