/*
 * Keeps a copy of the last drawn report with the facts of its run, adds a save button under it,
 * and writes or copies it on request. _note_run_started must run before the analysis and
 * _remember_report after the result is drawn, because the second stores what the first noted.
 * Button and Ctrl+S both go through save_report to _write_report, which compares the image on disk
 * with those facts before it writes. Only a successful write reaches the status line, which
 * _show_save_status fills in and scrolls to.
 */
#include <QBoxLayout>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QUrl>

#include "app/appearance.h"
#include "app/evidence_views.h"
#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "common/palette.h"
#include "report/report_document.h"
#include "report/report_export.h"

// Saving the report on screen (a PDF and a JSON sidecar) and copying it as text. Both work
// from the report's document (report_document.h), never from the widgets, so what is
// saved or copied says what the window says.

namespace {

const QString save_caption = QString::fromUtf8("💾 Save Report…");

// %2 is both the border and the pressed fill. The focus rule changes only the border's colour and
// keeps its 2px width, so the button does not shift when it takes the focus.
QString secondary_button_style() {
    return QStringLiteral(
               "QPushButton#save_report_btn { background: transparent; color: %1; border: 2px solid %2;"
               " border-radius: 6px; padding: 0px 14px; }"
               "QPushButton#save_report_btn:hover { background-color: %3; }"
               "QPushButton#save_report_btn:pressed { background-color: %2; }"
               "QPushButton#save_report_btn:focus { border: 2px solid %1; }")
        .arg(QLatin1String(quellix::theme::text), QLatin1String(quellix::theme::accent),
             QLatin1String(quellix::theme::accent_hover));
}

}  // namespace

void QuellixApp::install_report_actions() {
    // save_report asks for its path through this member, not through QFileDialog directly, so
    // another function can be put in its place without touching the saving code.
    save_file_dialog = [](QWidget* owner, const QString& title, const QString& proposed, const QString& filters) {
        return QFileDialog::getSaveFileName(owner, title, proposed, filters);
    };
    auto* save = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
    save->setContext(Qt::WindowShortcut);
    // The shortcuts stay active with no report on screen; save_report and copy_report then return
    // without a message.
    connect(save, &QShortcut::activated, this, [this] { save_report(); });
    auto* copy = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this);
    copy->setContext(Qt::WindowShortcut);
    connect(copy, &QShortcut::activated, this, [this] { copy_report(); });
}

// Size and time are read when the run starts, so a change to the file during the analysis shows up
// as a difference when the report is saved.
void QuellixApp::_note_run_started() {
    run_started_at = QDateTime::currentDateTime();
    const QFileInfo info(current_image_path);
    // -1 marks a file that was not there at the start; _write_report then skips the comparison of
    // size and time.
    run_image_size = info.exists() ? info.size() : -1;
    run_image_modified = info.lastModified();
}

