// The add-device dialog ("Add Aerlo"): the user ticks devices found by the search, or enters one
// Pipelink device by its address and TCP ports or one Reverse Pipelink device by its MAC; OK
// adds one port per serial port of each chosen device to the port list. exec() returns
// QDialog::Accepted when ports were added. Nothing reaches the registry here.
#pragma once

#include <QDialog>
#include <vector>

#include "manager/core/foundlist.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;
class QWidget;

class Tm_addds_form : public QDialog {
  Q_OBJECT

 public:
  explicit Tm_addds_form(TDsList& model, QWidget* parent = nullptr);
  ~Tm_addds_form() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void m_rescanClick();
  void m_selectallClick();
  void m_clearallClick();
  void m_change_click();
  void rb_lan_ipClick();
  void rb_wan_ipClick();
  void chk_autoipClick();
  void m_okClick();
  void m_helpClick();
  void focusChanged(QWidget* old, QWidget* now);

 private:
  enum class InputMode { kPipelink, kReverse };

  void FormShow();
  void fill_device_list();
  void m_set_input_tab(bool enabled);
  void m_input_pipelinkEnter();
  void m_input_reverseEnter();
  void TickAll(bool ticked);
  // The OK of each mode: true when ports were added; false after the message that refused.
  bool AddFromList();
  bool AddPipelink();
  bool AddReverse();
  bool OldWindows() const;

  TDsList& model_;
  InputMode inputMode_ = InputMode::kPipelink;
  // The devices behind the rows of m_dslist, row for row.
  std::vector<ListedDevice> listed_;

  QRadioButton* m_select;
  QRadioButton* m_input;
  QPushButton* m_rescan;
  QPushButton* m_selectall;
  QPushButton* m_clearall;
  QTreeWidget* m_dslist;
  QTabWidget* m_input_tab;
  QWidget* tab1;
  QWidget* tab2;
  QRadioButton* rb_lan_ip;
  QRadioButton* rb_wan_ip;
  QLineEdit* m_ip;
  QLineEdit* m_ip2;
  QLineEdit* m_dataport;
  QLineEdit* m_cmdport;
  QLineEdit* m_port;
  QCheckBox* chk_autoip;
  QLabel* lbl_mac_addr;
  QLineEdit* m_mac_addr;
  QLineEdit* m_reverse_mac;
  QLineEdit* m_rev_port;
  QLineEdit* m_rev_pidx;
  QPushButton* m_ok;
  QPushButton* m_cancel;
  QPushButton* m_help;
};
