/*
 * Builds the main window around the port list model: a standard four-column list and an expert
 * six-column list, of which only the visible one is filled, plus menus, a toolbar and a status-bar
 * count. RefreshList rebuilds the visible list from the model's rows and stores each row's model
 * position on its item, so sorting and renumbering never lose the link back to the model. A
 * pending flag, raised by RefreshList for changed rows or by edits, enables Apply and Undo and
 * disables Export. Applies run RunApply's worker behind the progress dialog and then reload the
 * model, and closing first offers pending changes for applying.
 */
#include "manager/main_form.h"

#include <arpa/inet.h>

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFile>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "manager/about_form.h"
#include "manager/addcomthread.h"
#include "manager/addds.h"
#include "manager/askfile_form.h"
#include "manager/comport_form.h"
#include "manager/core/apply.h"
#include "manager/core/cfgfile.h"
#include "manager/core/regstore.h"
#include "manager/discovery/search.h"
#include "manager/formutil.h"
#include "manager/load_form.h"
#include "manager/reverse_form.h"

// The icons live in the forms library's resources, which a static library must register itself.
static void InitIconResources() { Q_INIT_RESOURCE(icons); }

namespace {

constexpr int kRowRole = Qt::UserRole;      // column 0: the row position in the model
constexpr int kComRole = Qt::UserRole + 1;  // column 1: the COM number

// Standard lists get four columns and expert lists six; RefreshList fills columns 4 and 5 only for
// the expert view, and resets a sort on them when the standard view is active.
const ColumnSpec kStandardColumns[] = {{500, 80}, {501, 90}, {502, 200}, {512, 180}};
const ColumnSpec kExpertColumns[] = {{500, 80}, {501, 90}, {502, 180}, {512, 180}, {505, 260}, {506, 210}};

// A list item ordered the way the window sorts: No by row position, COM Port by number, any other
// column by its text as the locale orders it. Qt negates the order for a descending sort.
class PortItem : public QTreeWidgetItem {
 public:
  // Column 0 cannot sort by its text, because Renumber rewrites that text after every sort, so it
  // uses the stored model row instead. Column 1 compares COM numbers, since comparing text would
  // put 10 before 2.
  bool operator<(const QTreeWidgetItem& other) const override {
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (column == 0) return data(0, kRowRole).toUInt() < other.data(0, kRowRole).toUInt();
    if (column == 1) return data(1, kComRole).toUInt() < other.data(1, kComRole).toUInt();
    return QString::localeAwareCompare(text(column), other.text(column)) < 0;
  }
};

// The lists' grid lines.
class GridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Draws each cell's right and bottom edges in the palette's Mid colour after the default
  // painting; save and restore keep the pen change out of later painting.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    painter->setPen(option.palette.color(QPalette::Mid));
    painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
  }
};

// "(Port n)" after a base text when the data port is one of a device's well-known ones.
QString WithPortSuffix(const QString& base, int dataPort) {
  // Two ranges of 16 ports each: 950 gives Port1 and 965 gives Port16 (minus 949), 982 gives
  // Port17 and 997 gives Port32 (minus 965); ports in neither range get no suffix.
  if (dataPort >= 950 && dataPort <= 965) return QStringLiteral("%1 (Port%2)").arg(base).arg(dataPort - 949);
  if (dataPort >= 982 && dataPort <= 997) return QStringLiteral("%1 (Port%2)").arg(base).arg(dataPort - 965);
  return base;
}

// Ports are stored in network byte order, hence ntohs. A reverse port shows the first twelve
// characters of ipAddress1 as six colon-separated pairs, followed by its data port plus one.
// addrMode 2 shows "-". Otherwise the numeric address is used, or ipAddress1's text when the
// number is zero, padded to 20 characters and followed by the data and command ports; e.g. data
// port 951 adds "(Port2)".
QString LanText(const COMINFO& r) {
  const int data = ntohs(r.dataPort), cmd = ntohs(r.cmdPort);
  if (r.isReverse == 1) {
    const char* m = r.ipAddress1;
    return QString::asprintf("%c%c:%c%c:%c%c:%c%c:%c%c:%c%c   (Port%d)", m[0], m[1], m[2], m[3], m[4], m[5], m[6],
                             m[7], m[8], m[9], m[10], m[11], data + 1);
  }
  if (r.addrMode == 2) return QStringLiteral("-");
  std::string address = r.ipAddress != 0 ? DottedAddress(r.ipAddress, false) : std::string(r.ipAddress1);
  return WithPortSuffix(QString::asprintf("%-20s %d:%d", address.c_str(), data, cmd), data);
}