// Finds the report by its object name inside results_frame, so the widget must already be there
// when this is called.
void QuellixApp::_remember_report(const AnalysisResult& result) {
    // Cleared before the look-up, so a result without a report widget leaves nothing of the run
    // before to save or copy.
    save_report_btn = nullptr;
    shown_report.reset();
    shown_report_widget = results_frame ? results_frame->findChild<QWidget*>(QStringLiteral("report")) : nullptr;
    if (!shown_report_widget) return;
    // The end of the run is the moment of this call. The last member, the button, stays empty
    // until the button is in the layout.
    shown_report = ShownReport{result,         current_image_path, run_started_at, QDateTime::currentDateTime(),
                               run_image_size, run_image_modified, current_image.toImage(), {}};
    // An error block has nothing to save; Ctrl+Shift+C still copies it.
    if (!result.error.empty()) return;

    // With another kind of layout the report is still remembered: Ctrl+S saves it, only without a
    // button and a status line.
    auto* column = qobject_cast<QVBoxLayout*>(shown_report_widget->layout());
    if (!column) return;
    save_report_btn = new QPushButton(save_caption);
    save_report_btn->setObjectName(QStringLiteral("save_report_btn"));
    // The caption holds an emoji and an ellipsis, so screen readers are given the plain words.
    save_report_btn->setAccessibleName(QStringLiteral("Save Report"));
    save_report_btn->setAccessibleDescription(
        QStringLiteral("Save this report as a PDF, with the service's answers beside it as JSON (Ctrl+S)"));
    save_report_btn->setToolTip(QStringLiteral("Save Report (Ctrl+S); copy it as text with Ctrl+Shift+C"));
    save_report_btn->setCursor(Qt::PointingHandCursor);
    save_report_btn->setFixedHeight(32);
    save_report_btn->setStyleSheet(secondary_button_style());
    connect(save_report_btn, &QPushButton::clicked, this, &QuellixApp::save_report);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(40, 5, 40, 15);
    row->addStretch(1);
    row->addWidget(save_report_btn);
    // Under the button, once saved: where the files went, and a link-like button to the folder.
    auto* status_box = new QWidget;
    // _show_save_status finds the box and the label by these object names, and the style sheets
    // select by name too; a name changed here must change there.
    status_box->setObjectName(QStringLiteral("save_status_box"));
    auto* status_row = new QHBoxLayout(status_box);
    status_row->setContentsMargins(0, 0, 0, 0);
    status_row->setSpacing(8);
    auto* status = new QLabel;
    status->setObjectName(QStringLiteral("save_status"));
    // Folder and file names are the user's: shown as they are, never as markup.
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    status->setStyleSheet(QStringLiteral("QLabel#save_status { color: %1; }").arg(QLatin1String(quellix::palette::gray)));
    QFont small = status->font();
    small.setPixelSize(11);
    status->setFont(small);
    auto* open_folder = new QPushButton(QStringLiteral("Open folder"));
    open_folder->setObjectName(QStringLiteral("open_folder_btn"));
    open_folder->setCursor(Qt::PointingHandCursor);
    open_folder->setFont(small);
    open_folder->setToolTip(QStringLiteral("Show the saved files in the file manager"));
    open_folder->setStyleSheet(
        QStringLiteral("QPushButton#open_folder_btn { background: transparent; border: none; border-bottom: 1px solid %1;"
                       " color: %1; padding: 1px 0px; }"
                       "QPushButton#open_folder_btn:hover { color: %2; border-bottom-color: %2; }"
                       "QPushButton#open_folder_btn:focus { border: 1px solid %2; }")
            .arg(QLatin1String(quellix::theme::link), QLatin1String(quellix::theme::text)));
    // The folder is read from the label at the time of the click, so after a second save to
    // another place the button opens the newer folder.
    connect(open_folder, &QPushButton::clicked, this,
            [this, status] { _open_saved_folder(status->property("folder").toString()); });
    status_row->addWidget(status, 1);
    status_row->addWidget(open_folder, 0, Qt::AlignVCenter);
    // Hidden until the first successful save gives it something to say.
    status_box->hide();
    auto* status_cell = new QHBoxLayout;
    status_cell->setContentsMargins(40, 0, 40, 15);
    status_cell->addWidget(status_box);
    // Below the risk card, above the stretch that keeps the report at the top.
    const int at = column->count() > 0 && column->itemAt(column->count() - 1)->spacerItem() ? column->count() - 1
                                                                                          : column->count();
    // Example: with 5 items, the last a spacer, at is 4; the button goes to 4, the status line to
    // 5, and the spacer moves to 6. Inserting the rows also makes the report widget the parent of
    // the button and the box.
    column->insertLayout(at, row);
    column->insertLayout(at + 1, status_cell);
    shown_report->save_button = save_report_btn;
}

void QuellixApp::_show_save_status(QPushButton* button, const QString& pdf_path, const QString& json_path) {
    // The button was adopted by the report widget when its row was inserted, so its parent is the
    // report it belongs to, even if shown_report has moved on to another.
    QWidget* report = button->parentWidget();
    auto* box = report ? report->findChild<QWidget*>(QStringLiteral("save_status_box")) : nullptr;
    auto* status = report ? report->findChild<QLabel*>(QStringLiteral("save_status")) : nullptr;
    if (!box || !status) return;
    // The button first, so the line under it is where the eye already is.
    results_frame->ensureWidgetVisible(button);
    const QString folder = QFileInfo(pdf_path).absolutePath();
    // The three names are filled in by one call on purpose: chained calls would replace a "%2"
    // inside a folder's name as if it were a place marker.
    status->setText(QStringLiteral("Saved to %1: %2 and %3")
                        .arg(QDir::toNativeSeparators(folder), QFileInfo(pdf_path).fileName(),
                             QFileInfo(json_path).fileName()));
    status->setAccessibleName(status->text());
    status->setProperty("folder", folder);
    box->show();
    // Lays out the report, then the frame's content, at once; otherwise the scrolling below would
    // work with positions from before the box was shown.
    report->layout()->activate();
    results_frame->widget()->layout()->activate();
    // The second call comes from the event loop, when a new run may have replaced the report, so
    // the widgets are held by guarded pointers and checked first.
    auto bring_into_view = [frame = QPointer<ScrollFrame>(results_frame), box = QPointer<QWidget>(box),
                            button = QPointer<QPushButton>(button)] {
        if (!frame || !box || !button) return;
        // The box first and the button last: if both do not fit, the button is the one left in
        // view.
        frame->ensureWidgetVisible(box, 0, 10);
        frame->ensureWidgetVisible(button, 0, 10);
    };
    bring_into_view();
    // Again once the wrapped line has its height.
    QTimer::singleShot(0, box, bring_into_view);
}

