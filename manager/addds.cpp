// The add-device dialog (addds.h). The rules of adding live in the core (foundlist, portedit);
// this form reads its fields in the order of its checks and shows the message a rule refuses
// with, so that after any refusal the dialog is open with the input as the user left it.
#include "manager/addds.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <iterator>

#include "manager/core/portedit.h"
#include "manager/discovery/found.h"
#include "manager/enum_form.h"
#include "manager/formutil.h"

namespace {

// One entry per column of the found-device list, in the order fill_device_list fills columns 0 to
// 4: number, model, LAN MAC, LAN address and WAN address.
const ColumnSpec kListColumns[] = {{500, 50}, {509, 110}, {510, 110}, {502, 95}, {512, 95}};

// Six pairs separated by colons that are not part of the text; any letter or digit may be typed,
// so that a wrong MAC reaches the check and its message.
const char kMacMask[] = "nn:nn:nn:nn:nn:nn;_";

// Builds a MAC field: the mask keeps six pairs with fixed colons, and the monospace font lets the
// width be measured once from a full sample MAC plus 16 pixels of margin, so any MAC fits without
// scrolling.
QLineEdit* MacEdit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setInputMask(QString::fromLatin1(kMacMask));
  QFont courier(QStringLiteral("Courier New"));
  courier.setStyleHint(QFont::Monospace);
  edit->setFont(courier);
  edit->setFixedWidth(QFontMetrics(courier).horizontalAdvance(QStringLiteral("00:00:00:00:00:00")) + 16);
  return edit;
}

// A field for a port number or a count: wide enough for five digits.
void NumberWidth(QLineEdit* edit) { edit->setFixedWidth(edit->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 16); }

// A plain line edit named for lookup by object name; a null hint leaves it without a tooltip.
QLineEdit* Edit(QWidget* parent, const char* name, const char* hint) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  if (hint != nullptr) edit->setToolTip(QString::fromLatin1(hint));
  return edit;
}

// The MAC as typed, with the mask's colons removed; callers pass it to MacDigits and refuse an
// empty result with message 236.
std::string MacText(const QLineEdit* edit) { return edit->text().remove(QLatin1Char(':')).toStdString(); }

}  // namespace

