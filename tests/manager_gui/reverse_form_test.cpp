// The Reverse Pipelink settings: the range and conversion checks that keep the dialog open, the
// unchanged values that store nothing, the confirmation, and a changed port that another program
// listens on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "manager/core/regstore.h"
#include "manager/reverse_form.h"
#include "tests/manager_gui/gui_support.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_root.h"

using guitest::RecordingSink;

namespace {

// A socket listening on the wildcard address, as a program that holds the port does.
class Listener {
 public:
  // Binds a zeroed address, which is the wildcard address with port 0, so the kernel chooses a
  // free port; getsockname then reports which one it chose. If socket, bind, listen or getsockname
  // fails, port_ stays 0.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  // The port stays occupied only while the Listener lives, so each test's busy port ends with its
  // scope.
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  // 0 means no port was obtained; the test that needs a busy port checks for it.
  uint16_t port_ = 0;
};

}  // namespace

// Qt Test calls init before and cleanup after every private slot, so each test gets a fresh root,
// model and sink and starts from the stored pair 63950/63966.
class ReverseFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<aer::test::TempRoot> root_;
  std::unique_ptr<TDsList> model_;
  // Records the text, kind and buttons of every message the form shows, and supplies the queued
  // answers in `answers`; SetUiSink hooks it in.
  RecordingSink sink_;

  // Creates the driver parameters key if it is missing and writes both ports as DWORDs; the return
  // codes are not checked.
  static void SetStored(uint32_t data, uint32_t cmd) {
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDriverParamsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegWriteDword(key, "ReversePipelinkData", data);
    RegWriteDword(key, "ReversePipelinkCommand", cmd);
    RegCloseKey(key);
  }
  // Reads the pair back through ReadReverseListeners for Vista, not from the raw key.
  static std::pair<uint32_t, uint32_t> Stored() {
    uint32_t data = 0, cmd = 0;
    ReadReverseListeners(kOsWinVista, &data, &cmd);
    return {data, cmd};
  }

  // Opens the dialog, types the two values and presses OK; the dialog's result (-1 while open).
  int Submit(TFormReverse& form, const QString& data, const QString& cmd) {
    form.show();
    // Clears any earlier result, so the value read after the click comes from this submission.
    form.setResult(-1);
    form.m_rev_dataport->setText(data);
    form.m_rev_cmdport->setText(cmd);
    QTest::mouseClick(form.m_ok, Qt::LeftButton);
    // Accepting or rejecting hides the dialog, so a dialog that is still visible means validation
    // kept it open.
    return form.isVisible() ? -1 : form.result();
  }

 private slots:
  void init() {
    root_ = std::make_unique<aer::test::TempRoot>();
    model_ = std::make_unique<TDsList>(kOsWinVista);
    sink_ = RecordingSink();
    SetUiSink(&sink_);
    // This baseline is what the "unchanged" and "nothing stored" checks compare against.
    SetStored(63950, 63966);
  }
  void cleanup() {
    model_.reset();
    root_.reset();
    SetUiSink(nullptr);
  }

  void showsTheStoredValues() {
    SetStored(64000, 64001);
    TFormReverse form(*model_);
    form.show();
    QCOMPARE(form.m_rev_dataport->text(), QStringLiteral("64000"));
    QCOMPARE(form.m_rev_cmdport->text(), QStringLiteral("64001"));
  }

  // Bounds seen here: 1023 and 65536 are refused and 65535 is accepted. Range errors show message
  // 238, and text that does not convert is quoted in the error, with empty text shown as ''.
  // dataField names the field that must get focus.
  void badValuesKeepTheDialogOpen_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("dataField");
    QTest::newRow("data 1023") << "1023" << "63966" << MgrQText(238) << true;
    QTest::newRow("data 65536") << "65536" << "63966" << MgrQText(238) << true;
    QTest::newRow("cmd 80") << "64000" << "80" << MgrQText(238) << false;
    QTest::newRow("data not a number") << "abc" << "63966" << "'abc' is not a valid integer value" << true;
    QTest::newRow("cmd empty") << "64000" << "" << "'' is not a valid integer value" << false;
  }
  void badValuesKeepTheDialogOpen() {
    QFETCH(QString, data);
    QFETCH(QString, cmd);
    QFETCH(QString, text);
    QFETCH(bool, dataField);
    TFormReverse form(*model_);
    QCOMPARE(Submit(form, data, cmd), -1);
    // Exactly one message is shown, so validation fails before any confirmation is asked.
    QCOMPARE(sink_.texts, QStringList{text});
    QCOMPARE(sink_.shown.front().kind, MsgKind::kError);
    QCOMPARE(form.m_rev_dataport->text(), data);
    QCOMPARE(form.m_rev_cmdport->text(), cmd);
    QCOMPARE(form.focusWidget(), dataField ? form.m_rev_dataport : form.m_rev_cmdport);
    QCOMPARE(Stored(), std::make_pair(63950u, 63966u));
  }

  // Submitting the stored pair gives warning 211 and Rejected, with no confirmation asked.
  void unchangedValuesStoreNothing() {
    TFormReverse form(*model_);
    QCOMPARE(Submit(form, "63950", "63966"), int(QDialog::Rejected));
    QCOMPARE(sink_.texts, QStringList{MgrQText(211)});
    QCOMPARE(sink_.shown.front().kind, MsgKind::kWarning);
  }

  // The queued No answers the Yes/No confirmation 240, so the form rejects and the stored pair is
  // unchanged.
  void answeringNoStoresNothing() {
    sink_.answers = {MsgAnswer::kNo};
    TFormReverse form(*model_);
    QCOMPARE(Submit(form, "64000", "64001"), int(QDialog::Rejected));
    QCOMPARE(sink_.texts, QStringList{MgrQText(240)});
    QCOMPARE(sink_.shown.front().buttons, MsgButtons::kYesNo);
    QCOMPARE(Stored(), std::make_pair(63950u, 63966u));
  }

  // A free port is used in both fields, because ports that change are probed for a listener; the
  // row shows that equal ports are allowed.
  void newValuesAreStored_data() {
    const QString free = QString::number(aer::test::FreePort(SOCK_STREAM, "0.0.0.0"));
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("cmd");
    QTest::newRow("highest port") << "65535" << "63966";
    QTest::newRow("equal ports") << free << free;
  }
  void newValuesAreStored() {
    QFETCH(QString, data);
    QFETCH(QString, cmd);
    TFormReverse form(*model_);
    // No answer is queued, yet the test expects Accepted and stored values after confirmation 240.
    QCOMPARE(Submit(form, data, cmd), int(QDialog::Accepted));
    QCOMPARE(sink_.texts, QStringList{MgrQText(240)});
    QCOMPARE(Stored(), std::make_pair(data.toUInt(), cmd.toUInt()));
    // The model's data port is updated as well, so it matches what was stored.
    QCOMPARE(model_->reverseDataPort, data.toUInt());
  }

  void anOccupiedChangedPortIsNamed_data() {
    QTest::addColumn<bool>("dataPort");
    QTest::newRow("data") << true;
    QTest::newRow("command") << false;
  }
  // The port is probed only after confirmation 240. A busy port gives error 239, with %s replaced
  // by the field's label, and keeps the dialog open with focus on that field.
  void anOccupiedChangedPortIsNamed() {
    QFETCH(bool, dataPort);
    Listener busy;
    QVERIFY(busy.port() != 0);
    TFormReverse form(*model_);
    const QString port = QString::number(busy.port());
    // Only the field under test changes, to the busy port; the other keeps its stored value.
    QCOMPARE(Submit(form, dataPort ? port : QStringLiteral("63950"), dataPort ? QStringLiteral("63966") : port), -1);
    const QString label = dataPort ? QStringLiteral("Listening Data Port") : QStringLiteral("Listening Command Port");
    QCOMPARE(sink_.texts, (QStringList{MgrQText(240), MgrQText(239).replace(QStringLiteral("%s"), label)}));
    QCOMPARE(sink_.shown.back().kind, MsgKind::kError);
    QCOMPARE(form.focusWidget(), dataPort ? form.m_rev_dataport : form.m_rev_cmdport);
    QCOMPARE(Stored(), std::make_pair(63950u, 63966u));
  }

  // Without the driver's key nothing can be stored, and the dialog says so instead of closing
  // as if it had worked.
  void aMissingDriverKeyIsReportedNotStored() {
    QVERIFY(RegDeleteTreeA(HKEY_LOCAL_MACHINE, kDriverParamsKey) == ERROR_SUCCESS);
    TFormReverse form(*model_);
    QCOMPARE(Submit(form, "64000", "64001"), int(QDialog::Rejected));
    // Two messages are shown, the confirmation and then the error; the key is not created again.
    QCOMPARE(sink_.texts.size(), 2);
    QCOMPARE(sink_.shown.back().kind, MsgKind::kError);
    HKEY key;
    QVERIFY(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDriverParamsKey, 0, KEY_READ, &key) != ERROR_SUCCESS);
  }

  // The busy port is already the stored data port, so submitting it unchanged is accepted without
  // a probe; the command port is a free one so that its probe passes.
  void anUnchangedPortIsNotTested() {
    Listener busy;
    SetStored(busy.port(), 63966);
    TFormReverse form(*model_);
    QCOMPARE(Submit(form, QString::number(busy.port()), QString::number(aer::test::FreePort(SOCK_STREAM, "0.0.0.0"))),
             int(QDialog::Accepted));
  }
};

// QTEST_MAIN creates the application object the widgets need and runs the slots; the moc include
// supplies the meta-object that Q_OBJECT declares for this class.
QTEST_MAIN(ReverseFormTest)
#include "reverse_form_test.moc"
