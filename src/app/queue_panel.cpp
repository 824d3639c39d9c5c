/*
 * Keeps a table of images to screen and runs them through the scan engine in the background.
 * add_paths() turns files and folders into rows on a thread of its own; walked() adds those rows
 * to the model and starts a run over the rows still waiting. The run's thread leaves its events in
 * a RunShared under a mutex, and take_events() applies them to the model, the history and the
 * status line. Another thread makes thumbnails as the table asks for them. The threads never touch
 * the model or the widgets: they post calls to the interface thread, which check a QPointer first.
 */
#include "app/queue_panel.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QBoxLayout>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>

#include "app/image_loader.h"
#include "app/interface_thread.h"
#include "app/quellix_app.h"
#include "app/verdict_look.h"
#include "cli/file_walk.h"
#include "cli/scan_run.h"
#include "common/format.h"
#include "common/palette.h"

namespace scan = quellix::scan;

// ---- thumbnails

namespace quellix {

// One thread that makes thumbnails for the rows being drawn, newest request first; requests
// for rows scrolled past long ago are dropped rather than queued without end.
class ThumbnailMaker {
public:
    using Ready = std::function<void(const std::string& path, const QImage& image)>;
    explicit ThumbnailMaker(Ready ready) : ready_(std::move(ready)), thread_([this] { run(); }) {}
    // quit_ is set under the mutex so that the thread cannot miss it between testing its condition
    // and going to sleep. The join waits for the decode in hand, if there is one; requests still
    // waiting are dropped.
    ~ThumbnailMaker() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // The newest request goes to the back, where run() takes from, and the oldest falls off the
    // front: the 257th path waiting pushes out the first. A path dropped here gets no answer,
    // which is why QueueModel::data() asks again after a while.
    void request(const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            wanted_.push_back(path);
            if (wanted_.size() > max_wanted) wanted_.pop_front();
        }
        wake_.notify_one();
    }

private:
    static constexpr std::size_t max_wanted = 256;  // about four screens of rows

    // The lock is held only to take a path, not while decoding, so request() on the interface
    // thread does not wait for an image. The lowered priority applies to this thread alone, as
    // Linux keeps a nice value for each thread.
    void run() {
        // Below the interface thread, which must win when the machine is busy.
        ::setpriority(PRIO_PROCESS, ::gettid(), 10);
        for (;;) {
            std::string path;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return quit_ || !wanted_.empty(); });
                if (quit_) return;
                path = std::move(wanted_.back());
                wanted_.pop_back();
            }
            const int side = QueueModel::thumbnail_size * 2;  // sharp on a 2x screen too
            const ImageLoadResult loaded = load_preview(QFile::decodeName(QByteArray::fromStdString(path)), QSize(side, side));
            // A file that cannot be loaded is answered too, with a null image. The model caches
            // that, so the row is not asked for over and over.
            ready_(path, loaded.ok() ? loaded.image : QImage());
        }
    }

    Ready ready_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> wanted_;
    bool quit_ = false;
    // Declared last on purpose: members are built in the order of declaration, and run() uses the
    // mutex, the condition and the deque as soon as the thread starts.
    std::thread thread_;
};

}  // namespace quellix

namespace {

QString state_words(QueueRow::State state) {
    switch (state) {
    case QueueRow::State::waiting: return QStringLiteral("waiting");
    case QueueRow::State::screening: return QStringLiteral("screening");
    case QueueRow::State::done: return QStringLiteral("done");
    case QueueRow::State::failed: return QStringLiteral("failed");
    }
    return {};
}

// A negative size means that it is not known and gives an empty cell. Otherwise the unit is 1024
// bytes, with one decimal: 1536 bytes read as 1.5 KB.
QString size_text(qint64 bytes) {
    if (bytes < 0) return {};
    return QString::fromStdString(quellix::fixed_decimals(double(bytes) / 1024.0, 1)) + QStringLiteral(" KB");
}

QString path_key(const std::string& path) { return QString::fromStdString(path); }

// Draws a row's thumbnail whole in its cell, at the cell's height; the other columns keep
// the small icons of the verdict chips.
class ThumbnailDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Paints in two passes: the base class draws the cell's background and selection with the icon
    // taken out, then the image goes on top. Left in, the icon would be drawn a second time at the
    // table's small icon size.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        plain.icon = QIcon();
        plain.features &= ~QStyleOptionViewItem::HasDecoration;
        QStyledItemDelegate::paint(painter, plain, QModelIndex());
        const QVariant value = index.data(Qt::DecorationRole);
        if (!value.canConvert<QImage>()) return;
        const QImage image = value.value<QImage>();
        if (image.isNull()) return;
        const QRect box = option.rect.adjusted(3, 3, -3, -3);
        // Keeps the proportions within the box, and enlarges a small image as well: 400 by 300 in
        // a box of 60 by 40 becomes 53 by 40. The margin of 3 pixels on each side is what the
        // extra 6 in the table's row height makes room for.
        const QSize fitted = image.size().scaled(box.size(), Qt::KeepAspectRatio);
        const QRect target(box.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(target, image);
        painter->restore();
    }
};

