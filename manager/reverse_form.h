// The Reverse Pipelink settings: the two TCP ports on which the service listens for devices that
// connect in. OK checks the range, that something changed, that the user closed those ports, and
// that a changed port is free, then stores both and tells the service to reopen its listeners.
#pragma once

#include <QDialog>
#include <cstdint>

#include "manager/core/dslist.h"

class QLabel;
class QLineEdit;
class QPushButton;

class TFormReverse : public QDialog {
  Q_OBJECT

 public:
  TFormReverse(TDsList& model, QWidget* parent = nullptr);

  // 0 when nothing listens on the port (a test socket could bind the wildcard address and
  // listen), -1 when it is occupied.
  static int check_listen_port(long port);

  QLabel* m_label_data;
  QLabel* m_label_cmd;
  QLineEdit* m_rev_dataport;
  QLineEdit* m_rev_cmdport;
  QPushButton* m_ok;
  QPushButton* m_cancel;

 public slots:
  void m_okClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Reads one port field: false (after its message, with the field focused) when it is no number
  // or out of range.
  bool ReadPort(QLineEdit* field, int64_t* port);

  TDsList& model_;
  uint32_t origDataPort;
  uint32_t origCmdPort;
};
