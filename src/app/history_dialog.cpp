/*
 * Lists the recorded checks in a sortable table and lets the user filter, open and delete them. A
 * search starts in refresh(), which turns the filter widgets into a Query, hands it to the store
 * in a job, and puts the answer into the model, the service choices and the status line. The table
 * sees the model through a sorting proxy, so rows on screen and rows in the model differ and
 * actions work by entry id. The counter searches_asked ties an answer to its request, so a late
 * answer cannot overwrite a newer one. The constructor builds and connects everything but does not
 * search; the table stays empty until refresh() is called.
 */
#include "app/history_dialog.h"

#include <algorithm>

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>

#include "app/quellix_app.h"
#include "app/verdict_look.h"
#include "app/window_history.h"
#include "common/format.h"
#include "report/report_rules.h"

namespace {

using quellix::history::Entry;
using quellix::history::Query;
using quellix::history::Store;
namespace rules = quellix::report;

// A KB is 1024 bytes here, so 1536 bytes is divided to 1.5 and shown as "1.5 KB".
QString size_text(qint64 bytes) {
    return QString::fromStdString(quellix::fixed_decimals(double(bytes) / 1024.0, 1)) + QStringLiteral(" KB");
}

}  // namespace

// The reset makes views drop their selection and indexes. Pointers handed out earlier by
// entry_at() are invalid afterwards.
void HistoryModel::set_entries(std::vector<Entry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

// Takes a row of this model, not of the sorted table. Gives null when the row is out of range; the
// pointer points into entries_ and holds until the next set_entries().
const Entry* HistoryModel::entry_at(int row) const {
    return row >= 0 && row < int(entries_.size()) ? &entries_[std::size_t(row)] : nullptr;
}

// A valid parent means a cell, and cells of a flat table have no children, hence 0.
int HistoryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }

int HistoryModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : column_count; }

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    const Entry* e = entry_at(index.row());
    if (!e) return {};
    // Answered before the column is looked at, so an index in any column of a row yields the
    // entry's id; selected_ids() relies on this.
    if (role == id_role) return e->id;
    const auto column = Column(index.column());
    // Sorting uses raw values where the shown text would order wrongly: as text, "10.0 KB" comes
    // before "9.0 KB". A verdict sorts by its place in the enum, and a name that is not recognised
    // sorts as unavailable. The other columns sort by their display text without regard to case;
    // that nested call asks for DisplayRole, so it cannot come back here.
    if (role == sort_role) {
        switch (column) {
        case checked: return e->id;  // recording order
        case size: return e->size;
        case verdict: return int(rules::verdict_kind_from_name(e->verdict.toStdString()).value_or(rules::VerdictKind::unavailable));
        default: return data(index, Qt::DisplayRole).toString().toCaseFolded();
        }
    }
    if (role == Qt::DisplayRole) {
        switch (column) {
        case checked: return quellix::history_moment_text(e->checked_at);
        case file: return e->file_name();
        case verdict: return quellix::verdict_words(e->verdict);
        case size: return size_text(e->size);
        case service: return e->service;
        case report: return e->report_pdf.isEmpty() ? QString() : QFileInfo(e->report_pdf).fileName();
        case column_count: break;
        }
    }
    if (role == Qt::DecorationRole && column == verdict) return quellix::verdict_chip(e->verdict);
    // The report cell shows just the file name, so its full path is given here, as is the checked
    // file's path with its hash.
    if (role == Qt::ToolTipRole) {
        switch (column) {
        case file: return QDir::toNativeSeparators(e->path) + QStringLiteral("\nSHA-256 ") + e->sha256;
        case report: return e->report_pdf.isEmpty() ? QString() : QDir::toNativeSeparators(e->report_pdf);
        default: return {};
        }
    }
    if (role == Qt::TextAlignmentRole && column == size) return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (Column(section)) {
    case checked: return QStringLiteral("Checked");
    case file: return QStringLiteral("File");
    case verdict: return QStringLiteral("Verdict");
    case size: return QStringLiteral("Size");
    case service: return QStringLiteral("Service");
    case report: return QStringLiteral("Saved report");
    case column_count: break;
    }
    return {};
}