// Counts walk and run threads, not the thumbnail thread. Each is added before its thread starts
// and taken off after its last post, so at zero whatever they had to say is already queued for the
// interface thread.
std::atomic<int> g_work_in_flight{0};

}  // namespace

// The maker calls back on its own thread, so the callback only posts. Whether the model still
// exists is tested inside the posted call, on the interface thread, where the model is also
// destroyed.
QueueModel::QueueModel(QObject* parent) : QAbstractTableModel(parent), thumbnails_(thumbnail_budget) {
    clock_.start();
    QPointer<QueueModel> self(this);
    maker_ = std::make_unique<quellix::ThumbnailMaker>([self](const std::string& path, const QImage& image) {
        quellix::post_to_interface_thread([self, path, image] {
            if (self) self->thumbnail_ready(path, image);
        });
    });
}

// Defined here because ThumbnailMaker is complete only in this file, and the unique_ptr needs its
// full type to delete it. Deleting it joins the thumbnail thread.
QueueModel::~QueueModel() = default;

// Adds the rows whose path is not yet queued and returns how many there were. The path goes into
// index_ at once, so a duplicate within the same batch is caught too. Its row number counts the
// fresh rows before it: with 3 rows held, the second fresh one gets 4.
int QueueModel::add(std::vector<QueueRow> rows) {
    std::vector<QueueRow> fresh;
    for (QueueRow& r : rows)
        if (!index_.count(r.path)) {
            index_.emplace(r.path, int(rows_.size() + fresh.size()));
            fresh.push_back(std::move(r));
        }
    // With nothing fresh the range below would end before it starts, which beginInsertRows() does
    // not allow.
    if (fresh.empty()) return 0;
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + fresh.size()) - 1);
    for (QueueRow& r : fresh) {
        ++counts_[std::size_t(r.state)];
        rows_.push_back(std::move(r));
    }
    endInsertRows();
    return int(fresh.size());
}

// Row numbers handed out earlier mean nothing after this, so the panel refuses to clear during a
// run. A thumbnail still being made finds no row for its path and is dropped in thumbnail_ready().
void QueueModel::clear() {
    beginResetModel();
    rows_.clear();
    index_.clear();
    counts_ = {};
    thumbnails_.clear();
    requested_.clear();
    endResetModel();
}

std::optional<int> QueueModel::find(const std::string& path) const {
    const auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// counts_ must always match the rows, so the old state is taken off before it is overwritten. The
// whole row is announced as changed because the verdict, its chip and the text colour depend on
// the state as well.
void QueueModel::set_state(int index, QueueRow::State state) {
    QueueRow& r = rows_[std::size_t(index)];
    --counts_[std::size_t(r.state)];
    r.state = state;
    ++counts_[std::size_t(state)];
    emit dataChanged(this->index(index, 0), this->index(index, column_count - 1));
}

// Stores the record before set_state(), whose signal makes the table read the row again. A record
// without a size leaves the one found by the walk in place.
void QueueModel::finish(int index, scan::ScanRecord record) {
    rows_[std::size_t(index)].size = record.size ? qint64(*record.size) : rows_[std::size_t(index)].size;
    // Worked out before the record is moved from. A record with no answers counts as failed even
    // when it carries no error.
    const bool failed = record.failed() || !record.answers;
    rows_[std::size_t(index)].record = std::move(record);
    set_state(index, failed ? QueueRow::State::failed : QueueRow::State::done);
}

std::vector<int> QueueModel::waiting() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].state == QueueRow::State::waiting) out.push_back(int(i));
    return out;
}

int QueueModel::count(QueueRow::State state) const { return counts_[std::size_t(state)]; }

int QueueModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int QueueModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

