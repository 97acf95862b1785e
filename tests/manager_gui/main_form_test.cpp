// The main window on a test root of emulated Windows 7: the list's texts, its sorting and header
// arrows, the pending state that enables Apply, Undo and Export, Remove and Undo, export and
// import through the file dialog, help, and closing with pending changes.
#include <arpa/inet.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <fstream>
#include <memory>

#include "manager/addds.h"
#include "manager/askfile_form.h"
#include "manager/comport_form.h"
#include "manager/main_form.h"
#include "tests/manager_gui/gui_support.h"
#include "tests/support/temp_root.h"

using guitest::Child;
using guitest::PortRecord;
using guitest::RecordingSink;
using guitest::WhenModal;
using guitest::WritePnpPort;

// Each test builds a fresh test root marked as Windows 7 and a TDsList for kOsWinVista. Ports are
// written into that root before Show, so the window lists them when it is built.
class MainFormTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<aer::test::TempRoot> root_;
  std::unique_ptr<TDsList> model_;
  std::unique_ptr<TGFMain> window_;
  RecordingSink sink_;

  // Three ports, listed in registry order COM5, COM3, COM12.
  void ThreePorts() {
    // Written in the order COM5, COM3, COM12. Data ports are 950 to 952 and each command port is
    // its data port plus 16.
    WritePnpPort("0000", "AERDRVPort001", PortRecord("10.0.0.2", 950, 966, 5));
    WritePnpPort("0001", "AERDRVPort002", PortRecord("10.0.0.9", 951, 967, 3));
    WritePnpPort("0002", "AERDRVPort003", PortRecord("10.0.0.1", 952, 968, 12));
  }

  void Show() {
    // Built only after the test has written its ports, because the window reads the model when it
    // is constructed.
    window_ = std::make_unique<TGFMain>(*model_);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  QStringList Column(int column) const {
    QStringList texts;
    // Reads whichever view is active, so after a switch between standard and expert mode it
    // follows the list on screen, in that view's current sort order.
    QTreeWidget* view = window_->activeView();
    for (int i = 0; i < view->topLevelItemCount(); ++i) texts << view->topLevelItem(i)->text(column);
    return texts;
  }

  QString Status() const { return window_->findChild<QLabel*>(QStringLiteral("m_status"))->text(); }

  void ClickHeader(int column) {
    QHeaderView* header = window_->activeView()->header();
    // Clicks 10 px inside the section's left edge at half the header's height, which lands on that
    // column's header.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
  }

  void SelectRow(int index) {
    QTreeWidget* view = window_->activeView();
    // Cleared first, so exactly one row ends up selected.
    view->clearSelection();
    view->topLevelItem(index)->setSelected(true);
  }

  // Answers the file dialog of export or import with `file`.
  void AnswerFileDialog(const QString& file) {
    // The sink returns this name from the file chooser. The first TFAskFileForm that opens then
    // gets Browse, which fetches the name, and Ok.
    sink_.file = file;
    WhenModal<TFAskFileForm>([](TFAskFileForm* ask) {
      // Ok must be disabled until a name has been chosen.
      QVERIFY(!ask->m_ok->isEnabled());
      QTest::mouseClick(ask->m_browse, Qt::LeftButton);
      QTest::mouseClick(ask->m_ok, Qt::LeftButton);
    });
  }

  QString TempFile(const char* name) const { return QString::fromStdString(root_->path() + "/" + name); }

 private slots:
  void init() {
    root_ = std::make_unique<aer::test::TempRoot>();
    // Marks the root as version 6.1, the emulated Windows 7 the window runs on.
    std::ofstream(root_->path() + "/platform.ini") << "[System]\nVersion=6.1\n";
    model_ = std::make_unique<TDsList>(kOsWinVista);
    sink_ = RecordingSink();
    SetUiSink(&sink_);
  }
  void cleanup() {
    if (window_) {
      // Answers No to the pending-changes question a test may leave, so closing does not wait; the
      // teardown then goes in the reverse order of init.
      sink_.answers = {MsgAnswer::kNo};
      window_->close();
    }
    window_.reset();
    model_.reset();
    root_.reset();
    SetUiSink(nullptr);
  }

  void emptyListHasNothingToExportApplyOrUndo() {
    Show();
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 0"));
    QVERIFY(!window_->m_act_export->isEnabled());
    QVERIFY(!window_->m_act_apply->isEnabled());
    QVERIFY(!window_->m_act_discard->isEnabled());
    QVERIFY(!window_->m_act_rev_target->isEnabled());
    QVERIFY(sink_.shown.empty());
  }

  void columnTexts_data() {
    QTest::addColumn<int>("data");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<QString>("wan");
    QTest::addColumn<QString>("lanText");
    QTest::addColumn<QString>("wanText");
    // From these rows: data ports 950, 951 and 960 show Port1, Port2 and Port11, 982 shows Port17,
    // and 970 has no port suffix. Mode 1 lists only the LAN column, 2 only the WAN one and 3 both.
    // A WAN text under mode 1 stays "-".
    QTest::newRow("data port 982") << 982 << 1 << false << "" << "10.0.0.2             982:998 (Port17)" << "-";
    QTest::newRow("data port 970") << 970 << 1 << false << "" << "10.0.0.2             970:986" << "-";
    QTest::newRow("data port 950") << 950 << 1 << false << "" << "10.0.0.2             950:966 (Port1)" << "-";
    QTest::newRow("reverse") << 1 << 1 << true << "" << "00:A0:B1:C2:D3:E4   (Port2)" << "-";
    QTest::newRow("WAN only") << 951 << 2 << false << "wan.example" << "-" << "wan.example     951:967 (Port2)";
    QTest::newRow("LAN and WAN") << 960 << 3 << false << "192.0.2.7"
                                 << "10.0.0.2             960:976 (Port11)" << "192.0.2.7       960:976 (Port11)";
    QTest::newRow("LAN with a WAN text") << 950 << 1 << false << "192.0.2.7" << "10.0.0.2             950:966 (Port1)"
                                         << "-";
  }
  void columnTexts() {
    QFETCH(int, data);
    QFETCH(int, mode);
    QFETCH(bool, reverse);
    QFETCH(QString, wan);
    QFETCH(QString, lanText);
    QFETCH(QString, wanText);
    // The command port is the data port plus 16, and the COM number is 7.
    COMINFO r = PortRecord("10.0.0.2", static_cast<uint16_t>(data), static_cast<uint16_t>(data + 16), 7);
    r.addrMode = static_cast<uint32_t>(mode);
    CopyText(r.ipAddress2, wan.toLatin1().constData());
    // A reverse port has no address or command port. The twelve hex digits stored in ipAddress1
    // are shown split into colon pairs.
    if (reverse) {
      r.isReverse = 1;
      r.ipAddress = 0;
      r.cmdPort = 0;
      CopyText(r.ipAddress1, "00A0B1C2D3E4");
    }
    // WAN only: the LAN address and its text are emptied.
    if (mode == 2) {
      r.ipAddress = 0;
      CopyText(r.ipAddress1, "");
    }
    WritePnpPort("0000", "AERDRVPort001", r);
    Show();
    QCOMPARE(Column(1), QStringList{QStringLiteral("COM7")});
    QCOMPARE(Column(2), QStringList{lanText});
    QCOMPARE(Column(3), QStringList{wanText});
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 1"));
  }

  void expertColumnsShowModeAndParameters() {
    // The expected texts fix the mapping: txMode 1 gives Classical, fifo 1 FIFO Disable, baudIndex
    // 16 115200, parity 2 Even, dataBits 2 seven bits, stopBits 2 two, flowControl 1 RTS/CTS.
    COMINFO r = PortRecord("10.0.0.2", 950, 966, 4);
    r.enableSecure = 1;
    r.keepSecureConn = 1;
    r.txMode = 1;
    r.fifo = 1;
    r.baudIndex = 16;
    r.parity = 2;
    r.dataBits = 2;
    r.stopBits = 2;
    r.flowControl = 1;
    WritePnpPort("0000", "AERDRVPort001", r);
    Show();
    window_->m_act_expert_mode->trigger();
    QCOMPARE(window_->activeView(), window_->m_expert_listview);
    QVERIFY(window_->m_stand_listview->isHidden());
    QCOMPARE(Column(4), QStringList{QStringLiteral("Classical, FIFO Disable, Fast Flush Enable, Secure, Keep-conn")});
    QCOMPARE(Column(5), QStringList{QStringLiteral("115200, Even, 7, 2, RTS/CTS flow")});
  }

  void sortingBothWaysWithHeaderArrows() {
    ThreePorts();
    Show();
    QHeaderView* header = window_->activeView()->header();
    // COM numbers sort by value, so COM12 comes last, where plain text order would put it first.
    // The No column is renumbered after each sort, so it always reads 1, 2, 3.
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));
    QCOMPARE(header->sortIndicatorSection(), 1);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(Column(0), (QStringList{"1", "2", "3"}));

    // A click on the column already sorted keeps it ascending; only the second click turns it
    // descending.
    ClickHeader(1);
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));
    ClickHeader(1);
    QCOMPARE(Column(1), (QStringList{"COM12", "COM5", "COM3"}));
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(Column(0), (QStringList{"1", "2", "3"}));

    ClickHeader(2);
    QCOMPARE(header->sortIndicatorSection(), 2);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(Column(1), (QStringList{"COM12", "COM5", "COM3"}));
    ClickHeader(2);
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));

    // The No column neither sorts nor moves the arrow.
    ClickHeader(0);
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));
    QCOMPARE(header->sortIndicatorSection(), 2);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
  }

  void standardViewDropsASortOnExpertColumns() {
    ThreePorts();
    Show();
    window_->m_act_expert_mode->trigger();
    // Column 4 exists only in the expert view. Switching to the standard view falls back to
    // ascending COM order on column 1.
    ClickHeader(2);
    ClickHeader(4);
    QCOMPARE(window_->activeView()->header()->sortIndicatorSection(), 4);
    window_->m_act_stand_mode->trigger();
    QCOMPARE(window_->activeView(), window_->m_stand_listview);
    QCOMPARE(window_->activeView()->header()->sortIndicatorSection(), 1);
    QCOMPARE(window_->activeView()->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));
  }

  void ctrlASelectsAllRows() {
    ThreePorts();
    Show();
    // Port settings need a selection.
    QVERIFY(!window_->m_act_comset->isEnabled());
    window_->activeView()->setFocus();
    // The view needs focus for Ctrl+A to reach it.
    QTest::keyClick(window_->activeView(), Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(window_->activeView()->selectedItems().size(), 3);
    QVERIFY(window_->m_act_rev_target->isEnabled());
    QVERIFY(window_->m_act_comset->isEnabled());
  }

  void removeMakesChangesPendingAndUndoBringsTheRowBack() {
    ThreePorts();
    Show();
    QVERIFY(window_->m_act_export->isEnabled());
    // Row 1 is COM5 because the list is sorted COM3, COM5, COM12.
    SelectRow(1);  // COM5
    window_->m_act_rev_target->trigger();
    QCOMPARE(Column(1), (QStringList{"COM3", "COM12"}));
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 2"));
    QVERIFY(window_->m_act_apply->isEnabled());
    QVERIFY(window_->m_act_discard->isEnabled());
    // Export is disabled while changes are pending.
    QVERIFY(!window_->m_act_export->isEnabled());

    // Undo asks question 205 with Yes and Cancel. Cancel keeps the removal. The second trigger
    // finds no queued answer, and the sink then answers Yes because the buttons are not Ok alone.
    sink_.answers = {MsgAnswer::kCancel};
    window_->m_act_discard->trigger();
    QCOMPARE(Column(1), (QStringList{"COM3", "COM12"}));
    QVERIFY(window_->m_act_apply->isEnabled());

    window_->m_act_discard->trigger();
    QCOMPARE(sink_.shown.back().text, MgrQText(205));
    QCOMPARE(sink_.shown.back().buttons, MsgButtons::kYesCancel);
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 3"));
    QVERIFY(!window_->m_act_apply->isEnabled());
    QVERIFY(!window_->m_act_discard->isEnabled());
    QVERIFY(window_->m_act_export->isEnabled());
  }

  void addedPortsAreMarkedAndBlue() {
    WritePnpPort("0000", "AERDRVPort001", PortRecord("10.0.0.2", 950, 966, 5));
    Show();
    // The model is changed directly, so RefreshList is needed to redraw. The new port takes COM1,
    // sorts ahead of COM5 and shows " +" with blue LAN text.
    model_->AddNewPort(InetAddr("10.0.0.3"), "10.0.0.3", "", "", 950, 966, 1, 0);
    window_->RefreshList();
    QVERIFY(window_->pending());
    QVERIFY(window_->m_act_apply->isEnabled());
    QTreeWidget* view = window_->activeView();
    QCOMPARE(view->topLevelItem(0)->text(1), QStringLiteral("COM1 +"));
    QCOMPARE(view->topLevelItem(0)->foreground(2).color(), QColor(Qt::blue));
    QCOMPARE(view->topLevelItem(1)->text(1), QStringLiteral("COM5"));
    QVERIFY(view->topLevelItem(1)->foreground(2).color() != QColor(Qt::blue));
  }

  void exportWritesTheFileAndImportOnTheSameHostRefusesEveryPort() {
    WritePnpPort("0000", "AERDRVPort001", PortRecord("10.0.0.2", 950, 966, 5));
    WritePnpPort("0001", "AERDRVPort002", PortRecord("10.0.0.2", 951, 967, 7));
    Show();
    // The name chosen ends in ".txt"; the ini filter makes the file written mapping.ini.
    AnswerFileDialog(TempFile("mapping.txt"));
    window_->m_act_exportExecute();
    QCOMPARE(sink_.saves, QList<bool>{true});
    QCOMPARE(sink_.filters.front(), QStringLiteral("COM Settings (*.ini);;All File (*.*)"));
    QCOMPARE(sink_.texts, QStringList{MgrQText(200)});
    QFile file(TempFile("mapping.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(file.readAll());
    QVERIFY2(text.contains(QStringLiteral("[Port2]")) && text.contains(QStringLiteral("Total_Ports=2")), qPrintable(text));

    sink_.ClearShown();
    // The file names the same host's COM5 and COM7, which are already in use. Each port is refused
    // under one warning, 230, that lists them, and nothing becomes pending.
    AnswerFileDialog(TempFile("mapping.ini"));
    window_->m_act_importExecute();
    QCOMPARE(sink_.texts, QStringList{MgrQText(230) + QStringLiteral("\n\n  COM5\n  COM7\n")});
    QCOMPARE(sink_.shown.front().kind, MsgKind::kWarning);
    QVERIFY(!window_->pending());
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 2"));
  }

  void anExportThatCannotBeWrittenSaysSo() {
    WritePnpPort("0000", "AERDRVPort001", PortRecord("10.0.0.2", 950, 966, 5));
    Show();
    // The directory does not exist, so the write fails with an error naming the full path.
    AnswerFileDialog(TempFile("missing-dir/mapping.ini"));
    window_->m_act_exportExecute();
    QCOMPARE(sink_.texts, QStringList{QStringLiteral("Cannot write %1.").arg(TempFile("missing-dir/mapping.ini"))});
    QCOMPARE(sink_.shown.front().kind, MsgKind::kError);
  }

  void importIntoAnEmptyListAddsPendingPorts() {
    // Kept outside root_, so the exported file outlives the root that is replaced below.
    QTemporaryDir keep;
    const QString path = keep.filePath(QStringLiteral("two.ini"));
    WritePnpPort("0000", "AERDRVPort001", PortRecord("10.0.0.2", 950, 966, 5));
    WritePnpPort("0001", "AERDRVPort002", PortRecord("10.0.0.2", 951, 967, 7));
    Show();
    AnswerFileDialog(path);
    window_->m_act_exportExecute();
    QVERIFY(window_->close());
    window_.reset();

    // The old root goes first; the new root is empty, so the import adds every port.
    root_.reset();
    root_ = std::make_unique<aer::test::TempRoot>();
    model_ = std::make_unique<TDsList>(kOsWinVista);
    sink_.ClearShown();
    Show();
    AnswerFileDialog(path);
    window_->m_act_importExecute();
    QCOMPARE(sink_.texts, QStringList{MgrQText(204)});
    // Imported ports keep their COM numbers and are marked " +" as pending additions.
    QCOMPARE(Column(1), (QStringList{"COM5 +", "COM7 +"}));
    QVERIFY(window_->pending());
    QVERIFY(window_->m_act_apply->isEnabled());
    QVERIFY(!window_->m_act_export->isEnabled());
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 2"));
    window_->m_act_expert_mode->trigger();
    QCOMPARE(Column(5), (QStringList{"9600, None, 8, 1, None flow", "9600, None, 8, 1, None flow"}));
  }

  void importRefusals_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("no Parameters") << "[Port1]\nCOMNO=3\n" << QStringList{MgrQText(201)};
    // A file without [Parameters] gives 201. A port without COMNO gives 203. A complete port gives
    // 204 and becomes one pending port.
    QTest::newRow("no COMNO") << "[Parameters]\nTotal_Ports=2\n[Port1]\nIP=10.0.0.5\nDataPort=950\n"
                              << QStringList{MgrQText(203)};
    QTest::newRow("clean") << "[Parameters]\nTotal_Ports=1\n[Port1]\nIP=10.0.0.5\nIP_Domain1=(null)\nDataPort=950\n"
                              "CommandPort=966\nCOMNO=9\n"
                           << QStringList{MgrQText(204)};
  }
  void importRefusals() {
    QFETCH(QString, content);
    QFETCH(QStringList, texts);
    Show();
    const QString path = TempFile("in.ini");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content.toLatin1());
    file.close();
    AnswerFileDialog(path);
    window_->m_act_importExecute();
    QCOMPARE(sink_.texts, texts);
    // Only the clean row leaves a pending port behind.
    const bool clean = texts.front() == MgrQText(204);
    QCOMPARE(window_->pending(), clean);
    QCOMPARE(Status(), clean ? QStringLiteral("Total COM Port - 1") : QStringLiteral("Total COM Port - 0"));
    if (clean) QCOMPARE(Column(2), QStringList{QStringLiteral("10.0.0.5             950:966 (Port1)")});
  }

  // Add by hand, then No to activating: the ports stay pending, blue and counted.
  void addByHandAndNotActivatingLeavesThePortsPending() {
    WritePnpPort("0000", "AERDRVPort001", PortRecord("10.0.0.2", 950, 966, 1));
    Show();
    WhenModal<Tm_addds_form>([](Tm_addds_form* add) {
      // The port field "2" yields two new ports here. They take COM2 and COM3, the free numbers
      // after COM1.
      Child<QRadioButton>(add, "m_input")->click();
      Child<QLineEdit>(add, "m_ip")->setText(QStringLiteral("10.0.0.7"));
      Child<QLineEdit>(add, "m_port")->setText(QStringLiteral("2"));
      QTest::mouseClick(Child<QPushButton>(add, "m_ok"), Qt::LeftButton);
    });
    // Question 224 asks Yes/No about activating; No keeps the ports pending.
    sink_.answers = {MsgAnswer::kNo};
    window_->m_act_add_wz->trigger();
    QCOMPARE(sink_.texts, QStringList{MgrQText(224)});
    QCOMPARE(sink_.shown.front().buttons, MsgButtons::kYesNo);
    QCOMPARE(Column(1), (QStringList{"COM1", "COM2 +", "COM3 +"}));
    QCOMPARE(window_->activeView()->topLevelItem(1)->foreground(2).color(), QColor(Qt::blue));
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 3"));
    QVERIFY(window_->m_act_apply->isEnabled());
    QVERIFY(!window_->m_act_export->isEnabled());
  }

  void cancelledAddChangesNothing() {
    Show();
    // Cancel in the add dialog shows no message and adds nothing.
    WhenModal<Tm_addds_form>([](Tm_addds_form* add) { QTest::mouseClick(Child<QPushButton>(add, "m_cancel"), Qt::LeftButton); });
    window_->m_act_add_wz->trigger();
    QVERIFY(sink_.shown.empty());
    QCOMPARE(Status(), QStringLiteral("Total COM Port - 0"));
    QVERIFY(!window_->pending());
  }

  // Two ports selected COM5 first, then COM3: auto numbering from COM20 follows the selection
  // order, and the advanced page applied to all changes both.
  void settingOnSeveralPortsInSelectionOrder() {
    ThreePorts();
    Show();
    QTreeWidget* view = window_->activeView();
    view->clearSelection();
    // COM5 is selected before COM3, and auto numbering follows this order.
    view->topLevelItem(1)->setSelected(true);  // COM5
    view->topLevelItem(0)->setSelected(true);  // COM3
    WhenModal<TFComSet>([](TFComSet* set) {
      Child<QCheckBox>(set, "m_com_auto")->setChecked(true);
      // Index 19 is COM20, so COM5 becomes COM20 and COM3 COM21; the column 2 texts confirm which
      // record moved where. Tx mode index 1 is Classical, and the unselected COM12 stays
      // Hi-Performance.
      Child<QComboBox>(set, "m_com_num")->setCurrentIndex(19);
      Child<QCheckBox>(set, "m_adv_auto")->setChecked(true);
      Child<QComboBox>(set, "m_tx_mode")->setCurrentIndex(1);
      QTest::mouseClick(Child<QPushButton>(set, "m_ok"), Qt::LeftButton);
    });
    window_->m_act_comset->trigger();
    QVERIFY(sink_.shown.empty());
    window_->m_act_expert_mode->trigger();
    QCOMPARE(Column(1), (QStringList{"COM12", "COM20 *", "COM21 *"}));
    QCOMPARE(Column(2), (QStringList{"10.0.0.1             952:968 (Port3)", "10.0.0.2             950:966 (Port1)",
                                     "10.0.0.9             951:967 (Port2)"}));
    QVERIFY(Column(4)[1].startsWith(QStringLiteral("Classical")));
    QVERIFY(Column(4)[2].startsWith(QStringLiteral("Classical")));
    QVERIFY(Column(4)[0].startsWith(QStringLiteral("Hi-Performance")));
    QVERIFY(window_->pending());
    // IsComAssigned takes zero-based numbers: 19 and 20 are COM20 and COM21, and 4 is the freed
    // COM5.
    QVERIFY(model_->IsComAssigned(19) && model_->IsComAssigned(20) && !model_->IsComAssigned(4));
  }

  void doubleClickOpensTheSettingsAndCancelChangesNothing() {
    ThreePorts();
    Show();
    bool opened = false;
    WhenModal<TFComSet>([&opened](TFComSet* set) {
      opened = true;
      QTest::mouseClick(Child<QPushButton>(set, "m_cancel"), Qt::LeftButton);
    });
    QTreeWidget* view = window_->activeView();
    const QRect cell = view->visualItemRect(view->topLevelItem(1));
    // The single click selects COM5; the double click on the same cell then opens its settings.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    QVERIFY(opened);
    QCOMPARE(Column(1), (QStringList{"COM3", "COM5", "COM12"}));
    QVERIFY(!window_->pending());
  }

  void onlineHelpOpensContentBelowTheStartDirectory() {
    SetStartDirectory(QStringLiteral("/opt/aerlo/Program"));
    Show();
    window_->m_act_online_help->trigger();
    QCOMPARE(sink_.urls, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/opt/aerlo/Program/help/content.htm"))});
  }

  void closingWithPendingChangesAsksAndNoDiscards() {
    ThreePorts();
    Show();
    SelectRow(0);
    window_->m_act_rev_target->trigger();
    // The removal is pending. No to warning 217 closes the window without applying, so a fresh
    // TDsList reloaded from the root still sees three ports.
    sink_.answers = {MsgAnswer::kNo};
    QVERIFY(window_->close());
    QCOMPARE(sink_.texts, QStringList{MgrQText(217)});
    QCOMPARE(sink_.shown.back().kind, MsgKind::kWarning);
    QCOMPARE(sink_.shown.back().buttons, MsgButtons::kYesNo);
    QVERIFY(!window_->isVisible());
    TDsList check(kOsWinVista);
    check.Reload();
    QCOMPARE(check.rows().size(), size_t(3));
    // Reset here so cleanup does not close the window a second time.
    window_.reset();
  }

  void closingWithoutChangesAsksNothing() {
    ThreePorts();
    Show();
    // With nothing pending, closing shows no question.
    QVERIFY(window_->close());
    QVERIFY(sink_.shown.empty());
    window_.reset();
  }
};

QTEST_MAIN(MainFormTest)
#include "main_form_test.moc"
