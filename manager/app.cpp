#include "manager/app.h"

#include <stdio.h>

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <vector>

#include "manager/about_form.h"
#include "manager/addcomthread.h"
#include "manager/addds.h"
#include "manager/askfile_form.h"
#include "manager/comport_form.h"
#include "manager/core/cominfo.h"
#include "manager/formutil.h"
#include "manager/load_form.h"
#include "manager/main_form.h"
#include "manager/reverse_form.h"
#include "platform/sysroot/sysroot.h"

namespace {

// Where the update tool, aerdrv.inf and the help pages are: the program's own directory (a root's
// Program/, or the build), else the root's Program/ for the copy in <prefix>/bin that the desktop
// entry starts.
QString ProgramFilesDir() {
  const QString own = QCoreApplication::applicationDirPath();
  if (QFile::exists(own + QStringLiteral("/vtpnpupg"))) return own;
  return QString::fromStdString(aer::ProgramDir());
}

// Runs the event loop for a while, so that timers fire and layouts settle before a grab.
void Settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool SaveGrab(QWidget* form, const std::string& path) {
  form->show();
  Settle(400);
  return form->grab().save(QString::fromStdString(path), "PNG");
}

// One form as the user sees it, written as a PNG (the documentation's pictures).
int Screenshot(TGFMain& window, TDsList& model, const WindowOptions& options) {
  const std::string form = options.form.empty() ? "main" : options.form;
  bool saved = false;
  if (form == "main" || form == "expert") {
    window.show();
    if (form == "expert") window.m_act_expert_mode->trigger();
    QTreeWidget* view = window.activeView();
    // Wide enough for every column, as a user would make it.
    int width = 0;
    for (int column = 0; column < view->columnCount(); ++column) width += view->columnWidth(column);
    window.resize(std::max(width + 4, window.width()), window.height());
    if (view->topLevelItemCount() > 0) view->topLevelItem(0)->setSelected(true);
    saved = SaveGrab(&window, options.screenshot);
  } else if (form == "about") {
    TAboutBox box(&window);
    saved = SaveGrab(&box, options.screenshot);
  } else if (form == "reverse") {
    TFormReverse reverse(model, &window);
    saved = SaveGrab(&reverse, options.screenshot);
  } else if (form == "askfile") {
    TFAskFileForm ask(&window);
    saved = SaveGrab(&ask, options.screenshot);
  } else if (form == "addds") {
    Tm_addds_form add(model, &window);
    saved = SaveGrab(&add, options.screenshot);
  } else if (form == "comset") {
    model.Reload();
    if (model.rows().empty()) {
      fprintf(stderr, "aerdrvmgr: the settings need a port in the list\n");
      return 1;
    }
    TFComSet settings(model, &window);
    settings.load_port_settings(0, static_cast<uint32_t>(std::min<size_t>(model.rows().size(), 2)));
    saved = SaveGrab(&settings, options.screenshot);
  } else if (form == "load") {
    TAddComThread worker([](ApplyEnv& env) {
      env.progress(40);
      return 1;
    }, std::string());
    TLoadForm load(&worker, &window);
    saved = SaveGrab(&load, options.screenshot);
  } else {
    fprintf(stderr, "aerdrvmgr: no form %s (main, expert, addds, comset, about, reverse, askfile, load)\n", form.c_str());
    return 2;
  }
  if (!saved) {
    fprintf(stderr, "aerdrvmgr: cannot write %s\n", options.screenshot.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int RunWindow(const char* argv0, const WindowOptions& options) {
  std::vector<std::string> words = {argv0};
  if (!options.platform.empty()) words.insert(words.end(), {"-platform", options.platform});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  QApplication app(argc, argv.data());
  QApplication::setApplicationName(QStringLiteral("aerdrvmgr"));
  QGuiApplication::setDesktopFileName(QStringLiteral("aerdrvmgr"));
  SetStartDirectory(ProgramFilesDir());

  TDsList model(QueryOsClass());
  TGFMain window(model);
  QApplication::setWindowIcon(window.windowIcon());
  if (!options.screenshot.empty()) return Screenshot(window, model, options);
  window.show();
  return QApplication::exec();
}
