// The COM port settings dialog ("COM Port Setting"): shows the settings of the first of the ports
// selected in the main window and, after OK, writes the edited values into each selected port.
// The main window calls load_port_settings before it shows the dialog and store_port_settings
// for every selected row (k = 0 .. n-1, in list order) after OK. Rows are TDsList::rows()
// positions. Nothing reaches the registry here.
#pragma once

#include <QDialog>
#include <cstdint>

#include "manager/core/dslist.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

class TFComSet : public QDialog {
  Q_OBJECT

 public:
  explicit TFComSet(TDsList& model, QWidget* parent = nullptr);

  void load_port_settings(uint32_t firstRow, uint32_t count);
  // Pages are written for k = 0, and for the other ports when the page's apply box is ticked;
  // a port that changes is marked modified.
  void store_port_settings(uint32_t row, uint32_t k);

 private slots:
  void m_okClick();
  void m_enable_secureClick();
  void chk_autoipClick();
  void m_helpClick();

 private:
  void FormCreate();
  void FillComNumbers(const COMINFO& port);
  bool OldWindows() const;

  TDsList& model_;
  uint32_t firstRow_ = 0;
  uint32_t count_ = 0;
  bool reverse_ = false;  // the first selected port is a Reverse Pipelink port

  QTabWidget* m_pages;
  QWidget* m_page_security;
  QLabel* m_sel_port;
  QCheckBox* m_com_auto;
  QComboBox* m_com_num;
  QCheckBox* m_adv_auto;
  QComboBox* m_tx_mode;
  QComboBox* m_fifo;
  QLineEdit* m_net_tout;
  QCheckBox* m_reconnection;
  QCheckBox* m_return_err;
  QCheckBox* m_fast_flush;
  QCheckBox* chk_autoip;
  QLabel* lbl_mac_addr;
  QLineEdit* msk_mac_addr;
  QCheckBox* m_ser_auto;
  QComboBox* m_baud_box;
  QComboBox* m_parity_box;
  QComboBox* m_databits_box;
  QComboBox* m_stopbits_box;
  QComboBox* m_flowctl_box;
  QCheckBox* m_secure_auto;
  QCheckBox* m_enable_secure;
  QCheckBox* m_keep_conn;
  QPushButton* m_ok;
  QPushButton* m_cancel;
  QPushButton* m_help;
};