QVariant QueueModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const QueueRow& r = rows_[std::size_t(index.row())];
    const auto column = Column(index.column());
    const scan::ScanRecord* rec = r.record ? &*r.record : nullptr;
    if (role == row_role) return index.row();
    if (role == sort_role) {
        switch (column) {
        case thumbnail:
        case name: return r.name.toCaseFolded();
        case size: return r.size;
        case verdict: return rec ? int(rec->verdict) : -1;
        case score: return rec && rec->raw_score.is_number() ? rec->raw_score.get<double>() : -1.0;
        case credentials: return rec ? QString::fromStdString(scan::credentials_state(*rec)) : QString();
        case state: return int(r.state);
        case column_count: break;
        }
        return {};
    }
    if (role == Qt::DecorationRole && column == thumbnail) {
        const QString key = path_key(r.path);
        // A null image in the cache means that the file gave no thumbnail: the cell stays empty
        // and nothing is requested while that entry is kept.
        if (const QImage* image = thumbnails_.object(key)) return image->isNull() ? QVariant() : QVariant(*image);
        // Asked for only once a row is drawn, so 10,000 rows cost nothing until seen; asked
        // again only if the maker dropped the request (scrolled past long ago).
        const qint64 now = clock_.elapsed();
        auto [asked, fresh] = requested_.try_emplace(r.path, now);
        // requested_ holds the time of the last request, so repaints do not repeat it. A path
        // asked for at 5000 ms is left alone at 6500 and asked for again at 7001. Only the time is
        // looked at, so a request still waiting after two seconds is repeated too.
        if (fresh || now - asked->second > 2000) {
            asked->second = now;
            maker_->request(r.path);
        }
        return {};
    }
    if (role == Qt::DecorationRole && column == verdict && rec && r.state == QueueRow::State::done)
        return quellix::verdict_chip(rec->verdict);
    if (role == Qt::DisplayRole) {
        switch (column) {
        case thumbnail: return {};
        case name: return r.name;
        case size: return size_text(r.size);
        case verdict: return rec && r.state == QueueRow::State::done ? quellix::verdict_words(rec->verdict) : QString();
        case score:
            return rec && rec->raw_score.is_number()
                       ? QString::fromStdString(quellix::fixed_decimals(rec->raw_score.get<double>(), 3))
                       : QString();
        case credentials: return rec ? QString::fromStdString(scan::credentials_state(*rec)) : QString();
        case state: return state_words(r.state);
        case column_count: break;
        }
    }
    if (role == Qt::ToolTipRole) {
        // An error takes the tooltip of every column in its row, ahead of the full path that the
        // name column shows otherwise.
        if (rec && !rec->error.empty()) return QString::fromStdString(rec->error);
        if (column == name) return QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(r.path)));
    }
    if (role == Qt::ForegroundRole && column == state && r.state == QueueRow::State::failed)
        return QColor(QString::fromLatin1(quellix::palette::red));
    if (role == Qt::TextAlignmentRole && (column == size || column == score))
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // Must stay in the order of the Column values, since the section number is the index into this
    // array.
    static const char* const titles[] = {"", "File", "Size", "Verdict", "Score", "Credentials", "State"};
    return section >= 0 && section < column_count ? QString::fromLatin1(titles[section]) : QVariant();
}

// The request is forgotten even when the row has gone, so the same path can be asked for at once
// if it is added again or its thumbnail leaves the cache.
void QueueModel::thumbnail_ready(const std::string& path, const QImage& image) {
    requested_.erase(path);
    const auto row = find(path);
    if (!row) return;
    ++thumbnails_made;
    // The cost is the image's size in bytes: 96 by 96 at four bytes a pixel costs 36,864. A null
    // image has no bytes and is counted as 1, so failed files take up room in the budget too.
    const int cost = std::max<int>(1, int(image.sizeInBytes()));
    thumbnails_.insert(path_key(path), new QImage(image), cost);
    emit dataChanged(index(*row, thumbnail), index(*row, thumbnail), {Qt::DecorationRole});
}

// ---- the run

// What the engine's threads hand to the panel: rows started and records finished, picked
// up in one go by the interface thread however many came meanwhile.
struct QueuePanel::RunShared {
    // Atomic because the engine reads it through a pointer without taking the mutex. The members
    // below the mutex are guarded by it.
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::vector<int> started;
    std::vector<std::pair<int, scan::ScanRecord>> finished;
    bool over = false;
    // True from the moment a take_events() call is posted until that call empties the lists, so at
    // most one is queued for a run.
    bool woken = false;
};