// For addrMode 0 with a WAN address the text is the one of a LAN-only port: "-", since such a
// port never uses its second address.
QString WanText(const COMINFO& r) {
  // Only a port whose addrMode is neither 0 nor 1 and whose second address is not empty gets text
  // here, padded to 15 characters and suffixed like LanText.
  if (r.ipAddress2[0] == '\0' || r.addrMode == 1 || r.addrMode == 0) return QStringLiteral("-");
  const int data = ntohs(r.dataPort), cmd = ntohs(r.cmdPort);
  return WithPortSuffix(QString::asprintf("%-15s %d:%d", r.ipAddress2, data, cmd), data);
}

QString ModeText(const COMINFO& r) {
  // The transmission mode, FIFO and flush parts always appear; the secure part is added only when
  // security is enabled, and the keep-connection part only on top of it.
  QString text = MgrQText(r.txMode != 0 ? 103 : 102);
  text += QStringLiteral(", ") + MgrQText(104) + QLatin1Char(' ') + MgrQText(r.fifo != 0 ? 106 : 105);
  text += QStringLiteral(", ") + MgrQText(107) + QLatin1Char(' ') + MgrQText(r.fastFlush == 1 ? 105 : 106);
  if (r.enableSecure) {
    text += QStringLiteral(", ") + MgrQText(112);
    if (r.keepSecureConn) text += QStringLiteral(", ") + MgrQText(113);
  }
  return text;
}

QString ParameterText(const COMINFO& r) {
  // An index beyond a table falls back to that table's first entry, and an unknown baud index
  // prints 0, so any record still renders; the data bits index is masked to 0..3.
  static const char* const kParity[] = {"None", "Odd", "Even", "Mark", "Space"};
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char* const kFlow[] = {"None", "RTS/CTS", "XON/XOFF"};
  const uint32_t baud = r.baudIndex < kBaudCount ? kBaudTable[r.baudIndex] : 0;
  return QStringLiteral("%1, %2, %3, %4, %5 flow")
      .arg(baud)
      .arg(QLatin1String(kParity[r.parity < 5 ? r.parity : 0]))
      .arg(kDataBitsTable[r.dataBits & 3])
      .arg(QLatin1String(kStop[r.stopBits < 3 ? r.stopBits : 0]))
      .arg(QLatin1String(kFlow[r.flowControl < 3 ? r.flowControl : 0]));
}

// ActionsContextMenu makes the right-click menu show the actions the constructor adds to each
// view; the clickable header sections feed ColumnClick.
QTreeWidget* MakeListView(QWidget* parent, const char* name) {
  auto* view = new QTreeWidget(parent);
  view->setObjectName(QLatin1String(name));
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setItemDelegate(new GridDelegate(view));
  view->header()->setSectionsClickable(true);
  view->header()->setStretchLastSection(true);
  view->setContextMenuPolicy(Qt::ActionsContextMenu);
  return view;
}

// Without a hint, the tooltip is the caption minus its mnemonic marks, e.g. "&Add" becomes "Add".
QAction* MakeAction(QObject* parent, const char* name, const QString& caption, const QString& hint,
                    const QKeySequence& shortcut = QKeySequence()) {
  auto* action = new QAction(caption, parent);
  action->setObjectName(QLatin1String(name));
  action->setStatusTip(hint);
  action->setToolTip(hint.isEmpty() ? QString(caption).remove(QLatin1Char('&')) : hint);
  action->setShortcut(shortcut);
  return action;
}

}  // namespace