// Builds and lays out the controls and connects their signals. The fields' values, their enabled
// states and the chosen mode are set by FormShow on each show, not here.
Tm_addds_form::Tm_addds_form(TDsList& model, QWidget* parent) : QDialog(parent), model_(model) {
  setObjectName(QStringLiteral("m_addds_form"));
  setWindowTitle(QStringLiteral("Add Aerlo"));

  m_select = new QRadioButton(QStringLiteral("Select From List"), this);
  m_select->setObjectName(QStringLiteral("m_select"));
  m_input = new QRadioButton(QStringLiteral("Input Manually"), this);
  m_input->setObjectName(QStringLiteral("m_input"));
  m_rescan = new QPushButton(QStringLiteral("Rescan"), this);
  m_rescan->setObjectName(QStringLiteral("m_rescan"));
  m_rescan->setToolTip(QStringLiteral("Rescan the Aerlo on the Network"));
  m_selectall = new QPushButton(QStringLiteral("Select All"), this);
  m_selectall->setObjectName(QStringLiteral("m_selectall"));
  m_selectall->setToolTip(QStringLiteral("Select All Aerlos"));
  m_clearall = new QPushButton(QStringLiteral("Clear All"), this);
  m_clearall->setObjectName(QStringLiteral("m_clearall"));
  m_clearall->setToolTip(QStringLiteral("Un-Selcet All Aerlos"));
  m_dslist = new QTreeWidget(this);
  m_dslist->setObjectName(QStringLiteral("m_dslist"));
  m_dslist->setRootIsDecorated(false);
  m_dslist->setAllColumnsShowFocus(true);
  m_dslist->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_dslist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_dslist->setStyleSheet(QStringLiteral("QTreeView::item { border: 1px solid palette(midlight); }"));
  m_dslist->setMinimumHeight(140);

  auto* listButtons = new QHBoxLayout;
  listButtons->addWidget(m_rescan);
  listButtons->addWidget(m_selectall);
  listButtons->addWidget(m_clearall);
  listButtons->addStretch();
  auto* listBox = new QVBoxLayout;
  listBox->addWidget(m_select);
  listBox->addLayout(listButtons);
  listBox->addWidget(m_dslist);

  // Page "Pipelink": the device's address, its first TCP ports and its serial port count.
  m_input_tab = new QTabWidget(this);
  m_input_tab->setObjectName(QStringLiteral("m_input_tab"));
  // A click on a tab takes the focus to the tab bar: the page shown by its tab alone does not
  // receive the focus, so the input mode stays until a control of the page gets it.
  m_input_tab->tabBar()->setFocusPolicy(Qt::StrongFocus);
  tab1 = new QWidget;
  tab1->setObjectName(QStringLiteral("tab1"));
  auto* ipType = new QGroupBox(QStringLiteral("IP Type"), tab1);
  rb_lan_ip = new QRadioButton(QStringLiteral("LAN IP or Host name"), ipType);
  rb_lan_ip->setObjectName(QStringLiteral("rb_lan_ip"));
  rb_wan_ip = new QRadioButton(QStringLiteral("WAN IP or Host name"), ipType);
  rb_wan_ip->setObjectName(QStringLiteral("rb_wan_ip"));
  m_ip = Edit(ipType, "m_ip", "Input Target IP Address");
  m_ip2 = Edit(ipType, "m_ip2", "Input Target IP Address");
  m_ip->setPlaceholderText(QStringLiteral("IP Address"));
  m_ip2->setPlaceholderText(QStringLiteral("IP Address"));
  m_ip->setMaxLength(63);
  m_ip2->setMaxLength(63);
  auto* ipGrid = new QGridLayout(ipType);
  ipGrid->addWidget(rb_lan_ip, 0, 0);
  ipGrid->addWidget(m_ip, 0, 1);
  ipGrid->addWidget(rb_wan_ip, 1, 0);
  ipGrid->addWidget(m_ip2, 1, 1);
  ipGrid->setColumnStretch(1, 1);

  m_dataport = Edit(tab1, "m_dataport", "Aerlo TCP Listen Port for Data Channel");
  m_cmdport = Edit(tab1, "m_cmdport", "Aerlo TCP Listen Port for Command Channel");
  m_port = Edit(tab1, "m_port", "Number of Serial Ports of Aerlo");
  chk_autoip = new QCheckBox(QStringLiteral("Enable Auto IP Report"), tab1);
  chk_autoip->setObjectName(QStringLiteral("chk_autoip"));
  m_mac_addr = MacEdit(tab1, "m_mac_addr");
  lbl_mac_addr = new QLabel(QStringLiteral("MAC Address"), tab1);
  lbl_mac_addr->setObjectName(QStringLiteral("lbl_mac_addr"));
  lbl_mac_addr->setBuddy(m_mac_addr);
  for (QLineEdit* number : {m_dataport, m_cmdport, m_port}) NumberWidth(number);
  auto* ports = new QFormLayout;
  ports->addRow(QStringLiteral("1st Data Port"), m_dataport);
  ports->addRow(QStringLiteral("1st Command Port"), m_cmdport);
  ports->addRow(QStringLiteral("Total Ports"), m_port);
  auto* autoIp = new QFormLayout;
  autoIp->addRow(chk_autoip);
  autoIp->addRow(lbl_mac_addr, m_mac_addr);
  auto* portRow = new QHBoxLayout;
  portRow->addLayout(ports);
  portRow->addSpacing(16);
  portRow->addLayout(autoIp);
  auto* page1 = new QVBoxLayout(tab1);
  page1->addWidget(ipType);
  page1->addLayout(portRow);
  page1->addStretch();
  m_input_tab->addTab(tab1, QStringLiteral("Pipelink"));

  // Page "Reverse Pipelink": the device's MAC and its serial port count; the port indexes of a
  // device always start at 0 (the hidden first index is 1).
  tab2 = new QWidget;
  tab2->setObjectName(QStringLiteral("tab2"));
  m_reverse_mac = MacEdit(tab2, "m_reverse_mac");
  m_rev_port = Edit(tab2, "m_rev_port", nullptr);
  m_rev_pidx = Edit(tab2, "m_rev_pidx", nullptr);
  m_rev_pidx->setText(QStringLiteral("1"));
  m_rev_pidx->hide();
  NumberWidth(m_rev_port);
  auto* page2 = new QFormLayout(tab2);
  page2->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  page2->addRow(QStringLiteral("LAN MAC Address of Aerlo"), m_reverse_mac);
  page2->addRow(QStringLiteral("Total Ports"), m_rev_port);
  m_input_tab->addTab(tab2, QStringLiteral("Reverse Pipelink"));

  auto* inputBox = new QVBoxLayout;
  inputBox->addWidget(m_input);
  inputBox->addWidget(m_input_tab);

  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_ok->setObjectName(QStringLiteral("m_ok"));
  // As the default button, OK is the one pressed by Enter in the dialog.
  m_ok->setDefault(true);
  m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  m_cancel->setObjectName(QStringLiteral("m_cancel"));
  m_help = new QPushButton(QStringLiteral("Help"), this);
  m_help->setObjectName(QStringLiteral("m_help"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_help);
  buttons->addStretch();
  buttons->addWidget(m_ok);
  buttons->addWidget(m_cancel);

  auto* main = new QVBoxLayout(this);
  main->addLayout(listBox, 1);
  main->addSpacing(6);
  main->addLayout(inputBox);
  main->addLayout(buttons);
  resize(520, 560);

  connect(m_rescan, &QPushButton::clicked, this, &Tm_addds_form::m_rescanClick);
  connect(m_selectall, &QPushButton::clicked, this, &Tm_addds_form::m_selectallClick);
  connect(m_clearall, &QPushButton::clicked, this, &Tm_addds_form::m_clearallClick);
  connect(m_select, &QRadioButton::clicked, this, &Tm_addds_form::m_change_click);
  connect(m_input, &QRadioButton::clicked, this, &Tm_addds_form::m_change_click);
  connect(rb_lan_ip, &QRadioButton::clicked, this, &Tm_addds_form::rb_lan_ipClick);
  connect(rb_wan_ip, &QRadioButton::clicked, this, &Tm_addds_form::rb_wan_ipClick);
  connect(chk_autoip, &QCheckBox::clicked, this, &Tm_addds_form::chk_autoipClick);
  connect(m_ok, &QPushButton::clicked, this, &Tm_addds_form::m_okClick);
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_help, &QPushButton::clicked, this, &Tm_addds_form::m_helpClick);
  // The focus signal is application-wide, so focusChanged sees moves between any widgets and
  // filters them down to this dialog's two pages; the destructor disconnects it.
  connect(qApp, &QApplication::focusChanged, this, &Tm_addds_form::focusChanged);
}