QueuePanel::QueuePanel(QuellixApp* window) : QDialog(window), window_(window) {
    setObjectName(QStringLiteral("queue_panel"));
    setWindowTitle(QStringLiteral("Queue"));
    resize(860, 600);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 12);
    column->setSpacing(10);
    auto* title = new QLabel(QString::fromUtf8("📋 Images to screen"));
    QFont title_font = title->font();
    title_font.setPixelSize(18);
    title_font.setBold(true);
    title->setFont(title_font);
    column->addWidget(title);

    model = new QueueModel(this);
    sorted = new QSortFilterProxyModel(this);
    // From here on a row of the table need not be the same row of the model. An index from the
    // view has to go through mapToSource() before it is used with the model.
    sorted->setSourceModel(model);
    sorted->setSortRole(QueueModel::sort_role);
    table = new QTableView;
    table->setObjectName(QStringLiteral("queue_table"));
    table->setAccessibleName(QStringLiteral("Queued images"));
    table->setModel(sorted);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSortingEnabled(true);
    table->sortByColumn(-1, Qt::AscendingOrder);  // the order added, until a column is chosen
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    table->verticalHeader()->hide();
    // Fixed row heights: the view never asks every row for its size.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(QueueModel::thumbnail_size + 6);
    table->setIconSize(QSize(14, 14));
    table->setItemDelegateForColumn(QueueModel::thumbnail, new ThumbnailDelegate(table));
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(QueueModel::name, QHeaderView::Stretch);
    header->resizeSection(QueueModel::thumbnail, QueueModel::thumbnail_size + 14);
    header->resizeSection(QueueModel::size, 80);
    header->resizeSection(QueueModel::verdict, 190);
    header->resizeSection(QueueModel::score, 60);
    header->resizeSection(QueueModel::credentials, 100);
    header->resizeSection(QueueModel::state, 85);
    column->addWidget(table, 1);

    progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("queue_progress"));
    progress->setTextVisible(false);
    progress->setFixedHeight(8);
    column->addWidget(progress);
    status_label = new QLabel;
    status_label->setObjectName(QStringLiteral("queue_status"));
    status_label->setStyleSheet(QStringLiteral("QLabel#queue_status { color: #bebebe; }"));
    column->addWidget(status_label);

    auto* buttons = new QHBoxLayout;
    auto make_button = [&](const QString& text, const QString& name, const QString& tip) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        button->setToolTip(tip);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter pressed in
        // the table would then trigger one of them.
        button->setAutoDefault(false);
        buttons->addWidget(button);
        return button;
    };
    add_btn = make_button(QStringLiteral("Add Images…"), QStringLiteral("queue_add"),
                          QStringLiteral("Add image files to the queue (Ctrl+Shift+O); folders can be dropped here"));
    clear_btn = make_button(QStringLiteral("Clear"), QStringLiteral("queue_clear"),
                            QStringLiteral("Empty the queue once nothing is being screened"));
    buttons->addStretch(1);
    export_btn = make_button(QStringLiteral("Export…"), QStringLiteral("queue_export"),
                             QStringLiteral("Write the finished rows' records as CSV or JSON Lines, as quellix-scan does"));
    cancel_btn = make_button(QStringLiteral("Cancel"), QStringLiteral("queue_cancel"),
                             QStringLiteral("Stop screening; files not finished stay waiting"));
    column->addLayout(buttons);

    connect(add_btn, &QPushButton::clicked, this, [this] {
        if (window_) window_->add_images();
    });
    connect(clear_btn, &QPushButton::clicked, this, [this] {
        // A run refers to rows by number, and a walk would add its files to the queue just
        // emptied. update_status() disables the button under the same conditions.
        if (running() || walks_ > 0) return;
        model->clear();
        left_out_.clear();
        update_status();
    });
    connect(cancel_btn, &QPushButton::clicked, this, &QueuePanel::cancel);
    connect(export_btn, &QPushButton::clicked, this, &QueuePanel::export_records);
    // The current row also changes with the arrow keys, so moving through the table shows each
    // report. The connection has to come after setModel(), which gives the view a new selection
    // model.
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) { show_row_report(current); });
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), this);
    connect(shortcut, &QShortcut::activated, add_btn, &QPushButton::click);
    setAcceptDrops(true);
    status_timer_ = new QTimer(this);
    status_timer_->setSingleShot(true);
    status_timer_->setInterval(status_interval_ms);
    connect(status_timer_, &QTimer::timeout, this, &QueuePanel::update_status);
    update_status();
}