HistoryDialog::HistoryDialog(QuellixApp* window) : QDialog(window), window_(window) {
    setObjectName(QStringLiteral("history_dialog"));
    setWindowTitle(QStringLiteral("History"));
    resize(1000, 580);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 12);
    column->setSpacing(10);

    auto* title = new QLabel(QString::fromUtf8("🕘 Checks made on this computer"));
    QFont title_font = title->font();
    title_font.setPixelSize(18);
    title_font.setBold(true);
    title->setFont(title_font);
    column->addWidget(title);

    // Filters: name, verdict, service, from, until.
    auto* filters = new QHBoxLayout;
    filters->setSpacing(8);
    search_edit = new QLineEdit;
    search_edit->setObjectName(QStringLiteral("history_search"));
    search_edit->setPlaceholderText(QStringLiteral("Search file names"));
    search_edit->setClearButtonEnabled(true);
    search_edit->setAccessibleName(QStringLiteral("Search file names"));
    filters->addWidget(search_edit, 3);

    verdict_combo = new QComboBox;
    verdict_combo->setObjectName(QStringLiteral("history_verdict"));
    verdict_combo->setAccessibleName(QStringLiteral("Verdict"));
    verdict_combo->addItem(QStringLiteral("Any verdict"), QString());
    // The item's text is for the user, while its data holds the verdict's internal name, which
    // query() sends to the store. Changing the wording therefore does not affect the search.
    for (auto kind : {rules::VerdictKind::authentic, rules::VerdictKind::likely_authentic, rules::VerdictKind::suspicious,
                      rules::VerdictKind::deepfake, rules::VerdictKind::inconclusive, rules::VerdictKind::unavailable})
        verdict_combo->addItem(quellix::verdict_chip(kind), quellix::verdict_words(kind),
                               QString::fromLatin1(rules::verdict_kind_name(kind)));
    filters->addWidget(verdict_combo, 2);

    service_combo = new QComboBox;
    service_combo->setObjectName(QStringLiteral("history_service"));
    service_combo->setAccessibleName(QStringLiteral("Service"));
    service_combo->addItem(QStringLiteral("Any service"), QString());
    filters->addWidget(service_combo, 2);

    // Makes a tick box and its date field, and stores them in the members passed by reference. The
    // field starts disabled to match the unticked box, and from then on follows it.
    auto date_filter = [&](const QString& caption, const QString& name, QCheckBox*& check, QDateEdit*& edit, QDate date) {
        check = new QCheckBox(caption);
        check->setObjectName(name + QStringLiteral("_on"));
        edit = new QDateEdit(date);
        edit->setObjectName(name);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("d MMM yyyy"));
        edit->setEnabled(false);
        edit->setAccessibleName(caption);
        connect(check, &QCheckBox::toggled, edit, &QWidget::setEnabled);
        filters->addWidget(check);
        filters->addWidget(edit, 1);
    };
    const QDate today = QDate::currentDate();
    // These starting dates have no effect until their box is ticked, because query() skips an
    // unticked date.
    date_filter(QStringLiteral("From"), QStringLiteral("history_from"), from_check, from_edit, today.addMonths(-1));
    date_filter(QStringLiteral("Until"), QStringLiteral("history_until"), until_check, until_edit, today);
    column->addLayout(filters);

    model = new HistoryModel(this);
    sorted = new QSortFilterProxyModel(this);
    sorted->setSourceModel(model);
    // Without this the proxy would compare display text, and sizes and times would be ordered as
    // words.
    sorted->setSortRole(HistoryModel::sort_role);
    table = new QTableView;
    table->setObjectName(QStringLiteral("history_table"));
    table->setAccessibleName(QStringLiteral("Checks"));
    table->setModel(sorted);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSortingEnabled(true);
    // The checked column sorts by id, so descending puts the latest recorded check first.
    table->sortByColumn(HistoryModel::checked, Qt::DescendingOrder);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(26);
    table->setIconSize(QSize(14, 14));
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    // The file column takes whatever width the fixed starting widths below leave. The model must
    // already be set, since the header has no sections before that.
    header->setSectionResizeMode(HistoryModel::file, QHeaderView::Stretch);
    header->resizeSection(HistoryModel::checked, 165);
    header->resizeSection(HistoryModel::verdict, 175);
    header->resizeSection(HistoryModel::size, 80);
    header->resizeSection(HistoryModel::service, 165);
    header->resizeSection(HistoryModel::report, 150);
    column->addWidget(table, 1);

    status_label = new QLabel;
    status_label->setObjectName(QStringLiteral("history_status"));
    status_label->setWordWrap(true);
    status_label->setStyleSheet(QStringLiteral("QLabel#history_status { color: #bebebe; }"));
    column->addWidget(status_label);

    auto* buttons = new QHBoxLayout;
    record_check = new QCheckBox(QStringLiteral("Record every analysis here"));
    record_check->setObjectName(QStringLiteral("history_record"));
    record_check->setToolTip(QStringLiteral("Each check keeps its time, the file's path, size and SHA-256, the service and its "
                                            "answers; never the image itself"));
    // Set before the signal is connected, so that showing the current setting does not write it
    // back.
    record_check->setChecked(quellix::history_recording());
    connect(record_check, &QCheckBox::toggled, this, [](bool on) { quellix::set_history_recording(on); });
    buttons->addWidget(record_check);
    buttons->addStretch(1);
    auto make_button = [&](const QString& text, const QString& name, const QString& tip) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        button->setToolTip(tip);
        // A push button in a dialog is otherwise auto-default and would take over Enter when
        // focused. With this off, Show Report stays the default button.
        button->setAutoDefault(false);
        buttons->addWidget(button);
        return button;
    };
    delete_all_btn = make_button(QStringLiteral("Delete All…"), QStringLiteral("history_delete_all"),
                                 QStringLiteral("Delete every check in the history"));
    delete_btn = make_button(QStringLiteral("Delete"), QStringLiteral("history_delete"),
                             QStringLiteral("Delete the chosen checks (Delete)"));
    open_btn = make_button(QStringLiteral("Show Report"), QStringLiteral("history_open"),
                           QStringLiteral("Show the chosen check's report in the window, from its stored answers (Enter)"));
    open_btn->setDefault(true);
    column->addLayout(buttons);

    // Starting a running timer restarts it, so keys typed 100 ms apart lead to one search, 150 ms
    // after the last of them.
    search_timer_ = new QTimer(this);
    search_timer_->setSingleShot(true);
    search_timer_->setInterval(150);  // one search per pause in typing
    connect(search_timer_, &QTimer::timeout, this, &HistoryDialog::refresh);
    recorded_timer_ = new QTimer(this);
    recorded_timer_->setSingleShot(true);
    recorded_timer_->setInterval(500);
    connect(recorded_timer_, &QTimer::timeout, this, &HistoryDialog::refresh);
    // The overload without arguments must be picked, since start() also has forms that take an
    // interval.
    connect(search_edit, &QLineEdit::textChanged, search_timer_, qOverload<>(&QTimer::start));
    for (QComboBox* combo : {verdict_combo, service_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, &HistoryDialog::refresh);
    for (QCheckBox* check : {from_check, until_check}) connect(check, &QCheckBox::toggled, this, &HistoryDialog::refresh);
    for (QDateEdit* edit : {from_edit, until_edit}) connect(edit, &QDateEdit::dateChanged, this, &HistoryDialog::refresh);

    connect(open_btn, &QPushButton::clicked, this, &HistoryDialog::open_selected);
    connect(delete_btn, &QPushButton::clicked, this, &HistoryDialog::delete_selected);
    connect(delete_all_btn, &QPushButton::clicked, this, &HistoryDialog::delete_all);
    connect(table, &QTableView::activated, this, &HistoryDialog::open_selected);
    // setModel() gives the table a new selection model, so this connection has to come after it,
    // and would have to be made again if the model were replaced.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &HistoryDialog::update_buttons);
    table->installEventFilter(this);
    update_buttons();

    confirm_delete_all = [](QWidget* owner) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete All"),
                        QStringLiteral("Delete every check in the history? This cannot be undone."), QMessageBox::NoButton,
                        owner);
        QPushButton* yes = box.addButton(QStringLiteral("Delete All"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        // Cancel is the default, so a stray Enter deletes nothing. Closing the box in any way
        // other than the Delete All button gives false.
        box.setDefaultButton(QMessageBox::Cancel);
        box.exec();
        return box.clickedButton() == yes;
    };
}