TGFMain::TGFMain(TDsList& model, QWidget* parent) : QMainWindow(parent), model_(model) {
  // The icon resources must be registered before the first QIcon below loads from them.
  InitIconResources();
  setObjectName(QStringLiteral("GFMain"));
  setWindowTitle(MgrQText(401));
  setWindowIcon(QIcon(QStringLiteral(":/icons/aerdrvmgr.svg")));
  resize(579, 434);

  m_act_add_wz = MakeAction(this, "m_act_add_wz", tr("&Add"), QString(), QKeySequence(Qt::CTRL | Qt::Key_N));
  m_act_rev_target = MakeAction(this, "m_act_rev_target", tr("&Remove"), tr("Remove Target"),
                                QKeySequence(Qt::CTRL | Qt::Key_D));
  m_act_comset = MakeAction(this, "m_act_comset", tr("&Setting"), tr("COM Setting"), QKeySequence(Qt::CTRL | Qt::Key_C));
  m_act_apply = MakeAction(this, "m_act_apply", tr("A&pply"), tr("Apply Change"), QKeySequence(Qt::CTRL | Qt::Key_S));
  m_act_discard = MakeAction(this, "m_act_discard", tr("&Undo"), tr("Discard Change"), QKeySequence(Qt::CTRL | Qt::Key_Z));
  m_act_export = MakeAction(this, "m_act_export", tr("&Export"), tr("Export COM Mapping"));
  m_act_import = MakeAction(this, "m_act_import", tr("&Import"), tr("Import COM Mapping"));
  m_act_exit = MakeAction(this, "m_act_exit", tr("&Exit"), QString(), QKeySequence(Qt::ALT | Qt::Key_X));
  m_act_stand_mode = MakeAction(this, "m_act_stand_mode", tr("&Standard Mode"), tr("Standard Mode"));
  m_act_expert_mode = MakeAction(this, "m_act_expert_mode", tr("&Expert Mode"), tr("Expert Mode"));
  m_act_reverse_config = MakeAction(this, "m_act_reverse_config", tr("Reverse Pipelink settings"), QString());
  m_act_online_help = MakeAction(this, "m_act_online_help", tr("&Online Help"), QString(), QKeySequence::HelpContents);
  m_act_about = MakeAction(this, "m_act_about", tr("&About"), QString());

  m_act_add_wz->setIcon(QIcon(QStringLiteral(":/icons/add.svg")));
  m_act_rev_target->setIcon(QIcon(QStringLiteral(":/icons/remove.svg")));
  m_act_comset->setIcon(QIcon(QStringLiteral(":/icons/setting.svg")));
  m_act_apply->setIcon(QIcon(QStringLiteral(":/icons/apply.svg")));
  m_act_discard->setIcon(QIcon(QStringLiteral(":/icons/undo.svg")));
  m_act_exit->setIcon(QIcon(QStringLiteral(":/icons/exit.svg")));

  // The group makes the two view modes exclusive; standard starts checked to match the expert list
  // being hidden below.
  auto* modes = new QActionGroup(this);
  m_act_stand_mode->setCheckable(true);
  m_act_expert_mode->setCheckable(true);
  modes->addAction(m_act_stand_mode);
  modes->addAction(m_act_expert_mode);
  m_act_stand_mode->setChecked(true);

  connect(m_act_add_wz, &QAction::triggered, this, &TGFMain::m_act_add_wzExecute);
  connect(m_act_rev_target, &QAction::triggered, this, &TGFMain::m_act_rev_targetExecute);
  connect(m_act_comset, &QAction::triggered, this, &TGFMain::m_act_comsetExecute);
  connect(m_act_apply, &QAction::triggered, this, &TGFMain::m_act_applyExecute);
  connect(m_act_discard, &QAction::triggered, this, &TGFMain::m_act_discardExecute);
  connect(m_act_export, &QAction::triggered, this, &TGFMain::m_act_exportExecute);
  connect(m_act_import, &QAction::triggered, this, &TGFMain::m_act_importExecute);
  connect(m_act_exit, &QAction::triggered, this, &TGFMain::m_act_exitExecute);
  connect(m_act_stand_mode, &QAction::triggered, this, &TGFMain::m_act_stand_modeExecute);
  connect(m_act_expert_mode, &QAction::triggered, this, &TGFMain::m_act_expert_modeExecute);
  connect(m_act_reverse_config, &QAction::triggered, this, &TGFMain::m_act_reverse_configExecute);
  connect(m_act_online_help, &QAction::triggered, this, &TGFMain::m_act_online_helpExecute);
  connect(m_act_about, &QAction::triggered, this, &TGFMain::m_act_aboutExecute);

  QMenu* file = menuBar()->addMenu(tr("&File"));
  file->addAction(m_act_exit);
  QMenu* mapping = menuBar()->addMenu(tr("&COM Mapping"));
  mapping->addActions({m_act_add_wz, m_act_rev_target});
  mapping->addSeparator();
  mapping->addAction(m_act_comset);
  mapping->addSeparator();
  mapping->addActions({m_act_apply, m_act_discard});
  mapping->addSeparator();
  mapping->addActions({m_act_export, m_act_import});
  menuBar()->addMenu(tr("&Settings"))->addAction(m_act_reverse_config);
  menuBar()->addMenu(tr("&View"))->addActions({m_act_stand_mode, m_act_expert_mode});
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  help->addActions({m_act_online_help, m_act_about});

  QToolBar* tools = addToolBar(tr("Tools"));
  tools->setObjectName(QStringLiteral("m_toolbar"));
  tools->setMovable(false);
  tools->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tools->setIconSize(QSize(32, 32));
  tools->addAction(m_act_exit);
  tools->addSeparator();
  tools->addActions({m_act_add_wz, m_act_rev_target});
  tools->addSeparator();
  tools->addActions({m_act_apply, m_act_discard});
  tools->addSeparator();
  tools->addAction(m_act_comset);

  auto* client = new QWidget(this);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  m_stand_listview = MakeListView(client, "m_stand_listview");
  m_expert_listview = MakeListView(client, "m_expert_listview");
  layout->addWidget(m_stand_listview);
  layout->addWidget(m_expert_listview);
  m_expert_listview->hide();
  setCentralWidget(client);
  // Both views share the same context actions, and a double-click opens the settings for the
  // current selection, as the Setting action does.
  for (QTreeWidget* view : {m_stand_listview, m_expert_listview}) {
    view->addActions({m_act_add_wz, m_act_rev_target, m_act_comset, m_act_apply, m_act_discard});
    connect(view, &QTreeWidget::itemSelectionChanged, this, &TGFMain::UpdateActions);
    connect(view, &QTreeWidget::itemDoubleClicked, this, &TGFMain::m_act_comsetExecute);
  }
  connect(m_stand_listview->header(), &QHeaderView::sectionClicked, this, &TGFMain::m_stand_listviewColumnClick);
  connect(m_expert_listview->header(), &QHeaderView::sectionClicked, this, &TGFMain::m_expert_listviewColumnClick);

  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("m_status"));
  statusBar()->addWidget(status_, 1);
  // The count reads 0 until FormShow loads the model. With nothing selected or pending yet,
  // UpdateActions leaves Remove, Setting, Apply and Undo disabled.
  status_->setText(MgrQText(508) + QStringLiteral(" - 0"));
  UpdateActions();
}

void TGFMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // shown_ limits FormShow to the first show, so restoring a minimized window does not reload the
  // model and drop unapplied edits.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TGFMain::FormShow() {
  // A failed device search only warns; the window still loads the model, but the Add dialog will
  // find nothing.
  if (!search_init())
    ShowMessage(this, MsgKind::kError, tr("The device search cannot start: Add will find no devices."));
  CreateColumns(m_stand_listview, kStandardColumns, std::size(kStandardColumns));
  CreateColumns(m_expert_listview, kExpertColumns, std::size(kExpertColumns));
  m_stand_listview->header()->setSortIndicatorShown(true);
  m_expert_listview->header()->setSortIndicatorShown(true);
  // The columns must exist before RefreshList fills items, and the reload makes the list start
  // from the stored state.
  model_.Reload();
  RefreshList();
  UpdateStatusBar();
}

QTreeWidget* TGFMain::activeView() const {
  return m_expert_listview->isHidden() ? m_stand_listview : m_expert_listview;
}

uint32_t TGFMain::RowOfItem(const QTreeWidgetItem* item) { return item->data(0, kRowRole).toUInt(); }

// Only the visible view is rebuilt, and the hidden one keeps stale items, which is why each mode
// switch refreshes. Each item keeps its model row in column 0 and comIndex plus one as its COM
// number, so comIndex 0 shows as 1. This method only ever raises the pending flag; clearing it is
// left to SetPending.
void TGFMain::RefreshList() {
  QTreeWidget* view = activeView();
  const bool expert = view == m_expert_listview;
  // Repaints are suspended while the items are cleared and added, so one repaint follows the whole
  // fill.
  view->setUpdatesEnabled(false);
  view->clear();
  for (uint32_t row = 0; row < model_.rows().size(); ++row) {
    const COMINFO& r = *model_.RecordOfRow(row);
    auto* item = new PortItem;
    item->setData(0, kRowRole, row);
    item->setData(1, kComRole, r.comIndex + 1u);
    QString com = MgrQText(100) + QString::number(r.comIndex + 1);
    if (!r.unchanged) {
      com += MgrQText(r.added ? 604 : r.removed ? 605 : 606);
      noPendingChanges_ = false;
    }
    item->setText(1, com);
    item->setText(2, LanText(r));
    item->setText(3, WanText(r));
    if (expert) {
      item->setText(4, ModeText(r));
      item->setText(5, ParameterText(r));
    }
    // Ports added since the last apply are drawn in blue.
    if (r.added)
      for (int column = 0; column < view->columnCount(); ++column) item->setForeground(column, QBrush(Qt::blue));
    view->addTopLevelItem(item);
  }
  WidenColumns(view);
  view->setUpdatesEnabled(true);
  // Back from an expert sort on column 4 or 5, the standard view has no such column, so the sort
  // falls back to COM ascending and every column's state to none; e.g. sortColumn_ 5 becomes 1.
  if (view->columnCount() == 4 && sortColumn_ >= 4) {
    sortColumn_ = 1;
    sortAscending_ = true;
    for (int& state : sortState_) state = 2;
  }
  SortActiveView();
  UpdateActions();
}