// Does not wait for the walk and run threads, which are detached. What they post later finds the
// QPointer null and does nothing.
QueuePanel::~QueuePanel() {
    // The engine's threads keep only the shared state; cut their calls so they end soon.
    if (run_) run_->cancel.store(true);
}

int QueuePanel::work_in_flight() { return g_work_in_flight.load(); }

void QueuePanel::add_paths(const QStringList& paths) {
    std::vector<std::string> names;
    for (const QString& p : paths) names.push_back(QFile::encodeName(p).toStdString());
    if (names.empty()) return;
    // A counter and not a flag, as several drops can be walked at the same time. walked() takes
    // one off for each, including a walk that ended in an exception.
    ++walks_;
    update_status();
    quellix::prepare_interface_posts();
    g_work_in_flight.fetch_add(1);
    // Folders are walked off the interface thread; a deep tree must not hold the window.
    QPointer<QueuePanel> self(this);
    std::thread([self, names = std::move(names)] {
        std::vector<QueueRow> rows;
        QStringList left_out;
        try {
            scan::FileWalk walk(names, true, [&](const std::string& note) { left_out << QString::fromStdString(note); });
            while (std::optional<scan::WalkItem> item = walk.next()) {
                QueueRow row;
                row.path = item->path;
                row.name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(item->path))).fileName();
                struct stat st {};
                if (item->error.empty() && ::stat(item->path.c_str(), &st) == 0) row.size = st.st_size;
                if (!item->error.empty()) {
                    // A path the walk could not use becomes a row that has already failed, with a
                    // record holding the reason. It shows up in the tooltip and the export, and
                    // waiting() does not hand it to a run.
                    row.state = QueueRow::State::failed;
                    row.record = scan::failed_record(item->path, item->error);
                }
                rows.push_back(std::move(row));
            }
        } catch (const std::exception& e) {
            // An exception leaving a thread ends the program, so it is caught here. The rows found
            // before it are still posted, and its message joins the names left out.
            left_out << QString::fromLocal8Bit(e.what());
        }
        quellix::post_to_interface_thread([self, rows = std::move(rows), left_out]() mutable {
            if (self) self->walked(std::move(rows), left_out);
        });
        g_work_in_flight.fetch_sub(1);
    }).detach();
}

// During a run the new rows just stay waiting, and run_ended() starts another run for them. With
// no run going, this one also takes up rows left waiting by an earlier cancel.
void QueuePanel::walked(std::vector<QueueRow> rows, QStringList left_out) {
    --walks_;
    left_out_ << left_out;
    model->add(std::move(rows));
    if (!running()) start_next_run();
    update_status();
}

// Starts one run over all rows waiting now. The thread gets copies of the paths and a map from
// path to row, so it never reads the model. The map holds because add() keeps paths unique and the
// queue cannot be cleared during a run.
void QueuePanel::start_next_run() {
    if (running() || !window_) return;
    const std::vector<int> waiting = model->waiting();
    if (waiting.empty()) return;

    std::vector<std::string> files;
    std::unordered_map<std::string, int> rows;
    for (int i : waiting) {
        files.push_back(model->row(i).path);
        rows.emplace(model->row(i).path, i);
    }
    // A new object for each run: a call posted by an earlier run no longer matches run_ and is
    // ignored.
    run_ = std::make_shared<RunShared>();
    run_done_ = 0;
    run_clock_.start();
    const std::shared_ptr<RunShared> shared = run_;
    QPointer<QueuePanel> self(this);
    // Hands what the threads collected to the interface thread, one wake-up at a time.
    auto wake = [shared, self]() {
        // Call only with the mutex held, since woken is a plain bool. If 500 records come in
        // before the interface thread is free, the first one posts a call and the other 499 only
        // add to the list.
        if (shared->woken) return;
        shared->woken = true;
        quellix::post_to_interface_thread([self, shared] {
            if (self && self->run_ == shared) self->take_events();
        });
    };
    g_work_in_flight.fetch_add(1);
    std::thread([shared, wake, api = window_->api, files = std::move(files), rows = std::move(rows), jobs = jobs] {
        try {
            scan::FileWalk walk(files, false);
            scan::RecordOutput none(-1, scan::Format::jsonl);
            scan::ScanSettings settings;
            settings.jobs = jobs;
            // Points into the shared state, which this thread's lambda keeps alive, so the flag
            // outlives the scan even when the panel is closed.
            settings.cancel = &shared->cancel;
            scan::ScanHooks hooks;
            // Used to learn that a file's turn has come; it returns false each time, so no file is
            // skipped.
            hooks.skip = [&](const scan::WalkItem& item) {
                if (const auto it = rows.find(item.path); it != rows.end()) {
                    std::lock_guard lock(shared->mutex);
                    shared->started.push_back(it->second);
                    wake();
                }
                return false;
            };
            hooks.on_record = [&](const scan::ScanRecord& record) {
                if (const auto it = rows.find(record.path); it != rows.end()) {
                    std::lock_guard lock(shared->mutex);
                    shared->finished.emplace_back(it->second, record);
                    wake();
                }
            };
            scan::run_scan(walk, api, none, settings, hooks);
        } catch (...) {
        }
        {
            std::lock_guard lock(shared->mutex);
            // Reached whether the scan returned or threw. Without it the panel would wait forever,
            // because a run is closed only when take_events() sees this flag.
            shared->over = true;
            wake();
        }
        g_work_in_flight.fetch_sub(1);
    }).detach();
    update_status();
}