// Installed on the table alone, so the Delete key keeps its usual meaning in the search field.
// Returning true stops the table from handling the key as well.
bool HistoryDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == table && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        delete_selected();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Dates become moments at the start of a day in local time. Until 31 March gives 1 April 00:00, so
// a check made late on the 31st still falls before the bound. The limit keeps its default, which
// refresh() later compares with the number of rows.
Query HistoryDialog::query() const {
    Query q;
    q.name = search_edit->text().trimmed();
    q.verdict = verdict_combo->currentData().toString();
    q.service = service_combo->currentData().toString();
    if (from_check->isChecked()) q.from = from_edit->date().startOfDay();
    if (until_check->isChecked()) q.until = until_edit->date().addDays(1).startOfDay();  // the whole day
    return q;
}

void HistoryDialog::refresh() {
    if (!window_ || !window_->history) return;
    // This search covers whatever the two timers were waiting to ask for, so a pending one would
    // just repeat it.
    search_timer_->stop();
    recorded_timer_->stop();
    const Query q = query();
    // Numbers this request. If a second search starts before the first is answered, the first
    // holds 1 while the counter says 2, and its answer is dropped below. Dropped answers are not
    // counted in searches_answered, so the two counters need not become equal.
    const quint64 asked = ++searches_asked;
    struct Answer {
        std::vector<Entry> entries;
        QStringList services;
        qint64 total = 0;
        QString error;
    };
    quellix::run_history_job<Answer>(
        *window_->history, this,
        [q](Store& store) {
            Answer a;
            // An unreadable store yields an answer with no entries, so the table is emptied and
            // the status line tells why.
            if (!store.ok()) {
                a.error = store.error();
                return a;
            }
            // The entries obey the filters, but the services and the total are asked for without
            // them: the choices and the "of %2" figure describe the whole history.
            a.entries = store.search(q);
            a.services = store.services();
            a.total = store.count();
            return a;
        },
        [this, asked, q](Answer a) {
            if (asked != searches_asked) return;  // a newer search is on its way
            ++searches_answered;
            // The service choices follow the history, keeping the one chosen.
            const QString chosen = service_combo->currentData().toString();
            // Rebuilding the list changes the current index. Unblocked, those signals would call
            // refresh() again, whose answer would rebuild the list once more, and so on.
            QSignalBlocker quiet(service_combo);
            while (service_combo->count() > 1) service_combo->removeItem(1);
            for (const QString& s : a.services) service_combo->addItem(s, s);
            // findData() gives -1 when the chosen service is no longer listed; max() turns that
            // into 0, the "Any service" item.
            service_combo->setCurrentIndex(std::max(0, service_combo->findData(chosen)));

            // Counted before the entries are moved into the model, as the vector cannot be relied
            // on afterwards.
            const std::size_t shown = a.entries.size();
            model->set_entries(std::move(a.entries));
            // The error comes first because its answer also has a total of 0 and would otherwise
            // read as an empty history. A result exactly as long as the limit is reported as cut
            // short too, since more matches may exist.
            if (!a.error.isEmpty())
                status_label->setText(QStringLiteral("The history cannot be read: ") + a.error);
            else if (a.total == 0)
                status_label->setText(quellix::history_recording()
                                          ? QStringLiteral("No checks yet. Every analysis will be listed here.")
                                          : QStringLiteral("No checks, and recording is off."));
            else if (int(shown) >= q.limit)
                status_label->setText(QStringLiteral("The newest %1 matches of %2 checks; narrow the search to see older ones.")
                                          .arg(QLocale().toString(qulonglong(shown)), QLocale().toString(a.total)));
            else
                status_label->setText(QStringLiteral("%1 of %2 checks").arg(QLocale().toString(qulonglong(shown)),
                                                                            QLocale().toString(a.total)));
            // A model reset clears the selection without emitting selectionChanged, so the buttons
            // have to be updated by hand.
            update_buttons();
        });
}

