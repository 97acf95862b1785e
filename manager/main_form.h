// The manager's main window: the mapped COM ports in a standard or an expert list, the marks of
// pending edits, and the actions that add, remove, edit, apply, undo, export and import ports.
// Everything it shows comes from the port list model; it keeps only the view's own state.
#pragma once

#include <QMainWindow>
#include <cstdint>

#include "manager/core/dslist.h"

class QAction;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

class TGFMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TGFMain(TDsList& model, QWidget* parent = nullptr);

  // Fills the active view from the model's rows; a row that is not unchanged makes changes pending.
  void RefreshList();
  void UpdateStatusBar();
  void SetPending(bool pending);
  bool pending() const { return !noPendingChanges_; }
  // The apply behind the progress dialog: the duplicate COM check, then the worker. True when the
  // dialog was not cancelled and the worker succeeded. The caller reloads the model.
  bool RunApply();

  QTreeWidget* activeView() const;
  // The row position (in TDsList::rows()) that a list item shows.
  static uint32_t RowOfItem(const QTreeWidgetItem* item);

  // Actions (named as the window's form binds them).
  QAction* m_act_add_wz;
  QAction* m_act_rev_target;
  QAction* m_act_comset;
  QAction* m_act_apply;
  QAction* m_act_discard;
  QAction* m_act_export;
  QAction* m_act_import;
  QAction* m_act_exit;
  QAction* m_act_stand_mode;
  QAction* m_act_expert_mode;
  QAction* m_act_reverse_config;
  QAction* m_act_online_help;
  QAction* m_act_about;

  QTreeWidget* m_stand_listview;
  QTreeWidget* m_expert_listview;

 public slots:
  void m_act_add_wzExecute();
  void m_act_rev_targetExecute();
  void m_act_comsetExecute();
  void m_act_applyExecute();
  void m_act_discardExecute();
  void m_act_exportExecute();
  void m_act_importExecute();
  void m_act_exitExecute();
  void m_act_stand_modeExecute();
  void m_act_expert_modeExecute();
  void m_act_reverse_configExecute();
  void m_act_online_helpExecute();
  void m_act_aboutExecute();

  void m_stand_listviewColumnClick(int column);
  void m_expert_listviewColumnClick(int column);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormShow();
  bool FormClose();
  void UpdateActions();
  void m_act_rev_targetUpdate();
  void m_act_comsetUpdate();
  void m_act_applyUpdate();
  void m_act_discardUpdate();
  void m_act_exportUpdate();

  void ColumnClick(QTreeWidget* view, int column);
  void SortActiveView();
  void Renumber(QTreeWidget* view);
  void ReloadAfterApply(bool applied, bool win9xText);
  // The selected rows of the active view in selection order.
  QList<uint32_t> SelectedRows() const;

  TDsList& model_;
  bool shown_ = false;
  int sortColumn_ = 1;
  bool sortAscending_ = true;
  bool noPendingChanges_ = true;
  // Per column: 2 none, 1 ascending, 0 descending.
  int sortState_[6] = {2, 2, 2, 2, 2, 2};
  QLabel* status_;
};