// The application's focus signal is left before the controls go: deleting them moves the focus,
// and the handler must not run on a dialog that is half destroyed.
Tm_addds_form::~Tm_addds_form() { disconnect(qApp, &QApplication::focusChanged, this, nullptr); }

// Only a show sent by the program resets the form. A spontaneous one, sent by the window system as
// when a minimized dialog is restored, keeps what the user typed.
void Tm_addds_form::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

// True for the Win9x and NT4 classes: FormShow then hides the auto IP controls, and AddPipelink
// leaves the MAC out.
bool Tm_addds_form::OldWindows() const {
  return model_.osClass() == kOsWin9x || model_.osClass() == kOsWinNT4;
}

// Puts every control back to its starting state: data port 950, command port 966, one port on both
// pages, LAN address chosen with the WAN field and the MAC disabled, the list refilled and list
// mode chosen. The direct call of m_change_click has no sender, so it only enables the list's
// controls and moves no focus.
void Tm_addds_form::FormShow() {
  if (OldWindows()) {
    chk_autoip->hide();
    lbl_mac_addr->hide();
    m_mac_addr->hide();
    rb_lan_ip->setText(QStringLiteral("LAN IP"));
    rb_wan_ip->setText(QStringLiteral("WAN IP"));
  }
  CreateColumns(m_dslist, kListColumns, std::size(kListColumns));
  m_dataport->setText(QStringLiteral("950"));
  m_cmdport->setText(QStringLiteral("966"));
  m_port->setText(QStringLiteral("1"));
  m_rev_port->setText(QStringLiteral("1"));
  rb_lan_ip->setChecked(true);
  m_ip2->setEnabled(false);
  lbl_mac_addr->setEnabled(false);
  m_mac_addr->setEnabled(false);
  fill_device_list();
  m_select->setChecked(true);
  // Reset here because the first page is shown without the focus entering it, and focusChanged
  // alone would keep the mode of a previous show.
  inputMode_ = InputMode::kPipelink;
  m_change_click();
  m_input_tab->setCurrentWidget(tab1);
}