// A running timer is left alone rather than restarted: checks recorded at 0, 200 and 400 ms bring
// one search at 500 ms, and a steady stream cannot put it off for ever. A hidden dialog does not
// search.
void HistoryDialog::refresh_soon() {
    if (isVisible() && !recorded_timer_->isActive()) recorded_timer_->start();
}

// selectedRows() gives one index per fully selected row, in the table's sorted order of rows;
// reading the id through the index lets the proxy find the right entry.
std::vector<qint64> HistoryDialog::selected_ids() const {
    std::vector<qint64> ids;
    for (const QModelIndex& row : table->selectionModel()->selectedRows()) ids.push_back(row.data(HistoryModel::id_role).toLongLong());
    return ids;
}

// Delete All depends on the rows now loaded in the model, not on the total in the history.
void HistoryDialog::update_buttons() {
    const std::size_t selected = table->selectionModel()->selectedRows().size();
    open_btn->setEnabled(selected == 1);
    delete_btn->setEnabled(selected > 0);
    delete_all_btn->setEnabled(model->rowCount() > 0);
}

// Activating a row calls this directly, past the button's enabled state, so the check for exactly
// one selected row is repeated here. window_ becomes null if the window is destroyed.
void HistoryDialog::open_selected() {
    const std::vector<qint64> ids = selected_ids();
    if (ids.size() != 1 || !window_) return;
    window_->show_history_entry(ids.front());
}

void HistoryDialog::delete_selected() {
    const std::vector<qint64> ids = selected_ids();
    if (ids.empty() || !window_ || !window_->history) return;
    // The ids are copied into the job, because the selection they came from is lost when the table
    // is refilled. The removal is posted ahead of the new search, so that the search does not list
    // the deleted entries again.
    window_->history->worker.post([ids](Store& store) {
        for (qint64 id : ids) store.remove(id);
    });
    refresh();
}

// Asks for confirmation last, so no question appears when there is no history to act on.
// remove_all() takes no filter: checks hidden by the current filters go as well.
void HistoryDialog::delete_all() {
    if (!window_ || !window_->history || !confirm_delete_all(this)) return;
    window_->history->worker.post([](Store& store) { store.remove_all(); });
    refresh();
}
