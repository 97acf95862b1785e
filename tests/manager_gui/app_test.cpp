// aerdrvmgr without a command: the window on Qt's offscreen platform (written out as a picture,
// which also ends the program), and a word instead of Qt's abort when there is no display.
#include <stdlib.h>

#include <QImage>
#include <QTest>
#include <memory>
#include <string>

#include "tests/manager_gui/gui_support.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_root.h"

class AppTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<aer::test::TempRoot> root_;

  static aer::test::ProgramResult Mgr(std::vector<std::string> args) {
    args.insert(args.begin(), aer::test::BinPath("aerdrvmgr"));
    return aer::test::RunProgram(args);
  }

 private slots:
  // A port, so that the list and the settings have one to show.
  void init() {
    root_ = std::make_unique<aer::test::TempRoot>();
    guitest::WritePnpPort("0000", "AERDRVPort001", guitest::PortRecord("10.0.0.2", 950, 966, 5));
  }
  void cleanup() { root_.reset(); }

  void platformOffscreenStartsTheWindow_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<int>("minWidth");
    QTest::newRow("main window") << "main" << 579;
    QTest::newRow("expert view") << "expert" << 579;
    QTest::newRow("add device") << "addds" << 300;
    QTest::newRow("port settings") << "comset" << 300;
    QTest::newRow("about") << "about" << 100;
    QTest::newRow("reverse settings") << "reverse" << 300;
    QTest::newRow("file") << "askfile" << 250;
    QTest::newRow("progress") << "load" << 300;
  }
  void platformOffscreenStartsTheWindow() {
    QFETCH(QString, form);
    QFETCH(int, minWidth);
    const std::string png = root_->path() + "/" + form.toStdString() + ".png";
    unsetenv("QT_QPA_PLATFORM");
    aer::test::ProgramResult run = Mgr({"--platform", "offscreen", "--form", form.toStdString(), "--screenshot", png});
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QVERIFY2(run.exit_code == 0, run.err.c_str());
    QImage picture(QString::fromStdString(png));
    QVERIFY(!picture.isNull());
    QVERIFY2(picture.width() >= minWidth, qPrintable(QString::number(picture.width())));
  }

  void withoutADisplayTheWindowIsRefused() {
    const char* saved[] = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"};
    std::string values[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
      const char* value = getenv(saved[i]);
      had[i] = value != nullptr;
      if (had[i]) values[i] = value;
      unsetenv(saved[i]);
    }
    aer::test::ProgramResult run = Mgr({});
    for (int i = 0; i < 3; ++i)
      if (had[i]) setenv(saved[i], values[i].c_str(), 1);
    QCOMPARE(run.exit_code, 2);
    QVERIFY2(run.err.find("the window needs a display (or --platform offscreen)") != std::string::npos, run.err.c_str());
  }

  void anUnknownFormIsAUsageError() {
    aer::test::ProgramResult run = Mgr({"--platform", "offscreen", "--form", "nothing", "--screenshot",
                                        root_->path() + "/x.png"});
    QCOMPARE(run.exit_code, 2);
  }

  void helpNamesThePlatformOption() {
    aer::test::ProgramResult run = Mgr({"--help"});
    QCOMPARE(run.exit_code, 0);
    QVERIFY(run.out.find("--platform") != std::string::npos);
    QVERIFY(run.out.find("--screenshot") == std::string::npos);
  }
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