// Rebuilds the list from ListFoundDevices in listed_'s order, so that row i always shows
// listed_[i]; AddFromList relies on that. Rows are numbered from 1, each keeps its device's index
// as user data and starts ticked as listed_ says. The clash warning comes after the rows, so it is
// shown over a filled list.
void Tm_addds_form::fill_device_list() {
  m_dslist->clear();
  bool clash = false;
  listed_ = ListFoundDevices(model_, &clash);
  for (size_t i = 0; i < listed_.size(); ++i) {
    aer::disc::FoundRow row = aer::disc::MakeFoundRow(listed_[i].device, static_cast<unsigned>(i + 1));
    auto* item = new QTreeWidgetItem(m_dslist);
    item->setText(0, QString::number(row.no));
    item->setText(1, QString::fromStdString(row.model));
    item->setText(2, QString::fromStdString(row.lanMac));
    item->setText(3, QString::fromStdString(row.lanAddress));
    item->setText(4, QString::fromStdString(row.wanAddress));
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(listed_[i].index));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, listed_[i].ticked ? Qt::Checked : Qt::Unchecked);
  }
  WidenColumns(m_dslist);
  if (clash) ShowText(this, MsgKind::kWarning, 222);
}

void Tm_addds_form::m_set_input_tab(bool enabled) { m_input_tab->setEnabled(enabled); }

// Enables either the list's controls or the input pages, following the two radio buttons. Only a
// click on Input Manually also prepares the page of the current input mode and moves the focus
// into it. On the first page that means LAN address chosen, auto IP unticked and the MAC cleared
// through chk_autoipClick.
void Tm_addds_form::m_change_click() {
  bool fromList = m_select->isChecked();
  m_dslist->setEnabled(fromList);
  m_rescan->setEnabled(fromList);
  m_selectall->setEnabled(fromList);
  m_clearall->setEnabled(fromList);
  m_set_input_tab(!fromList);
  if (fromList || sender() != m_input) return;
  if (inputMode_ == InputMode::kPipelink) {
    rb_lan_ip->setChecked(true);
    m_ip->setEnabled(true);
    m_ip->setFocus();
    m_ip2->setEnabled(false);
    chk_autoip->setChecked(false);
    chk_autoipClick();
  } else {
    m_reverse_mac->setEnabled(true);
    m_reverse_mac->setFocus();
  }
}

// Only one address field is enabled and filled at a time: AddPipelink reads whichever field the
// checked radio names, so the other one is cleared.
void Tm_addds_form::rb_lan_ipClick() {
  m_ip->setEnabled(true);
  m_ip->setFocus();
  m_ip2->clear();
  m_ip2->setEnabled(false);
}

// The WAN counterpart of rb_lan_ipClick: clears and disables the LAN field.
void Tm_addds_form::rb_wan_ipClick() {
  m_ip->clear();
  m_ip->setEnabled(false);
  m_ip2->setEnabled(true);
  m_ip2->setFocus();
}

// Unticking clears the MAC, so a MAC typed earlier is never carried into a later add with auto IP
// off.
void Tm_addds_form::chk_autoipClick() {
  bool on = chk_autoip->isChecked();
  lbl_mac_addr->setEnabled(on);
  m_mac_addr->setEnabled(on);
  if (on) {
    m_mac_addr->setFocus();
  } else {
    m_mac_addr->clear();
  }
}

// The input mode follows the page into which the focus last entered: choosing a page by its tab
// alone does not change it.
void Tm_addds_form::focusChanged(QWidget* old, QWidget* now) {
  // now is null when the focus leaves the application; the mode is kept then.
  if (now == nullptr) return;
  bool wasInPage1 = old != nullptr && tab1->isAncestorOf(old);
  bool wasInPage2 = old != nullptr && tab2->isAncestorOf(old);
  // Only an entry from outside the page switches the mode. Moving from m_ip to m_dataport stays on
  // the first page and changes nothing, while moving from m_ip to m_reverse_mac switches to the
  // reverse mode.
  if (tab1->isAncestorOf(now) && !wasInPage1) m_input_pipelinkEnter();
  if (tab2->isAncestorOf(now) && !wasInPage2) m_input_reverseEnter();
}

void Tm_addds_form::m_input_pipelinkEnter() { inputMode_ = InputMode::kPipelink; }
void Tm_addds_form::m_input_reverseEnter() { inputMode_ = InputMode::kReverse; }

// Changes only the check boxes; listed_ is untouched until AddFromList reads the boxes back.
void Tm_addds_form::TickAll(bool ticked) {
  for (int i = 0; i < m_dslist->topLevelItemCount(); ++i)
    m_dslist->topLevelItem(i)->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
}

