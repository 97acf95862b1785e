// The searching dialog (enum_form.h). The search runs on the worker (enumthread.h); this window
// only reads the found-device list, under its lock, every 100 ms.
#include "manager/enum_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <iterator>

#include "manager/core/texts.h"
#include "manager/discovery/found.h"
#include "manager/enumthread.h"
#include "manager/formutil.h"

namespace {

const ColumnSpec kEnumColumns[] = {{500, 35}, {509, 110}, {510, 110}, {502, 95}, {512, 95}};
constexpr int kCountdownSeconds = 5;

}  // namespace

Tenum_form::Tenum_form(TDsList& model, QWidget* parent) : QDialog(parent), model_(model) {
  setObjectName(QStringLiteral("enum_form"));
  setWindowTitle(QStringLiteral("Searching"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  auto* title = new QLabel(QStringLiteral("Searching for Aerlo..."), this);
  m_enum_msg = new QLabel(this);
  m_enum_msg->setObjectName(QStringLiteral("m_enum_msg"));
  QFont bold = m_enum_msg->font();
  bold.setBold(true);
  m_enum_msg->setFont(bold);
  m_enum_list = new QTreeWidget(this);
  m_enum_list->setObjectName(QStringLiteral("m_enum_list"));
  m_enum_list->setRootIsDecorated(false);
  m_enum_list->setAllColumnsShowFocus(true);
  m_enum_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_enum_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_stop_enum = new QPushButton(QStringLiteral("&Stop"), this);
  m_stop_enum->setObjectName(QStringLiteral("m_stop_enum"));
  m_enum_timer = new QTimer(this);
  m_enum_timer->setObjectName(QStringLiteral("m_enum_timer"));
  m_enum_timer->setInterval(100);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(m_stop_enum);
  auto* main = new QVBoxLayout(this);
  main->addWidget(title);
  main->addWidget(m_enum_msg);
  main->addWidget(m_enum_list, 1);
  main->addLayout(buttons);
  resize(500, 300);

  connect(m_enum_timer, &QTimer::timeout, this, &Tenum_form::m_enum_timerTimer);
  connect(m_stop_enum, &QPushButton::clicked, this, &Tenum_form::m_stop_enumClick);
  FormCreate();
}

void Tenum_form::FormCreate() { CreateColumns(m_enum_list, kEnumColumns, std::size(kEnumColumns)); }

void Tenum_form::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void Tenum_form::FormShow() {
  shownCount_ = 0;
  m_enum_list->clear();
  // The countdown starts before the search does, so that a search without devices has used it
  // up when it ends.
  lastChange_.start();
  countdown_ = kCountdownSeconds;
  start_search(model_);
  m_enum_timer->start();
}

void Tenum_form::m_enum_timerTimer() {
  size_t count = model_.FoundCount();
  // Not clamped: a search that outlasts the countdown reads 0 or less.
  int remain = countdown_ - static_cast<int>(lastChange_.elapsed() / 1000);
  m_enum_msg->setText(QString::asprintf(MgrText(607), static_cast<int>(count), remain));
  if (count != shownCount_) {
    lastChange_.start();
    countdown_ = kCountdownSeconds;
    for (size_t i = shownCount_; i < count; ++i) {
      aer::disc::FoundRow row = aer::disc::MakeFoundRow(model_.FoundAt(i), static_cast<unsigned>(i + 1));
      auto* item = new QTreeWidgetItem(m_enum_list);
      item->setText(0, QString::number(row.no));
      item->setText(1, QString::fromStdString(row.model));
      item->setText(2, QString::fromStdString(row.lanMac));
      item->setText(3, QString::fromStdString(row.lanAddress));
      item->setText(4, QString::fromStdString(row.wanAddress));
    }
    WidenColumns(m_enum_list);
  }
  shownCount_ = count;
  update();
  if (poll_search_done()) accept();
}

// The dialog stays until the worker has ended (at the search's next new device or cycle end);
// the next tick then closes it.
void Tenum_form::m_stop_enumClick() { request_search_stop(); }

void Tenum_form::reject() {
  if (!poll_search_done()) {
    request_search_stop();
    return;
  }
  QDialog::reject();
}

// FormClose.
void Tenum_form::done(int result) {
  m_enum_timer->stop();
  QDialog::done(result);
}