void QuellixApp::_open_saved_folder(const QString& folder) {
    if (folder.isEmpty()) return;
    if (!open_url(QUrl::fromLocalFile(folder)))
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("The folder could not be opened:\n") + QDir::toNativeSeparators(folder));
}

void QuellixApp::save_report() {
    // An error block is remembered too, for copying, so it has to be turned away here.
    if (!shown_report || !shown_report_widget || !shown_report->result.error.empty()) return;
    // A report drawn from the history vouches for a file as it was then, not as it is.
    if (_report_from_history()) return;
    // The report asked for: a run may end and replace it while the dialog is open.
    const ShownReport asked = *shown_report;
    QString path = save_file_dialog(this, QStringLiteral("Save Report"),
                                    quellix::report::default_report_path(asked.image_path),
                                    QStringLiteral("PDF Files (*.pdf)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return;
    // "scan" becomes "scan.pdf"; "scan.PDF" is kept as typed.
    if (!path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) path += QStringLiteral(".pdf");
    // The result can be dropped: _write_report has already shown the reason if it failed.
    _write_report(asked, path);
}

// Takes the path as given: no dialog, and no ".pdf" added.
bool QuellixApp::_save_report_to(const QString& pdf_path) {
    if (!shown_report || !shown_report_widget) return false;
    return _write_report(*shown_report, pdf_path);
}

// The checks run from cheap to costly: the file exists, its size and time match, then its whole
// content is digested. Nothing is written before all three pass.
bool QuellixApp::_write_report(const ShownReport& shown, const QString& pdf_path) {
    namespace report = quellix::report;
    // Returns false, so that a check can show its reason and leave in one statement.
    auto fail = [this](const QString& reason) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("The report could not be saved:\n") + reason);
        return false;
    };

    // The record vouches for the file that was analyzed; a file changed since then is not it.
    const QFileInfo info(shown.image_path);
    if (!info.exists()) return fail(QStringLiteral("The image file is no longer there: ") + shown.image_path);
    // Either difference is enough: a file of the same size but with a new modification time is
    // refused as well.
    if (shown.image_size >= 0 && (info.size() != shown.image_size || info.lastModified() != shown.image_modified))
        return fail(QStringLiteral("The image has changed since it was analyzed. Analyze it again, then save."));
    const report::ImageDigest digest = report::digest_image(shown.image_path);
    if (!digest.error.isEmpty()) return fail(digest.error);

    report::SavedReport saved;
    saved.result = shown.result;
    saved.image_path = shown.image_path;
    // Size and hash are both taken from the digest just made, not from the size noted at the start
    // of the run.
    saved.image_size = digest.size;
    saved.sha256 = digest.sha256;
    saved.pixel_size = report::stored_pixel_size(shown.image_path);
    saved.thumbnail = shown.thumbnail;
    // May be null, when there is no such picture to add; the caveat is then left out with it.
    saved.error_level = evidence_views->picture_for_report(shown.image_path);
    if (!saved.error_level.isNull())
        saved.error_level_caveat = QStringLiteral("Error level, re-saved as JPEG at quality %1: ")
                                       .arg(quellix::error_level_quality) +
                                   quellix::error_level_caveat();
    saved.service_url = api.base_url();
    saved.run_started = shown.run_started;
    saved.run_finished = shown.run_finished;
    saved.saved_at = QDateTime::currentDateTime();
    saved.details_open = details_open;

    // An empty text means success; anything else is the reason to show.
    const QString error = report::write_report(saved, pdf_path);
    if (!error.isEmpty()) return fail(error);
    // Reached only after a successful write, so a failed save is never noted as saved.
    _note_report_saved(pdf_path, report::sidecar_path(pdf_path));

    if (QPushButton* button = shown.save_button) {
        button->setToolTip(QStringLiteral("Saved as ") + QDir::toNativeSeparators(pdf_path));
        _show_save_status(button, pdf_path, report::sidecar_path(pdf_path));
    }
    return true;
}

// Has no check on the file or on where the report came from, so error blocks and reports drawn
// from the history can be copied too.
void QuellixApp::copy_report() {
    if (!shown_report || !shown_report_widget) return;
    const auto document = quellix::report::report_document(shown_report->result, api.base_url());
    QGuiApplication::clipboard()->setText(
        QString::fromStdString(quellix::report::report_text(document, details_open)));
}