void TGFMain::SortActiveView() {
  QTreeWidget* view = activeView();
  view->header()->setSortIndicatorShown(true);
  view->sortItems(sortColumn_, sortAscending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
  // Sorting reorders the items but keeps their model rows; Renumber then writes 1..n in display
  // order into No.
  Renumber(view);
}

void TGFMain::Renumber(QTreeWidget* view) {
  for (int k = 0; k < view->topLevelItemCount(); ++k) view->topLevelItem(k)->setText(0, QString::number(k + 1));
}

// The header has already moved its arrow to the clicked column; a click on No puts it back.
void TGFMain::ColumnClick(QTreeWidget* view, int column) {
  // A click on No or outside the columns keeps the current sort. Otherwise a column in ascending
  // state turns descending, any other state turns ascending, and all other columns reset to none,
  // so returning to a column starts ascending again. At start sortColumn_ is 1 but its state is
  // none, so a first click on COM keeps it ascending.
  if (column <= 0 || column >= view->columnCount()) {
    view->header()->setSortIndicator(sortColumn_, sortAscending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    return;
  }
  const int state = sortState_[column] == 1 ? 0 : 1;
  for (int& other : sortState_) other = 2;
  sortState_[column] = state;
  sortColumn_ = column;
  sortAscending_ = state == 1;
  SortActiveView();
}

void TGFMain::m_stand_listviewColumnClick(int column) { ColumnClick(m_stand_listview, column); }
void TGFMain::m_expert_listviewColumnClick(int column) { ColumnClick(m_expert_listview, column); }

void TGFMain::UpdateStatusBar() {
  // The count comes from the model's rows, so ports added but not yet applied are included.
  status_->setText(QStringLiteral("%1 - %2").arg(MgrQText(508)).arg(model_.rows().size()));
}

void TGFMain::SetPending(bool pending) {
  noPendingChanges_ = !pending;
  UpdateActions();
}

QList<uint32_t> TGFMain::SelectedRows() const {
  QList<uint32_t> rows;
  QTreeWidget* view = activeView();
  // selectedRows gives positions among the top-level items, which this flat list maps back to
  // model rows through each item's stored row.
  for (const QModelIndex& index : view->selectionModel()->selectedRows(0))
    rows << RowOfItem(view->topLevelItem(index.row()));
  return rows;
}

void TGFMain::UpdateActions() {
  m_act_rev_targetUpdate();
  m_act_comsetUpdate();
  m_act_applyUpdate();
  m_act_discardUpdate();
  m_act_exportUpdate();
}

// Remove and Setting need a selection in the active view; Apply and Undo need pending changes.
void TGFMain::m_act_rev_targetUpdate() { m_act_rev_target->setEnabled(!activeView()->selectedItems().isEmpty()); }
void TGFMain::m_act_comsetUpdate() { m_act_comset->setEnabled(!activeView()->selectedItems().isEmpty()); }
void TGFMain::m_act_applyUpdate() { m_act_apply->setEnabled(!noPendingChanges_); }
void TGFMain::m_act_discardUpdate() { m_act_discard->setEnabled(!noPendingChanges_); }
// The model's rows rather than the standard list's items: the standard list is not refreshed while
// the expert one is shown, and would enable Export for a list emptied by an apply.
void TGFMain::m_act_exportUpdate() { m_act_export->setEnabled(!model_.rows().empty() && noPendingChanges_); }

bool TGFMain::RunApply() {
  // Rows marked removed are dropped before the duplicate check and the apply.
  model_.PurgeRemoved();
  std::string duplicate;
  // A duplicate COM number stops the apply before any worker starts, with the checker's own text
  // as the message.
  if (FindDuplicateCom(model_, &duplicate)) {
    ShowMessage(this, MsgKind::kError, QString::fromStdString(duplicate));
    return false;
  }
  TDsList& model = model_;
  // The worker captures the model by reference. The progress dialog starts it, and exec blocks
  // until the dialog closes; wait then holds until the worker ends, so its return value is read
  // only after it finished and before these stack objects go away. Success needs both an accepted
  // dialog and a return value of 1.
  TAddComThread worker([&model](ApplyEnv& env) { return RunApplyWorker(model, env); },
                       StartDirectory().toStdString());
  TLoadForm progress(&worker, this);
  const int shown = progress.exec();
  worker.wait();
  return shown == QDialog::Accepted && worker.returnValue() == 1;
}

// After any apply the model is what the registry holds, so nothing is pending.
void TGFMain::ReloadAfterApply(bool applied, bool win9xText) {
  // The message follows the outcome: 226 on failure, 225 when the reload leaves no ports,
  // otherwise 235 or 210 depending on win9xText.
  model_.Reload();
  SetPending(false);
  RefreshList();
  UpdateStatusBar();
  if (!applied)
    ShowText(this, MsgKind::kError, 226);
  else if (model_.rows().empty())
    ShowText(this, MsgKind::kInformation, 225);
  else
    ShowText(this, MsgKind::kInformation, win9xText ? 235 : 210);
}

// New ports stay pending when the user does not activate them now; the status bar counts them
// either way.
void TGFMain::m_act_add_wzExecute() {
  // After the add dialog is accepted, the refresh shows the new rows; the win9x message variant is
  // chosen only here, from the model's OS class.
  Tm_addds_form add(model_, this);
  if (add.exec() != QDialog::Accepted) return;
  RefreshList();
  UpdateStatusBar();
  if (ShowText(this, MsgKind::kInformation, 224, MsgButtons::kYesNo) != MsgAnswer::kYes) return;
  ReloadAfterApply(RunApply(), model_.osClass() == kOsWin9x);
}

void TGFMain::m_act_rev_targetExecute() {
  const QList<uint32_t> rows = SelectedRows();
  if (rows.isEmpty()) return;
  // All rows are marked before a single purge, so the positions from SelectedRows still name the
  // same rows while marking. The purged rows vanish from the list, where RefreshList can no longer
  // see them, so pending is set explicitly.
  for (uint32_t row : rows) model_.MarkRemoved(row);
  model_.PurgeRemoved();
  RefreshList();
  UpdateStatusBar();
  SetPending(true);
}

void TGFMain::m_act_comsetExecute() {
  const QList<uint32_t> rows = SelectedRows();
  if (rows.isEmpty()) return;
  TFComSet settings(model_, this);
  // The dialog loads from the first selected row and is told how many rows are selected; on
  // acceptance each row stores the settings with its index in the selection. The refresh then
  // marks changes pending when any record is no longer unchanged.
  settings.load_port_settings(rows.front(), static_cast<uint32_t>(rows.size()));
  if (settings.exec() != QDialog::Accepted) return;
  for (int k = 0; k < rows.size(); ++k) settings.store_port_settings(rows[k], static_cast<uint32_t>(k));
  RefreshList();
  model_.ClearAssigned();
  model_.MarkAssigned();
}

void TGFMain::m_act_applyExecute() {
  // Asks with Yes and Cancel; the success message here is never the win9x variant.
  if (ShowText(this, MsgKind::kInformation, 208, MsgButtons::kYesCancel) != MsgAnswer::kYes) return;
  ReloadAfterApply(RunApply(), false);
}

void TGFMain::m_act_discardExecute() {
  if (ShowText(this, MsgKind::kInformation, 205, MsgButtons::kYesCancel) != MsgAnswer::kYes) return;
  // Reloading replaces every edit with the stored state, so nothing is pending afterwards.
  model_.Reload();
  SetPending(false);
  RefreshList();
  UpdateStatusBar();
}

void TGFMain::m_act_exportExecute() {
  // Export is refused when the model's current records are empty.
  if (model_.current().empty()) return;
  TFAskFileForm ask(this);
  ask.saveMode = true;
  ask.iniFilter = true;
  if (ask.exec() != QDialog::Accepted) return;
  const QString path = ask.fileName();
  // Any file at the chosen path is deleted first, so the file afterwards holds only what
  // ExportMapping writes.
  QFile::remove(path);
  if (!ExportMapping(model_, path.toStdString())) {
    ShowMessage(this, MsgKind::kError, tr("Cannot write %1.").arg(path));
    return;
  }
  ShowText(this, MsgKind::kInformation, 200);
}

void TGFMain::m_act_importExecute() {
  TFAskFileForm ask(this);
  ask.saveMode = false;
  ask.iniFilter = true;
  if (ask.exec() != QDialog::Accepted) return;
  TCfgFile file;
  // A file that cannot be loaded and a report with a format error both show message 201 without
  // refreshing the list.
  if (!file.Load(ask.fileName().toStdString())) {
    ShowText(this, MsgKind::kError, 201);
    return;
  }
  ImportReport report;
  ImportMapping(model_, file, &report);
  if (report.formatError) {
    ShowText(this, MsgKind::kError, 201);
    return;
  }
  // Duplicate warnings come before the refresh, and the limit and refused-number messages after
  // it, with refused numbers listed one per line as "  COM" plus the number. Only a clean report
  // confirms with 204 and sets pending explicitly; otherwise pending depends on RefreshList
  // finding changed rows.
  for (const std::string& text : report.duplicates) ShowMessage(this, MsgKind::kWarning, QString::fromStdString(text));
  RefreshList();
  if (report.aboveLimit) ShowText(this, MsgKind::kError, 203);
  if (!report.refusedComNumbers.empty()) {
    QString text = MgrQText(230) + QStringLiteral("\n\n");
    for (uint32_t number : report.refusedComNumbers) text += QStringLiteral("  COM%1\n").arg(number);
    ShowMessage(this, MsgKind::kWarning, text);
  }
  if (report.Clean()) {
    ShowText(this, MsgKind::kInformation, 204);
    SetPending(true);
  }
  UpdateStatusBar();
}

// close() passes through closeEvent, so Exit also gets FormClose's offer to apply.
void TGFMain::m_act_exitExecute() { close(); }

void TGFMain::m_act_stand_modeExecute() {
  // Setting the check here keeps the group right when the slot is called without the action; the
  // shown list was stale, hence the refresh.
  m_act_stand_mode->setChecked(true);
  m_expert_listview->hide();
  m_stand_listview->show();
  RefreshList();
}

void TGFMain::m_act_expert_modeExecute() {
  m_act_expert_mode->setChecked(true);
  m_stand_listview->hide();
  m_expert_listview->show();
  RefreshList();
}

void TGFMain::m_act_reverse_configExecute() {
  TFormReverse form(model_, this);
  form.exec();
}

void TGFMain::m_act_online_helpExecute() { OpenHelpPage("content.htm"); }

void TGFMain::m_act_aboutExecute() {
  TAboutBox box(this);
  box.exec();
}

void TGFMain::closeEvent(QCloseEvent* event) {
  // An ignored event keeps the window open.
  if (FormClose())
    event->accept();
  else
    event->ignore();
}

// Pending edits are offered for applying; an apply that fails keeps the window open on what the
// system now holds, so that the failure is seen instead of lost with the window.
bool TGFMain::FormClose() {
  // Removed rows are purged first. A nonzero result from ApplyChanges, called with true and the
  // start directory, makes the window ask the user. Answering No, or an apply that succeeds,
  // closes the window after the model's records, rows and found devices are cleared; only a failed
  // apply keeps it open, reloaded.
  model_.PurgeRemoved();
  ApplyEnv env;
  env.startDir = StartDirectory().toStdString();
  if (model_.ApplyChanges(true, env) != 0 &&
      ShowText(this, MsgKind::kWarning, 217, MsgButtons::kYesNo) == MsgAnswer::kYes && !RunApply()) {
    model_.Reload();
    SetPending(false);
    RefreshList();
    UpdateStatusBar();
    ShowText(this, MsgKind::kError, 226);
    return false;
  }
  model_.ClearRecords(TDsList::kSnapshot);
  model_.ClearRecords(TDsList::kCurrent);
  model_.ClearRows();
  model_.ClearFound();
  return true;
}