void QueuePanel::take_events() {
    std::vector<int> started;
    std::vector<std::pair<int, scan::ScanRecord>> finished;
    bool over = false;
    {
        // Swapping keeps the lock short while the engine may be waiting for it. woken is cleared
        // under the same lock: a record added just after the swap would otherwise see it still
        // set, post nothing and lie there unnoticed.
        std::lock_guard lock(run_->mutex);
        started.swap(run_->started);
        finished.swap(run_->finished);
        over = run_->over;
        run_->woken = false;
    }
    const bool cancelled = run_->cancel.load();
    // Starts are applied before finishes, so a file that did both since the last call ends as done
    // or failed. After a cancel, rows are no longer marked as screening.
    for (int i : started)
        if (!cancelled && model->row(i).state == QueueRow::State::waiting) model->set_state(i, QueueRow::State::screening);
    if (window_ && !finished.empty()) {
        std::vector<const scan::ScanRecord*> records;
        records.reserve(finished.size());
        // These pointers refer to the records in the local list, so the history has to be told
        // before the loop below moves them into the model.
        for (const auto& [i, record] : finished) records.push_back(&record);
        window_->_record_queued(records);
    }
    for (auto& [i, record] : finished) {
        model->finish(i, std::move(record));
        ++run_done_;
    }
    if (over) {
        // The status is brought up to date right after this instead of by the timer, so the final
        // numbers show at once.
        run_ended();
        update_status();
    } else if (!status_timer_->isActive()) {
        // The rows change at once; the line and the bar under them need not follow every
        // file, and each change of the line lays the panel out again.
        status_timer_->start();
    }
}

void QueuePanel::run_ended() {
    // Rows a cancel cut short get no record: they wait for the next run.
    for (int i = 0; i < model->rowCount(); ++i)
        if (model->row(i).state == QueueRow::State::screening) model->set_state(i, QueueRow::State::waiting);
    // Read before run_ is let go. run_ must be empty before start_next_run(), which does nothing
    // while a run is on. After a cancel no new run begins here; the next walk to finish starts
    // one.
    const bool cancelled = run_->cancel.load();
    run_.reset();
    if (!cancelled) start_next_run();
}

// Only asks the run to stop. run_ stays until the engine's thread reports that it is over, and
// records that still come in meanwhile are kept.
void QueuePanel::cancel() {
    if (!run_) return;
    run_->cancel.store(true);
    update_status();
}

