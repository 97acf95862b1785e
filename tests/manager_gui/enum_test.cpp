// The searching dialog and its worker against simulated devices, in a private network of this
// test process (tests/discovery/netns.h) made before Qt starts: the countdown of a search that
// finds nothing, a device the model table does not know, Stop and the close box (both end the
// search at its next cycle end and keep what was found), and Rescan in the add-device dialog.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <cstdio>
#include <fstream>

#include "manager/addds.h"
#include "manager/discovery/model.h"
#include "manager/enum_form.h"
#include "manager/enumthread.h"
#include "manager/formutil.h"
#include "tests/discovery/netns.h"
#include "tests/support/temp_root.h"

namespace {

class RecordingSink : public UiSink {
 public:
  MsgAnswer Message(QWidget*, MsgKind, const QString& text, MsgButtons) override {
    texts << text;
    return MsgAnswer::kOk;
  }
  void OpenUrl(const QUrl&) override {}
  QStringList texts;
};

constexpr uint32_t kApid = 0x80000001;
constexpr int kDeadlineMs = 30000;

// aerlosim answering searches from kNetB as one device, with its log of the requests it answered.
class Sim {
 public:
  explicit Sim(const QStringList& more) {
    QStringList args = {"--log",  dir_.filePath("cmd.log"), "--data-port", "0", "--cmd-port", "0",
                        "--address", aer::test::kNetB, "--ports", "1", "--search"};
    process_.start(QStringLiteral(AER_BIN_DIR "/aerlosim"), args + more);
    QString out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains(QStringLiteral("ready ")) && waited.elapsed() < kDeadlineMs &&
           process_.state() != QProcess::NotRunning) {
      process_.waitForReadyRead(200);
      out += QString::fromLatin1(process_.readAllStandardOutput());
    }
    ready_ = out.contains(QStringLiteral("ready "));
  }
  ~Sim() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  bool ready() const { return ready_; }
  // The "search request" lines: one per search cycle that reached the device.
  QStringList Requests() const {
    QFile log(dir_.filePath("cmd.log"));
    if (!log.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    for (const QString& line : QString::fromLatin1(log.readAll()).split('\n'))
      if (line.contains(QStringLiteral(" search request from="))) lines << line;
    return lines;
  }

 private:
  QTemporaryDir dir_;
  QProcess process_;
  bool ready_ = false;
};

template <typename T>
T* Child(QWidget* form, const char* name) {
  T* child = form->findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) qFatal("no control %s", name);
  return child;
}

// The seconds left that the label has shown, in order, each once.
class CountdownReader : public QObject {
 public:
  explicit CountdownReader(QLabel* label) : label_(label) {
    connect(&timer_, &QTimer::timeout, this, [this] { Read(); });
    timer_.start(10);
  }
  void Read() {
    static const QRegularExpression pattern(QStringLiteral("^Found (\\d+) Aerlo\\(s\\), remain timeout = (-?\\d+) second\\(s\\)$"));
    QRegularExpressionMatch match = pattern.match(label_->text());
    if (!match.hasMatch()) return;
    found = qMax(found, match.captured(1).toInt());
    int left = match.captured(2).toInt();
    if (seconds.isEmpty() || seconds.back() != left) seconds << left;
  }
  QList<int> seconds;
  int found = 0;

 private:
  QLabel* label_;
  QTimer timer_;
};

}  // namespace