void Tm_addds_form::m_selectallClick() { TickAll(true); }
void Tm_addds_form::m_clearallClick() { TickAll(false); }

// Every search starts from an empty found list: afterwards the list shows that search's devices.
void Tm_addds_form::m_rescanClick() {
  {
    // The search dialog is scoped to this block, so it is gone before the list is refilled from
    // what it found.
    Tenum_form searching(model_, this);
    searching.exec();
  }
  fill_device_list();
}

void Tm_addds_form::m_helpClick() { OpenHelpPage("aerdrvmgr_add_port.htm"); }

// Picks the add by the current mode. On a refusal the dialog stays open, since accept is called
// only on success.
void Tm_addds_form::m_okClick() {
  bool added;
  if (m_select->isChecked()) {
    added = AddFromList();
  } else if (inputMode_ == InputMode::kPipelink) {
    added = AddPipelink();
  } else {
    added = AddReverse();
  }
  if (added) accept();
}

bool Tm_addds_form::AddFromList() {
  // A copy, ticked from the check boxes row by row, so that a refused add leaves listed_ as it
  // was. AddTickedDevices returns 0 or the number of the message to show.
  std::vector<ListedDevice> rows = listed_;
  for (size_t i = 0; i < rows.size(); ++i)
    rows[i].ticked = m_dslist->topLevelItem(static_cast<int>(i))->checkState(0) == Qt::Checked;
  int refused = AddTickedDevices(model_, rows);
  if (refused != 0) ShowText(this, MsgKind::kError, refused);
  return refused == 0;
}

bool Tm_addds_form::AddPipelink() {
  ManualPipelink device;
  device.wan = rb_wan_ip->isChecked();
  // The address comes from the field of the checked radio. ParseManualAddress gets the OS class,
  // the text and the number to fill, and returns 0 or a message number.
  device.text = (device.wan ? m_ip2 : m_ip)->text().toStdString();
  int refused = ParseManualAddress(model_.osClass(), &device.text, &device.number);
  if (refused != 0) {
    ShowText(this, MsgKind::kError, refused);
    return false;
  }
  int64_t ports;
  // When FieldToInt fails, the add stops without a message from this method.
  if (!FieldToInt(m_port, &ports)) return false;
  if (!ValidManualPortCount(ports)) {
    ShowText(this, MsgKind::kError, 242);
    m_port->setFocus();
    return false;
  }
  device.ports = static_cast<uint32_t>(ports);
  // The MAC counts only with auto IP ticked on a newer Windows. It is kept as MacDigits returns
  // it, in lower case, and an empty result is refused with message 236.
  if (chk_autoip->isChecked() && !OldWindows()) {
    device.mac = QString::fromStdString(MacDigits(MacText(m_mac_addr))).toLower().toStdString();
    if (device.mac.empty()) {
      ShowText(this, MsgKind::kError, 236);
      m_mac_addr->setFocus();
      return false;
    }
  }
  // The ports are taken as typed, reduced to 16 bits: the device may listen anywhere.
  int64_t dataPort, cmdPort;
  if (!FieldToInt(m_dataport, &dataPort) || !FieldToInt(m_cmdport, &cmdPort)) return false;
  // For example, 70000 typed in the data port field becomes 4464, and -1 becomes 65535.
  device.dataPort = static_cast<uint16_t>(dataPort);
  device.cmdPort = static_cast<uint16_t>(cmdPort);
  refused = AddManualPipelink(model_, device);
  if (refused != 0) ShowText(this, MsgKind::kError, refused);
  return refused == 0;
}

bool Tm_addds_form::AddReverse() {
  // The same MAC check as on the first page, without the lowercasing AddPipelink applies; the
  // hidden port index field is not read here.
  std::string mac = MacDigits(MacText(m_reverse_mac));
  if (mac.empty()) {
    ShowText(this, MsgKind::kError, 236);
    m_reverse_mac->setFocus();
    return false;
  }
  int64_t ports;
  if (!FieldToInt(m_rev_port, &ports)) return false;
  if (!ValidManualPortCount(ports)) {
    ShowText(this, MsgKind::kError, 242);
    m_rev_port->setFocus();
    return false;
  }
  // AddManualReverse returns 0 or the number of the message to show.
  int refused = AddManualReverse(model_, mac, static_cast<uint32_t>(ports));
  if (refused != 0) ShowText(this, MsgKind::kError, refused);
  return refused == 0;
}
