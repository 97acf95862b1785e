// The window's apply on a running system (`aersys install` and `aersys run` in a fresh root):
// Apply behind the progress dialog creates the port through the device installer and the update
// tool, so does Add answered with Yes, closing with a pending removal and answering Yes removes
// it, and an apply that cannot run the update tool reports 226 (on close, the window stays open).
#include <QAction>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "manager/addds.h"
#include "manager/main_form.h"
#include "tests/manager_gui/gui_support.h"
#include "tests/support/running_system.h"
#include "tests/support/temp_root.h"

using guitest::RecordingSink;
using guitest::WhenModal;

class ApplySystemTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<aer::test::TempRoot> root_;
  std::unique_ptr<aer::test::RunningSystem> system_;
  std::unique_ptr<TDsList> model_;
  std::unique_ptr<TGFMain> window_;
  RecordingSink sink_;

  static size_t PortsInRegistry() {
    TDsList check(QueryOsClass());
    check.Reload();
    return check.rows().size();
  }

  void AddPendingPort() {
    model_->AddNewPort(InetAddr("127.0.0.2"), "127.0.0.2", "", "", 950, 966, 1, 0);
    window_->RefreshList();
    QVERIFY(window_->m_act_apply->isEnabled());
  }

 private slots:
  void init() {
    root_ = std::make_unique<aer::test::TempRoot>();
    aer::test::ProgramResult install = aer::test::RunProgram({aer::test::BinPath("aersys"), "install"});
    QVERIFY2(install.exit_code == 0, install.err.c_str());
    system_ = std::make_unique<aer::test::RunningSystem>();
    QVERIFY2(system_->Start(), system_->Errors().c_str());
    SetStartDirectory(QStringLiteral(AER_BIN_DIR));
    sink_ = RecordingSink();
    SetUiSink(&sink_);
    model_ = std::make_unique<TDsList>(QueryOsClass());
    QVERIFY(IsPnpClass(model_->osClass()));
    window_ = std::make_unique<TGFMain>(*model_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  void cleanup() {
    if (window_ && window_->isVisible()) {
      sink_.answers = {MsgAnswer::kNo};
      window_->close();
    }
    window_.reset();
    model_.reset();
    if (system_) QCOMPARE(system_->Stop(), 0);
    system_.reset();
    root_.reset();
    SetUiSink(nullptr);
  }

  void applyCreatesThePortAndClosingWithARemovalRemovesIt() {
    AddPendingPort();
    window_->m_act_applyExecute();
    QCOMPARE(sink_.texts, (QStringList{MgrQText(208), MgrQText(210)}));
    QCOMPARE(sink_.shown.front().buttons, MsgButtons::kYesCancel);
    QCOMPARE(PortsInRegistry(), size_t(1));
    QCOMPARE(window_->activeView()->topLevelItem(0)->text(1), QStringLiteral("COM1"));
    QVERIFY(!window_->pending());
    QVERIFY(window_->m_act_export->isEnabled());

    window_->activeView()->topLevelItem(0)->setSelected(true);
    window_->m_act_rev_target->trigger();
    sink_.ClearShown();
    sink_.answers = {MsgAnswer::kYes};
    QVERIFY(window_->close());
    QCOMPARE(sink_.texts, QStringList{MgrQText(217)});
    QCOMPARE(PortsInRegistry(), size_t(0));
  }

  // Add, then Yes to activating: the port is applied at once.
  void addAndActivate() {
    WhenModal<Tm_addds_form>([](Tm_addds_form* add) {
      add->findChild<QRadioButton*>(QStringLiteral("m_input"))->click();
      add->findChild<QLineEdit*>(QStringLiteral("m_ip"))->setText(QStringLiteral("127.0.0.2"));
      QTest::mouseClick(add->findChild<QPushButton*>(QStringLiteral("m_ok")), Qt::LeftButton);
    });
    sink_.answers = {MsgAnswer::kYes};
    window_->m_act_add_wz->trigger();
    QCOMPARE(sink_.texts, (QStringList{MgrQText(224), MgrQText(210)}));
    QCOMPARE(PortsInRegistry(), size_t(1));
    QCOMPARE(window_->activeView()->topLevelItem(0)->text(1), QStringLiteral("COM1"));
    QVERIFY(!window_->pending());
  }

  void anApplyThatFailsSays226AndClosingStaysOpen() {
    SetStartDirectory(QStringLiteral("/nonexistent"));
    AddPendingPort();
    window_->m_act_applyExecute();
    QCOMPARE(sink_.texts, (QStringList{MgrQText(208), MgrQText(226)}));
    QCOMPARE(sink_.shown.back().kind, MsgKind::kError);
    QCOMPARE(PortsInRegistry(), size_t(0));

    AddPendingPort();
    sink_.ClearShown();
    sink_.answers = {MsgAnswer::kYes};
    QVERIFY(!window_->close());
    QVERIFY(window_->isVisible());
    QCOMPARE(sink_.texts, (QStringList{MgrQText(217), MgrQText(226)}));
    QCOMPARE(window_->activeView()->topLevelItemCount(), 0);
  }
};

QTEST_MAIN(ApplySystemTest)
#include "apply_system_test.moc"
