#pragma once

// The Queue: many images screened at once, on quellix-scan's engine (jobs, retries, time-outs)
// with the window's service. A table shows each file as it waits, is screened and finishes;
// choosing a row shows that image's report in the window from the answers already held,
// and the records can be exported as quellix-scan writes them (CSV or JSON Lines).
//
// The table is a model and a view: rows are plain values, thumbnails are made on a thread
// of their own only for the rows that are drawn, and kept within a fixed budget.
//
// Object names: queue_panel, queue_table, queue_progress, queue_status, queue_add,
// queue_cancel, queue_export, queue_clear.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <array>

#include <QAbstractTableModel>
#include <QCache>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QStringList>

#include "cli/scan_record.h"
#include "service/quellix_api.h"

class QDragEnterEvent;
class QDropEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTimer;
class QuellixApp;

namespace quellix {
class ThumbnailMaker;
}

struct QueueRow {
    enum class State { waiting, screening, done, failed };
    std::string path;      // as the file system names it
    QString name;
    qint64 size = -1;
    State state = State::waiting;
    std::optional<quellix::scan::ScanRecord> record;  // once finished
};

class QueueModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { thumbnail, name, size, verdict, score, credentials, state, column_count };
    static constexpr int sort_role = Qt::UserRole + 1;
    static constexpr int row_role = Qt::UserRole + 2;  // the row's index in the model
    static constexpr int thumbnail_size = 40;
    // What the thumbnails may hold at once, in bytes; the oldest drawn go first.
    static constexpr int thumbnail_budget = 8 * 1024 * 1024;

    explicit QueueModel(QObject* parent = nullptr);
    ~QueueModel() override;

    // Adds files not already in the queue; returns how many were new.
    int add(std::vector<QueueRow> rows);
    void clear();
    const QueueRow& row(int index) const { return rows_[std::size_t(index)]; }
    std::optional<int> find(const std::string& path) const;
    void set_state(int index, QueueRow::State state);
    void finish(int index, quellix::scan::ScanRecord record);
    std::vector<int> waiting() const;
    int count(QueueRow::State state) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Thumbnails made so far (for tests and the benchmark), and what the cache holds.
    quint64 thumbnails_made = 0;
    int thumbnail_cache_cost() const { return thumbnails_.totalCost(); }

private:
    void thumbnail_ready(const std::string& path, const QImage& image);

    std::vector<QueueRow> rows_;
    std::unordered_map<std::string, int> index_;
    std::array<int, 4> counts_{};
    mutable QCache<QString, QImage> thumbnails_;
    mutable std::unordered_map<std::string, qint64> requested_;  // when each was asked for
    QElapsedTimer clock_;
    std::unique_ptr<quellix::ThumbnailMaker> maker_;
};

class QueuePanel : public QDialog {
    Q_OBJECT
public:
    explicit QueuePanel(QuellixApp* window);
    ~QueuePanel() override;

    // Files and folders to screen: folders are walked (subfolders too, never through a
    // symbolic link to a folder), files are taken when named like images. Screening starts
    // at once and goes on with whatever is added meanwhile.
    void add_paths(const QStringList& paths);
    void cancel();
    // Writes the finished rows' records, in the table's order; the reason on failure.
    QString export_to(const QString& path, bool csv) const;
    void export_records();
    void show_row_report(const QModelIndex& index);

    bool running() const { return run_ != nullptr; }
    // Walks and runs not yet finished, in every panel; lets tests wait for them.
    static int work_in_flight();
    int jobs = 4;

    QueueModel* model = nullptr;
    QSortFilterProxyModel* sorted = nullptr;
    QTableView* table = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* add_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* export_btn = nullptr;
    QPushButton* clear_btn = nullptr;

    struct RunShared;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

public:
    // The progress bar, the line under it and the buttons, from the rows as they are. While
    // files finish, at most once per status_interval_ms.
    void update_status();
    static constexpr int status_interval_ms = 100;

private:
    void walked(std::vector<QueueRow> rows, QStringList left_out);
    void start_next_run();
    void take_events();
    void run_ended();

    QPointer<QuellixApp> window_;
    std::shared_ptr<RunShared> run_;
    QElapsedTimer run_clock_;
    QTimer* status_timer_ = nullptr;
    int run_done_ = 0;
    int walks_ = 0;
    QStringList left_out_;
};
