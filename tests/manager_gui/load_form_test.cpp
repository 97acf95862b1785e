// The progress dialog with its apply worker: the percent it shows, Cancel that only sets the
// cancel event, the close half a second after 100 %, and the small forms (file, About).
#include <errno.h>
#include <poll.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>

#include "manager/about_form.h"
#include "manager/addcomthread.h"
#include "manager/askfile_form.h"
#include "manager/load_form.h"
#include "tests/manager_gui/gui_support.h"

using guitest::RecordingSink;

// Drives TLoadForm with TAddComThread workers given as lambdas, so each test decides when progress
// is reported and how the cancel event is read.
class LoadFormTest : public QObject {
  Q_OBJECT

 private:
  RecordingSink sink_;

 private slots:
  void init() {
    // Reset before it is installed, so queued answers, chosen file and recorded texts of the last
    // test are gone.
    sink_ = RecordingSink();
    SetUiSink(&sink_);
  }
  void cleanup() { SetUiSink(nullptr); }

  // A worker that reports 40 %, waits for the cancel event as a running update tool does, then
  // finishes: the dialog stays open through Cancel and closes only after 100 %.
  void cancelSetsTheEventAndTheDialogClosesAfterTheWorker() {
    std::atomic<bool> cancelled{false};
    // The worker reports 40, then blocks in poll on the cancel event's descriptor for up to 60 s,
    // retrying when a signal interrupts it. poll returns 1 only when the event became readable,
    // i.e. Cancel was pressed; a timeout gives 0.
    TAddComThread worker(
        [&cancelled](ApplyEnv& env) {
          env.progress(40);
          pollfd wait = {env.cancel->fd, POLLIN, 0};
          int ready;
          while ((ready = poll(&wait, 1, 60000)) < 0 && errno == EINTR) {
          }
          cancelled = ready == 1;
          env.progress(100);
          return 1;
        },
        "/nowhere");
    TLoadForm form(&worker);
    QCOMPARE(form.windowTitle(), QStringLiteral("Processing"));
    // The dialog offers no close box, so only the worker's end can close it.
    QVERIFY(!(form.windowFlags() & Qt::WindowCloseButtonHint));
    bool sawFull = false;
    bool escapeKeptOpen = false;
    // A zero-delay shot runs once exec() has started its event loop. The QTRY macros inside keep
    // processing events, so the worker's progress reaches the labels meanwhile.
    QTimer::singleShot(0, &form, [&] {
      QTRY_COMPARE_WITH_TIMEOUT(form.m_step->text(), QStringLiteral("processing ... 40%"), 20000);
      QCOMPARE(form.m_load_step->value(), 40);
      // Escape must not close the dialog: it is checked as still visible right after.
      QTest::keyClick(&form, Qt::Key_Escape);
      escapeKeptOpen = form.isVisible();
      // Button1 is Cancel; it only sets the event, so the dialog is still open right after the
      // click.
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      QVERIFY(form.isVisible());
      // 100 % is shown while the dialog is still open; it closes by itself afterwards.
      QTRY_VERIFY_WITH_TIMEOUT(form.m_step->text() == QStringLiteral("processing ... 100%"), 20000);
      // Records that 100 % was on screen while the dialog was still open, since it closes only
      // some time after the worker reports 100.
      sawFull = form.isVisible();
    });
    const int result = form.exec();
    QVERIFY(escapeKeptOpen);
    QVERIFY(sawFull);
    QCOMPARE(result, int(QDialog::Accepted));
    // Waited for before reading the worker's result, so returnValue is final.
    worker.wait();
    QVERIFY(cancelled.load());
    QCOMPARE(worker.returnValue(), 1);
  }

  // Cancel before any tool runs leaves the event set for the next tool of this apply.
  void cancelWithoutARunningToolStaysSet() {
    std::atomic<bool> set{false};
    // go holds the worker at 10 % until Cancel has been clicked, so the event is already set
    // before any tool looks at it.
    std::atomic<bool> go{false};
    TAddComThread worker(
        [&](ApplyEnv& env) {
          env.progress(10);
          while (!go.load()) QThread::msleep(5);
          pollfd wait = {env.cancel->fd, POLLIN, 0};
          // A timeout of 0 checks the event without waiting: 1 means it was still set.
          set = poll(&wait, 1, 0) == 1;
          env.progress(100);
          return 0;
        },
        "/nowhere");
    TLoadForm form(&worker);
    QTimer::singleShot(0, &form, [&] {
      QTRY_COMPARE_WITH_TIMEOUT(form.m_step->text(), QStringLiteral("processing ... 10%"), 20000);
      QTest::mouseClick(form.Button1, Qt::LeftButton);
      go = true;
    });
    QCOMPARE(form.exec(), int(QDialog::Accepted));
    worker.wait();
    QVERIFY(set.load());
    QCOMPARE(worker.returnValue(), 0);
  }

  void askFileNeedsAChosenNameAndGivesItTheIniExtension_data() {
    QTest::addColumn<bool>("iniFilter");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("result");
    // With the ini filter a missing or other extension becomes ".ini". The dot in "a.b" belongs to
    // a directory and is not taken for an extension. Without the filter the chosen name is kept as
    // it is.
    QTest::newRow("no extension") << true << "/tmp/map" << "/tmp/map.ini";
    QTest::newRow("other extension") << true << "/tmp/map.txt" << "/tmp/map.ini";
    QTest::newRow("ini already") << true << "/tmp/a.b/map.ini" << "/tmp/a.b/map.ini";
    QTest::newRow("without the filter") << false << "/tmp/map.txt" << "/tmp/map.txt";
  }
  void askFileNeedsAChosenNameAndGivesItTheIniExtension() {
    QFETCH(bool, iniFilter);
    QFETCH(QString, chosen);
    QFETCH(QString, result);
    TFAskFileForm ask;
    ask.iniFilter = iniFilter;
    ask.saveMode = true;
    ask.show();
    // Ok stays disabled until Browse returns a name; an empty answer from the sink leaves it
    // disabled.
    QVERIFY(!ask.m_ok->isEnabled());
    sink_.file.clear();
    QTest::mouseClick(ask.m_browse, Qt::LeftButton);
    QVERIFY(!ask.m_ok->isEnabled());
    sink_.file = chosen;
    QTest::mouseClick(ask.m_browse, Qt::LeftButton);
    QVERIFY(ask.m_ok->isEnabled());
    QCOMPARE(ask.fileName(), result);
    // The filter offered depends on iniFilter, and save is true because saveMode is set.
    QCOMPARE(sink_.filters.back(), iniFilter ? QStringLiteral("COM Settings (*.ini);;All File (*.*)")
                                             : QStringLiteral("All File (*.*)"));
    QCOMPARE(sink_.saves.back(), true);
  }

  void aboutBoxNamesProductVersionAndMaker() {
    TAboutBox box;
    QCOMPARE(box.ProductName->text(), QStringLiteral("Product Name: Aerlo Windows Driver Manager"));
    QCOMPARE(box.Version->text(), QStringLiteral("Version: 1.10 Build 13082208"));
    QCOMPARE(box.Copyright->text(), QStringLiteral("Company: Tavo Wireless Co., Ltd."));
  }
};

QTEST_MAIN(LoadFormTest)
#include "load_form_test.moc"
