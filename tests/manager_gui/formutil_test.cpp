// The forms' shared pieces: the framework's integer conversion and its error text, and the sink
// through which message boxes and help pages go.
#include <QLineEdit>
#include <QTest>
#include <QUrl>

#include "manager/formutil.h"
#include "tests/manager_gui/gui_support.h"

// Each test function installs a fresh recording sink in init and removes it in cleanup, so the
// messages and URLs checked belong to that one function.
class FormUtilTest : public QObject {
  Q_OBJECT
 private slots:
  void init() { SetUiSink(&sink_); }
  // Uninstalled before the reset, so no message goes to a sink that is being replaced; the reset
  // empties texts, kinds and urls for the next row.
  void cleanup() {
    SetUiSink(nullptr);
    sink_ = guitest::RecordingSink();
  }

  // Rows show the accepted forms: blanks before a sign, "$" and "0x" hex ("$1F" is 31, "0x400" is
  // 1024). 2147483647 passes and 2147483648 fails, so the range is that of int even though the
  // result is int64_t.
  void fieldToInt_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("value");
    QTest::newRow("decimal") << "20000" << true << qint64(20000);
    QTest::newRow("leading blanks and sign") << "  -42" << true << qint64(-42);
    QTest::newRow("dollar hex") << "$1F" << true << qint64(31);
    QTest::newRow("0x hex") << "0x400" << true << qint64(1024);
    QTest::newRow("int max") << "2147483647" << true << qint64(2147483647);
    QTest::newRow("past int") << "2147483648" << false << qint64(0);
    QTest::newRow("empty") << "" << false << qint64(0);
    QTest::newRow("trailing blank") << "12 " << false << qint64(0);
    QTest::newRow("letters") << "abc" << false << qint64(0);
    QTest::newRow("sign alone") << "-" << false << qint64(0);
  }
  void fieldToInt() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(qint64, value);
    QLineEdit field;
    field.setText(text);
    // Set to -1 so that a success must have written it.
    int64_t got = -1;
    QCOMPARE(FieldToInt(&field, &got), ok);
    if (ok) {
      QCOMPARE(got, value);
      QVERIFY(sink_.texts.isEmpty());
    } else {
      // A failure shows exactly one error message quoting the text, and leaves the field's text as
      // typed.
      QCOMPARE(sink_.texts, QStringList{QStringLiteral("'%1' is not a valid integer value").arg(text)});
      QCOMPARE(sink_.kinds.front(), MsgKind::kError);
      QCOMPARE(field.text(), text);
    }
  }

  void helpPageIsBelowTheStartDirectory() {
    SetStartDirectory(QStringLiteral("/opt/aerlo/Program"));
    // The page is looked up under the start directory's help folder: "/opt/aerlo/Program" and
    // "content.htm" give /opt/aerlo/Program/help/content.htm.
    OpenHelpPage("content.htm");
    QCOMPARE(sink_.urls, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/opt/aerlo/Program/help/content.htm"))});
  }

 private:
  guitest::RecordingSink sink_;
};

QTEST_MAIN(FormUtilTest)
#include "formutil_test.moc"
