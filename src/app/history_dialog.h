#pragma once

// The History dialog: every check recorded on this computer, newest first, searchable by
// file name, verdict, date and service. An entry opens its report in the window, drawn
// again from the stored answers; entries can be deleted one by one or all at once.
//
// Object names: history_search, history_verdict, history_service, history_from_on,
// history_from, history_until_on, history_until, history_table, history_open,
// history_delete, history_delete_all, history_record, history_status.

#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QDialog>
#include <QPointer>

#include "history/history_store.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
class QuellixApp;

class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { checked, file, verdict, size, service, report, column_count };
    static constexpr int id_role = Qt::UserRole;
    static constexpr int sort_role = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;
    void set_entries(std::vector<quellix::history::Entry> entries);
    const quellix::history::Entry* entry_at(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<quellix::history::Entry> entries_;
};

class HistoryDialog : public QDialog {
    Q_OBJECT
public:
    explicit HistoryDialog(QuellixApp* window);

    // Searches again with the filters as they are; the table fills when the answer comes.
    void refresh();
    // Searches again shortly, once however many checks were recorded meanwhile.
    void refresh_soon();
    quellix::history::Query query() const;
    // The searches asked for and answered; lets tests wait for the table.
    quint64 searches_asked = 0;
    quint64 searches_answered = 0;

    QLineEdit* search_edit = nullptr;
    QComboBox* verdict_combo = nullptr;
    QComboBox* service_combo = nullptr;
    QCheckBox* from_check = nullptr;
    QDateEdit* from_edit = nullptr;
    QCheckBox* until_check = nullptr;
    QDateEdit* until_edit = nullptr;
    QTableView* table = nullptr;
    HistoryModel* model = nullptr;
    QSortFilterProxyModel* sorted = nullptr;
    QPushButton* open_btn = nullptr;
    QPushButton* delete_btn = nullptr;
    QPushButton* delete_all_btn = nullptr;
    QCheckBox* record_check = nullptr;
    QLabel* status_label = nullptr;

    void open_selected();
    void delete_selected();
    void delete_all();
    // Asks before everything goes; tests replace it.
    std::function<bool(QWidget*)> confirm_delete_all;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<qint64> selected_ids() const;
    void update_buttons();

    QPointer<QuellixApp> window_;
    QTimer* search_timer_ = nullptr;
    QTimer* recorded_timer_ = nullptr;
};
