// What the window tests share: a sink that records the messages and answers them from a queue,
// a driver for the modal dialog that an action opens, and Plug and Play ports in a test root.
#pragma once

#include <arpa/inet.h>

#include <QApplication>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <deque>
#include <functional>
#include <string>

#include "manager/core/cominfo.h"
#include "manager/core/regstore.h"
#include "manager/formutil.h"
#include "tests/support/devices.h"

namespace guitest {

struct Shown {
  MsgKind kind;
  QString text;
  MsgButtons buttons;
};

class RecordingSink : public UiSink {
 public:
  MsgAnswer Message(QWidget*, MsgKind kind, const QString& text, MsgButtons buttons) override {
    shown.push_back({kind, text, buttons});
    kinds << kind;
    texts << text;
    if (answers.empty()) return buttons == MsgButtons::kOk ? MsgAnswer::kOk : MsgAnswer::kYes;
    MsgAnswer answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void OpenUrl(const QUrl& url) override { urls << url; }
  QString ChooseFile(QWidget*, bool save, const QString& filter) override {
    saves << save;
    filters << filter;
    return file;
  }
  // Forgets the messages shown so far.
  void ClearShown() {
    shown.clear();
    kinds.clear();
    texts.clear();
  }
  std::deque<MsgAnswer> answers;
  std::vector<Shown> shown;
  QList<MsgKind> kinds;  // of `shown`, in order
  QStringList texts;
  QList<QUrl> urls;
  QList<bool> saves;
  QStringList filters;
  QString file;
};

// Runs `drive` on the first modal dialog of type T that opens after this call (polled on the
// event loop, so it works while an action sits in the dialog's exec()).
template <typename T>
void WhenModal(std::function<void(T*)> drive) {
  auto* poll = new QTimer;
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, drive] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      drive(dialog);
    }
  });
  poll->start();
}

// A named control of a form (the forms keep their controls to themselves).
template <typename T>
T* Child(QWidget* form, const char* name) {
  T* child = form->findChild<T*>(QLatin1String(name));
  if (child == nullptr) qFatal("no child %s", name);
  return child;
}

// A port record as the manager writes it.
inline COMINFO PortRecord(const char* lan, uint16_t data, uint16_t cmd, uint16_t com) {
  COMINFO r = {};
  r.ipAddress = InetAddr(lan) == 0xFFFFFFFFu ? 0 : InetAddr(lan);
  CopyText(r.ipAddress1, lan);
  r.dataPort = htons(data);
  r.cmdPort = htons(cmd);
  r.comIndex = static_cast<uint16_t>(com - 1);
  r.addrMode = 1;
  SetNewPortDefaults(&r);
  return r;
}

// A Plug and Play root device NNNN (AERDRVPort<n>) with the record's whole value set, and its
// serial defaults in the [Ports] profile.
inline void WritePnpPort(const std::string& instance, const std::string& hardwareId, COMINFO record) {
  RegCloseKey(aer::test::MakeDevice(instance, hardwareId));
  HKEY params = aer::test::HardwareKey(instance);
  WritePortValues(params, &record, true);
  RegCloseKey(params);
  WriteSerialDefaults(record);
}

}  // namespace guitest