void QueuePanel::update_status() {
    const int total = model->rowCount();
    const int done = model->count(QueueRow::State::done), failed = model->count(QueueRow::State::failed);
    // The maximum is at least 1 because a QProgressBar with the range 0 to 0 shows a busy
    // animation, which an empty queue should not.
    progress->setRange(0, std::max(1, total));
    progress->setValue(done + failed);
    QString text;
    const QLocale locale;
    if (walks_ > 0) text = QStringLiteral("Looking for images… ");
    // Failed files count as screened: 6 done and 1 failed out of 10 read "7 of 10 screened, 1
    // failed".
    text += QStringLiteral("%1 of %2 screened").arg(locale.toString(done + failed), locale.toString(total));
    if (failed > 0) text += QStringLiteral(", %1 failed").arg(locale.toString(failed));
    if (running()) {
        // The rate covers the current run alone: 30 records after 12 seconds give 2.5 files/s.
        // Paths that failed in the walk are not part of it.
        const double seconds = run_clock_.elapsed() / 1000.0;
        if (run_done_ > 0 && seconds > 0)
            text += QStringLiteral(" · %1 files/s").arg(QString::fromStdString(quellix::fixed_decimals(run_done_ / seconds, 1)));
        if (run_->cancel.load()) text += QStringLiteral(" · cancelling");
    } else if (model->count(QueueRow::State::waiting) > 0 && total > 0) {
        text += QStringLiteral(" · stopped; %1 waiting").arg(locale.toString(model->count(QueueRow::State::waiting)));
    }
    if (!left_out_.isEmpty())
        text += QStringLiteral(" · %1 left out (not named like images)").arg(locale.toString(qsizetype(left_out_.size())));
    status_label->setText(text);
    // At most 20 names, so that a large folder does not make a tooltip taller than the screen.
    status_label->setToolTip(left_out_.mid(0, 20).join(QLatin1Char('\n')));
    cancel_btn->setEnabled(running() && !run_->cancel.load());
    clear_btn->setEnabled(!running() && walks_ == 0 && total > 0);
    export_btn->setEnabled(done + failed > 0);
}

void QueuePanel::show_row_report(const QModelIndex& index) {
    if (!index.isValid() || !window_) return;
    const int row = sorted->mapToSource(index).row();
    const QueueRow& r = model->row(row);
    // A row that is waiting or has failed has no answers to show, and selecting it leaves the
    // report in the window as it is.
    if (!r.record || !r.record->answers) return;
    window_->_show_kept_report(QFile::decodeName(QByteArray::fromStdString(r.path)), *r.record->answers,
                               QStringLiteral("📋 From the queue — the answers held, not sent again"));
}

// Writes the rows that have a record, in the order the table shows, and returns an empty string on
// success or else the error text. QSaveFile replaces the target only on commit(), so a failed
// write leaves a file already there untouched.
QString QueuePanel::export_to(const QString& path, bool csv) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    std::string text = csv ? scan::csv_header() : std::string();
    for (int i = 0; i < sorted->rowCount(); ++i) {
        const QueueRow& r = model->row(sorted->mapToSource(sorted->index(i, 0)).row());
        if (r.record) text += csv ? scan::csv_line(*r.record) : scan::jsonl_line(*r.record);
    }
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) return file.errorString();
    return {};
}

void QueuePanel::export_records() {
    QString filter;
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export Records"),
                                                QDir::home().filePath(QStringLiteral("quellix-queue.csv")),
                                                QStringLiteral("CSV (*.csv);;JSON Lines (*.jsonl)"), &filter);
    if (path.isEmpty()) return;
    // JSON Lines wins if either the filter or the file name asks for it: "run.jsonl" under the CSV
    // filter is written as JSON Lines, and so is "run.csv" under the JSON Lines filter.
    const bool csv = !filter.contains(QLatin1String("jsonl")) && !path.endsWith(QLatin1String(".jsonl"));
    const QString error = export_to(path, csv);
    if (!error.isEmpty())
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("The records could not be written:\n") + error);
}

namespace {

// The local files and folders a drag carries; the queue takes any number of them.
QStringList local_paths(const QMimeData* mime) {
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        const QFileInfo info(url.toLocalFile());
        // Web addresses are left out, and so are paths that no longer exist or are neither a file
        // nor a folder.
        if (url.isLocalFile() && (info.isFile() || info.isDir())) paths << url.toLocalFile();
    }
    return paths;
}

}  // namespace

void QueuePanel::dragEnterEvent(QDragEnterEvent* event) {
    // Only read, so only ever a copy.
    if (!(event->possibleActions() & Qt::CopyAction) || local_paths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    // The action proposed may be a move, after which the source of a drag may delete its files.
    // Setting copy explicitly tells it to keep them.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

// Makes the same test as dragEnterEvent() on the data actually dropped. add_paths() returns
// without waiting for the walk, so the program the files come from is not held up.
void QueuePanel::dropEvent(QDropEvent* event) {
    const QStringList paths = local_paths(event->mimeData());
    if (!(event->possibleActions() & Qt::CopyAction) || paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    add_paths(paths);
}