class EnumTest : public QObject {
  Q_OBJECT
 private slots:
  // The first window of a process waits for Qt to load its fonts and styles: done here, so that
  // the first searching dialog shows its countdown from the start.
  void initTestCase() {
    QTreeWidget warmUp;
    warmUp.addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("1")}));
    warmUp.show();
    QVERIFY(QTest::qWaitForWindowExposed(&warmUp));
  }
  void init() {
    SetUiSink(&sink_);
    model_ = std::make_unique<TDsList>(kOsWinXP);
  }
  void cleanup() {
    finish_search();
    SetUiSink(nullptr);
    sink_ = RecordingSink();
  }

  // Nobody answers: the label counts the five seconds down to 0 and the dialog closes by itself
  // when the search ends, with an empty list.
  void searchThatFindsNothingCountsDown() {
    Tenum_form form(*model_);
    form.show();
    CountdownReader reader(Child<QLabel>(&form, "m_enum_msg"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), kDeadlineMs);
    reader.Read();
    QCOMPARE(form.result(), int(QDialog::Accepted));
    // Each second shows (5, 4, 3, 2, 1, 0) unless the machine holds the window thread up for
    // longer; the count never goes up and has run out when the dialog closes.
    QString seen;
    for (int left : reader.seconds) seen += QString::number(left) + ' ';
    QVERIFY2(!reader.seconds.isEmpty() && reader.seconds.front() == 5, qPrintable(seen));
    for (qsizetype i = 1; i < reader.seconds.size(); ++i) QVERIFY2(reader.seconds[i] < reader.seconds[i - 1], qPrintable(seen));
    QVERIFY2(reader.seconds.back() <= 0, qPrintable(seen));
    QCOMPARE(reader.found, 0);
    QCOMPARE(Child<QTreeWidget>(&form, "m_enum_list")->topLevelItemCount(), 0);
    QCOMPARE(model_->FoundCount(), size_t(0));
    QVERIFY(poll_search_done());
  }

  // A device whose model the table does not have answers every cycle but is never listed.
  void deviceWithoutModelEntryNeverShows() {
    Sim sim({"--hwid", "0x0777"});
    QVERIFY(sim.ready());
    Tenum_form form(*model_);
    form.show();
    CountdownReader reader(Child<QLabel>(&form, "m_enum_msg"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), kDeadlineMs);
    QVERIFY2(!sim.Requests().isEmpty(), "the device was never asked");
    QVERIFY(sim.Requests().front().contains(QStringLiteral("answered=1")));
    QCOMPARE(reader.found, 0);
    QCOMPARE(Child<QTreeWidget>(&form, "m_enum_list")->topLevelItemCount(), 0);
    QCOMPARE(model_->FoundCount(), size_t(0));
  }

  // Stop, and equally the close box, end the search at its next cycle end: the dialog stays
  // open until then, closes by itself, and what was found stays in the found list.
  void stopEndsTheSearchAndKeepsWhatWasFound_data() {
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("Stop") << false;
    QTest::newRow("close box") << true;
  }
  void stopEndsTheSearchAndKeepsWhatWasFound() {
    QFETCH(bool, closeBox);
    Sim sim({"--hwid", "0x0102", "--mac", "00:A0:B1:00:00:07"});
    QVERIFY(sim.ready());
    Tenum_form form(*model_);
    form.show();
    auto* list = Child<QTreeWidget>(&form, "m_enum_list");
    QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 1, kDeadlineMs);
    QStringList row;
    for (int c = 0; c < 5; ++c) row << list->topLevelItem(0)->text(c);
    QCOMPARE(row, (QStringList{"1", "Aerlo C1-2", "00:A0:B1:00:00:07", aer::test::kNetB, "---"}));
    qsizetype asked = sim.Requests().size();
    if (closeBox) {
      form.close();
    } else {
      QTest::mouseClick(Child<QPushButton>(&form, "m_stop_enum"), Qt::LeftButton);
    }
    QVERIFY(form.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), kDeadlineMs);
    QVERIFY(poll_search_done());
    QCOMPARE(model_->FoundCount(), size_t(1));
    // The search asks no more after the cycle under way when the stop came (one more when that
    // cycle ended in between); run to its end it would ask until five cycles found nothing.
    QVERIFY2(sim.Requests().size() <= asked + 1, qPrintable(sim.Requests().join('\n')));
  }

  // Rescan in the add-device dialog: the searching dialog runs modally, Stop ends it, and the
  // list then shows the device found, ticked.
  void rescanListsWhatTheSearchFound() {
    Sim sim({"--hwid", "0x0101", "--mac", "00:A0:B1:00:00:03"});
    QVERIFY(sim.ready());
    Tm_addds_form form(*model_);
    form.show();
    QCOMPARE(Child<QTreeWidget>(&form, "m_dslist")->topLevelItemCount(), 0);
    int stops = 0;
    QTimer stopper;
    connect(&stopper, &QTimer::timeout, this, [&form, &stops] {
      auto* searching = form.findChild<Tenum_form*>();
      if (searching == nullptr || !searching->isVisible() || stops > 0) return;
      if (Child<QTreeWidget>(searching, "m_enum_list")->topLevelItemCount() == 0) return;
      ++stops;
      QTest::mouseClick(Child<QPushButton>(searching, "m_stop_enum"), Qt::LeftButton);
    });
    stopper.start(20);
    QTest::mouseClick(Child<QPushButton>(&form, "m_rescan"), Qt::LeftButton);
    stopper.stop();
    QCOMPARE(stops, 1);
    QVERIFY(form.findChild<Tenum_form*>() == nullptr);
    auto* list = Child<QTreeWidget>(&form, "m_dslist");
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("00:A0:B1:00:00:03"));
    QCOMPARE(list->topLevelItem(0)->checkState(0), Qt::Checked);
    QTest::mouseClick(Child<QPushButton>(&form, "m_ok"), Qt::LeftButton);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(model_->current().size(), size_t(1));
    QCOMPARE(QString::fromLatin1(model_->current()[0]->ipAddress1), QString::fromLatin1(aer::test::kNetB));
  }

 private:
  std::unique_ptr<TDsList> model_;
  RecordingSink sink_;
};

// The private network is made while the process has one thread (Qt starts others), with the
// simulator's two models loaded as the program loads its table.
int main(int argc, char** argv) {
  aer::test::TempRoot root;
  std::string why;
  if (!root.ok() || !aer::test::MakePrivateNetwork({aer::test::kNetA}, root.path(), &why)) {
    std::fprintf(stderr, "enum_test: cannot make a private network for the search: %s\n", why.c_str());
    return 1;
  }
  std::vector<uint8_t> image;
  aer::disc::EncodeModelTable({{kApid, 0x0101, 1, "Aerlo C1-1"}, {kApid, 0x0102, 2, "Aerlo C1-2"}},
                              aer::disc::DefaultModelKey(), &image);
  std::string path = root.path() + "/" + aer::disc::kModelFileName;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  if (aer::disc::ModelLoadPath(path) != aer::disc::kModelOk) {
    std::fprintf(stderr, "enum_test: cannot load the model table\n");
    return 1;
  }
  QApplication app(argc, argv);
  EnumTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "enum_test.moc"
