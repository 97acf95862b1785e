/*
 * Shows a modal progress dialog for a TAddComThread worker. The first show starts the worker, and
 * a 50 ms timer then mirrors progressPercent_ in the bar and label. At 100 % the dialog accepts
 * itself 500 ms later. Until then Escape and the close box do nothing, and Cancel only sets
 * cancelEvent_.
 */
#include "manager/load_form.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "manager/addcomthread.h"

TLoadForm::TLoadForm(TAddComThread* worker, QWidget* parent) : QDialog(parent), worker_(worker) {
  setObjectName(QStringLiteral("LoadForm"));
  setWindowTitle(tr("Processing"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint);
  setModal(true);

  auto* wait = new QLabel(tr("Please wait ..."), this);
  m_load_step = new QProgressBar(this);
  m_load_step->setObjectName(QStringLiteral("m_load_step"));
  m_load_step->setRange(0, 100);
  m_load_step->setValue(0);
  m_load_step->setMinimumWidth(300);
  m_step = new QLabel(this);
  m_step->setObjectName(QStringLiteral("m_step"));
  Button1 = new QPushButton(tr("Cancel"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setAutoDefault(false);
  m_load_timer = new QTimer(this);
  m_load_timer->setInterval(50);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(wait);
  layout->addWidget(m_load_step);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_step, 1);
  bottom->addWidget(Button1);
  layout->addLayout(bottom);

  connect(m_load_timer, &QTimer::timeout, this, &TLoadForm::m_load_timerTimer);
  connect(Button1, &QPushButton::clicked, this, &TLoadForm::Button1Click);
  // The worker is linked here, before showEvent can start it.
  worker_->Link(this);
}

// The dialog is not freed until worker_->wait() returns.
TLoadForm::~TLoadForm() { worker_->wait(); }

void TLoadForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // showEvent can come again, for example when the window is restored, and started_ keeps the
  // worker from being started twice.
  if (!started_) FormShow();
}

void TLoadForm::FormShow() {
  started_ = true;
  progressPercent_.store(0);
  m_load_timer->start();
  worker_->start();
}

void TLoadForm::m_load_timerTimer() {
  const int percent = progressPercent_.load();
  m_step->setText(QString::asprintf("processing ... %d%%", percent));
  m_load_step->setValue(percent);
  // closing_ lets the 500 ms close be scheduled only once, and it is also what lets closeEvent
  // through.
  if (percent == 100 && !closing_) {
    closing_ = true;
    m_load_timer->stop();
    QTimer::singleShot(500, this, [this] { done(QDialog::Accepted); });
  }
}

// Cancel does not close the dialog; it stays open until the percentage reaches 100.
void TLoadForm::Button1Click() { cancelEvent_.Set(); }

// Escape must not end the dialog while the apply runs: only 100 % does.
void TLoadForm::reject() {}

void TLoadForm::closeEvent(QCloseEvent* event) {
  // Before 100 %, closing from the window is ignored.
  if (!closing_) {
    event->ignore();
    return;
  }
  m_load_timer->stop();
  QDialog::closeEvent(event);
}
