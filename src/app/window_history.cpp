/*
 * Keeps every recorded check reachable from the window: it writes finished analyses to the
 * history, notices when a loaded image was checked before, and redraws a kept report without
 * sending the image again. Store work runs in jobs on the history thread, and their results come
 * back to callbacks on the interface thread, which alone touch widgets. install_history has to
 * come first, because it creates the shared state that recording, lookup and display test for
 * null. That state ties the steps together: shown_entry links a report to its entry, while
 * image_load_count, drawing_entry and shown_from_history stop a late lookup from writing over what
 * is now on screen.
 */
#include "app/window_history.h"

#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>

#include "app/history_dialog.h"
#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "app/verdict_look.h"
#include "common/file_digest.h"
#include "cli/scan_record.h"
#include "common/palette.h"
#include "common/payload.h"
#include "report/report_rules.h"
#include "service/analysis_json.h"
#include "service/service_selection.h"

// Every analysis the window finishes is recorded, off the interface thread: the history
// thread reads the file's size and SHA-256 and writes the entry. Loading an image asks the
// same thread whether that SHA-256 was checked before. Nothing here waits for the file.

namespace quellix {

namespace {

// A fresh object for each use. QSettings cannot be copied, so it is returned directly as a
// temporary, which the caller's variable becomes.
QSettings user_settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, settings_organization(), settings_application());
}

}  // namespace

// The conversion to local time comes before date(), since the day itself can change: 23:30 UTC on
// 21 Dec 2026 is "22 Dec 2026" for a user one hour ahead of UTC.
QString history_day_text(const QDateTime& time) {
    return QLocale().toString(time.toLocalTime().date(), QStringLiteral("d MMM yyyy"));
}

QString history_moment_text(const QDateTime& time) {
    return QStringLiteral("%1 at %2").arg(history_day_text(time),
                                          QLocale().toString(time.toLocalTime().time(), QStringLiteral("HH:mm")));
}

// A missing key reads as true, so recording is on until a false has been stored. The setting is
// read again at each call, so a change applies from the next check.
bool history_recording() { return user_settings().value(QLatin1String(history_record_key), true).toBool(); }

// The value is written out at the latest when the local QSettings is destroyed at the end of the
// function.
void set_history_recording(bool on) {
    QSettings settings = user_settings();
    settings.setValue(QLatin1String(history_record_key), on);
}

}  // namespace quellix

namespace history = quellix::history;

// Needs the results frame and the header to be built already, since it looks them up to place its
// widgets. If one is absent its widget is not placed, but the rest is still set up.
void QuellixApp::install_history() {
    // Before "::" only namespaces and types are looked up, so history::default_path() means the
    // namespace although the member has the same name.
    history = std::make_shared<quellix::WindowHistory>(history::default_path());
    quellix::prepare_interface_posts();

    // The line above the report, shown when the loaded image was checked before.
    auto* note = new QLabel;
    note->setObjectName(QStringLiteral("history_note"));
    // Rich text because the line carries a link and a coloured verdict; text put into it from an
    // entry has to be escaped.
    note->setTextFormat(Qt::RichText);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("QLabel#history_note { color: %1; padding: 4px 10px; }")
                            .arg(QLatin1String(quellix::palette::gray)));
    note->hide();
    connect(note, &QLabel::linkActivated, this, [this](const QString& link) {
        // The prefix is six characters long, so "entry:42" leaves "42". This must match the link
        // that _look_up_history builds.
        if (link.startsWith(QLatin1String("entry:"))) show_history_entry(link.mid(6).toLongLong());
    });
    // Set whether or not a place in the layout is found below, so later code can use the label
    // without a null test.
    history->note_label = note;
    // Between the results title and the report: the results frame's own padded cell.
    if (auto* cell = results_frame ? qobject_cast<QBoxLayout*>(results_frame->parentWidget()->layout()) : nullptr) {
        for (int i = 0; i < cell->count(); ++i) {
            // layout() is null for an item that holds a widget or a space, so just nested layouts
            // are searched for the frame. Inserting at i pushes the matching layout to i + 1;
            // without the break the loop would find it there again and insert without end.
            auto* item = cell->itemAt(i)->layout();
            if (item && item->indexOf(results_frame) >= 0) {
                cell->insertWidget(i, note);
                break;
            }
        }
    }

    // The header's History button, before Help.
    if (auto* right = findChild<QFrame*>(QStringLiteral("header_right"))) {
        if (auto* row = qobject_cast<QBoxLayout*>(right->layout())) {
            auto* button = new QPushButton(QString::fromUtf8("🕘 History"));
            button->setObjectName(QStringLiteral("history_btn"));
            button->setAccessibleName(QStringLiteral("History"));
            button->setAccessibleDescription(QStringLiteral("Every check made on this computer: search, reopen or delete (Ctrl+H)"));
            button->setToolTip(QStringLiteral("History (Ctrl+H)"));
            button->setFixedSize(95, 30);
            button->setCursor(Qt::PointingHandCursor);
            auto* padded = new QVBoxLayout;
            padded->setContentsMargins(5, 0, 5, 0);
            padded->addWidget(button, 0, Qt::AlignVCenter);
            row->insertLayout(0, padded);
            connect(button, &QPushButton::clicked, this, &QuellixApp::show_history);
            history->history_btn = button;
            // Tab order follows the header from left to right.
            if (help_btn) setTabOrder(button, help_btn);
        }
    }
    // Made outside the header test, so Ctrl+H works even when no button could be placed.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, &QuellixApp::show_history);
}

// Each job hands back the store's notice and error, so the same text arrives again and again; the
// two flags let each kind through once. They are separate, so an earlier notice does not swallow a
// later error, but a second, different error stays untold until the next session.
void QuellixApp::_tell_history_state(const QString& notice, const QString& error) {
    // Told once a session each, in a box that does not hold the window.
    auto tell = [this](const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("History"), text, QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("history_message"));
        // show() returns at once, so the box lives on the heap and deletes itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    };
    if (!notice.isEmpty() && !history->told_notice) {
        history->told_notice = true;
        tell(notice);
    }
    if (!error.isEmpty() && !history->told_error) {
        history->told_error = true;
        tell(QStringLiteral("The history of checks cannot be kept: %1").arg(error));
    }
}

// Gathers what the interface thread knows about the check, then leaves the slow part, reading and
// hashing the file, to a job. `shown` says whether this result is the report on screen.
void QuellixApp::_record_check(const QString& image_path, const AnalysisResult& result, bool shown) {
    if (!history) return;
    // An empty place for the entry's id, shared by the window and the job. The job fills it once
    // the entry is stored; if another report replaces this one meanwhile, the job still writes to
    // its own slot and not to the new report's.
    auto slot = std::make_shared<std::optional<qint64>>();
    if (shown) {
        // A fresh report replaces one drawn from kept answers, and may be saved again.
        history->shown_entry = slot;
        history->shown_from_history = false;
    }
    // Tested after the slot is set, because the state of the report on screen must change even
    // when nothing is recorded. The slot then stays empty.
    if (!quellix::history_recording()) return;

    history::Entry entry;
    entry.checked_at = QDateTime::currentDateTimeUtc();
    entry.path = QFileInfo(image_path).absoluteFilePath();
    entry.service = QString::fromStdString(api.base_url());
    entry.verdict = QString::fromLatin1(quellix::report::verdict_kind_name(quellix::report::verdict_kind(result)));
    // Compact JSON. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // would throw.
    entry.answers = quellix::analysis_to_json(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    struct Outcome {
        QString notice, error;
    };
    // The result type is spelled out because a lambda's type does not let the compiler deduce the
    // one inside std::function. The job is mutable since it completes its captured entry with size
    // and digest.
    quellix::run_history_job<Outcome>(
        *history, this,
        [entry = std::move(entry), slot](history::Store& store) mutable {
            Outcome out{store.notice(), {}};
            if (!store.ok()) return Outcome{out.notice, store.error()};
            const quellix::FileDigest digest = quellix::digest_file(QFile::encodeName(entry.path).toStdString());
            // An unreadable file leaves no entry and raises no error; a notice from the store is
            // still passed on.
            if (!digest.ok()) return out;  // gone since: nothing to vouch for
            entry.size = qint64(digest.size);
            entry.sha256 = QString::fromStdString(digest.sha256);
            // The id goes into the slot here on the history thread, where later jobs for the same
            // report read it.
            if (const auto id = store.add(entry))
                *slot = *id;
            else
                out.error = store.error();
            return out;
        },
        [this](Outcome out) {
            _tell_history_state(out.notice, out.error);
            // The dialog pointer is null when the dialog was never opened or has been destroyed.
            if (history->dialog) history->dialog->refresh_soon();
        });
}

// Adds the saved files' paths to the entry behind the report on screen. There is none after a new
// image is loaded, until its own report is shown.
void QuellixApp::_note_report_saved(const QString& pdf_path, const QString& json_path) {
    if (!history || !history->shown_entry) return;
    // The slot is captured, not the id: the record job may still be hashing the file, so the id
    // may not exist yet. This job is queued behind it and finds the slot filled, or empty if the
    // check was not recorded.
    history->worker.post([slot = history->shown_entry, pdf_path, json_path](history::Store& store) {
        if (*slot) store.set_report_paths(**slot, pdf_path, json_path);
    });
}

// Clears what belonged to the previous image, then asks the history thread for the newest entry
// with the same SHA-256. The match is on content, so a renamed or copied file is recognised and an
// edited one is not.
void QuellixApp::_look_up_history(const QString& image_path) {
    if (!history) return;
    history->note_label->hide();
    history->shown_from_history = false;
    // Drops the window's share of the slot; jobs already queued keep theirs and can still finish.
    history->shown_entry.reset();
    if (history->drawing_entry) return;  // the entry itself is about to be shown
    // Remembers which load this lookup is for. If it was number 5 and the user opens another image
    // before the hash is ready, the count is 6 and the answer is dropped.
    const quint64 load = image_load_count;

    struct Found {
        std::optional<history::Entry> entry;
        QString notice, error;
    };
    const QString path = image_path;
    quellix::run_history_job<Found>(
        *history, this,
        [path](history::Store& store) {
            // Carries the store's state back even when nothing is found, so a history that cannot
            // be opened is told on loading an image.
            Found found{std::nullopt, store.notice(), store.ok() ? QString() : store.error()};
            if (!store.ok()) return found;
            const quellix::FileDigest digest = quellix::digest_file(QFile::encodeName(path).toStdString());
            if (digest.ok()) found.entry = store.latest_with_digest(QString::fromStdString(digest.sha256));
            return found;
        },
        [this, load](Found found) {
            _tell_history_state(found.notice, found.error);
            // Comes after the telling, since a broken history matters whichever image is on
            // screen. The last test covers a kept report that was opened while the lookup ran.
            if (!found.entry || image_load_count != load || history->shown_from_history) return;
            const history::Entry& e = *found.entry;
            // The first arg() call fills %1 to %3 together, then the next two fill %4 and %5 in
            // turn. An entry with id 42 gets the link "entry:42". A verdict name that is not
            // recognised takes the colour of `unavailable`.
            history->note_label->setText(
                QStringLiteral("🕘 Checked before on %1: <b style=\"color:%2\">%3</b> — <a href=\"entry:%4\" "
                               "style=\"color:%5\">show</a>")
                    .arg(quellix::history_day_text(e.checked_at),
                         quellix::verdict_colour(quellix::report::verdict_kind_from_name(e.verdict.toStdString())
                                                     .value_or(quellix::report::VerdictKind::unavailable))
                             .name(),
                         quellix::verdict_words(e.verdict).toHtmlEscaped())
                    .arg(e.id)
                    .arg(QLatin1String(quellix::palette::white)));
            history->note_label->setToolTip(QStringLiteral("%1, by %2").arg(QDir::toNativeSeparators(e.path), e.service));
            // The same message without markup, for screen readers.
            history->note_label->setAccessibleName(
                QStringLiteral("Checked before on %1: %2").arg(quellix::history_day_text(e.checked_at),
                                                               quellix::verdict_words(e.verdict)));
            history->note_label->show();
        });
}

// The dialog is made on first use and then reused. Raising and activating bring one that is
// already open to the front, and its list is read afresh each time.
void QuellixApp::show_history() {
    if (!history) return;
    if (!history->dialog) history->dialog = new HistoryDialog(this);
    history->dialog->show();
    history->dialog->raise();
    history->dialog->activateWindow();
    history->dialog->refresh();
}

// Reads the entry on the history thread and draws it on the interface thread. The entry may have
// been deleted since the link or list was drawn, so an empty answer is an ordinary case.
void QuellixApp::show_history_entry(qint64 id) {
    if (!history) return;
    quellix::run_history_job<std::optional<history::Entry>>(
        *history, this, [id](history::Store& store) { return store.entry(id); },
        [this](std::optional<history::Entry> entry) {
            if (!entry) {
                QMessageBox::warning(this, QStringLiteral("History"), QStringLiteral("That check is no longer in the history."));
                return;
            }
            _show_stored_report(*entry);
        });
}

// Both steps, parsing the text and turning it into a result, must succeed before anything on
// screen changes. A failure leaves the current image and report as they were.
void QuellixApp::_show_stored_report(const history::Entry& entry) {
    const std::optional<Payload> json = quellix::parse_json(entry.answers);
    const std::optional<AnalysisResult> result = json ? quellix::analysis_from_json(*json) : std::nullopt;
    if (!result) {
        QMessageBox::critical(this, QStringLiteral("Error"), QStringLiteral("The answers kept for this check could not be read."));
        return;
    }
    _show_kept_report(entry.path, *result,
                      QStringLiteral("🕘 Checked on %1 by %2 — from the history, not sent again")
                          .arg(quellix::history_moment_text(entry.checked_at), entry.service));
}

// Loads the picture, draws the report, then marks it as kept. The order matters: _look_up_history
// clears shown_from_history, so the flag can be set only after the load.
void QuellixApp::_show_kept_report(const QString& image_path, const AnalysisResult& result, const QString& origin) {
    if (!history) return;
    // The picture the answers were about, when it is still there; a report beside another
    // image's preview would mislead.
    history->drawing_entry = true;
    const QFileInfo info(image_path);
    const quint64 before = image_load_count;
    if (info.isFile()) load_image(image_path);
    history->drawing_entry = false;
    // An unchanged count means no new picture was taken in, whether the file is missing or could
    // not be loaded. The old preview is then cleared.
    if (image_load_count == before) _show_image_gone(image_path);

    _display_results(result);
    history->shown_from_history = true;
    history->note_label->hide();
    // Saving vouches for the file as analyzed, which a kept answer cannot; copying still works.
    if (save_report_btn) {
        // deleteLater() waits for the event loop, so the button is hidden at once, and the pointer
        // is cleared so that nothing uses it afterwards.
        save_report_btn->hide();
        save_report_btn->deleteLater();
        save_report_btn = nullptr;
    }
    if (auto* report = results_frame->findChild<QWidget*>(QStringLiteral("report"))) {
        if (auto* column = qobject_cast<QBoxLayout*>(report->layout())) {
            auto* line = new QLabel(origin);
            line->setObjectName(QStringLiteral("history_origin"));
            // Plain text, so a service address or any markup in it is shown literally.
            line->setTextFormat(Qt::PlainText);
            line->setWordWrap(true);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            line->setStyleSheet(QStringLiteral("QLabel#history_origin { color: %1; padding: 6px 10px; }")
                                    .arg(QLatin1String(quellix::palette::gray)));
            column->insertWidget(0, line);
        }
    }
}

void QuellixApp::_show_image_gone(const QString& image_path) {
    // What Analyze would send is gone with the preview.
    const QFileInfo info(image_path);
    // Counts as a load of its own, so a lookup still running for the previous image finds a
    // different number and leaves the note alone.
    ++image_load_count;
    current_image_path.clear();
    current_image = QPixmap();
    preview_decoded = QImage();
    image_label->setPixmap(QPixmap());
    image_label->setText(QString::fromUtf8("🖼️\n\n%1\n\nis no longer at %2")
                             .arg(info.fileName(), QDir::toNativeSeparators(info.absolutePath())));
    analyze_btn->setEnabled(false);
    _set_caption(QString::fromUtf8("📁 ") + info.fileName() + QStringLiteral(" (not found)"));
}

// Records a batch from the queue. Size and SHA-256 come from the records, so unlike _record_check
// the files are not read again.
void QuellixApp::_record_queued(const std::vector<const quellix::scan::ScanRecord*>& records) {
    if (!history || !quellix::history_recording()) return;
    // What each entry needs, taken now; the answers are shared, never changed, so the
    // history thread turns them into JSON, not the interface thread.
    struct Pending {
        QDateTime checked_at;
        std::string path;
        qint64 size = 0;
        QString sha256;
        QString verdict;
        std::shared_ptr<const AnalysisResult> answers;
    };
    std::vector<Pending> pending;
    pending.reserve(records.size());
    for (const quellix::scan::ScanRecord* record : records) {
        // Without answers there is no report to reopen, and without a digest a later lookup could
        // not find the entry. Of five records with one failed, four go on.
        if (!record->answers || record->sha256.empty()) continue;
        pending.push_back(Pending{QDateTime::currentDateTimeUtc(), record->path, qint64(record->size.value_or(0)),
                                  QString::fromStdString(record->sha256),
                                  QString::fromLatin1(quellix::scan::verdict_name(*record)), record->answers});
    }
    if (pending.empty()) return;
    struct Outcome {
        QString notice, error;
    };
    // One job for the lot, but each entry its own transaction: a kill mid-write loses at
    // most the entry being written, and the worker writes every job given before it ends.
    quellix::run_history_job<Outcome>(
        *history, this,
        [pending = std::move(pending), service = QString::fromStdString(api.base_url())](history::Store& store) {
            Outcome out{store.notice(), store.ok() ? QString() : store.error()};
            if (!store.ok()) return out;
            for (const Pending& p : pending) {
                history::Entry entry;
                entry.checked_at = p.checked_at;
                // The record holds the path as bytes in the file system's encoding; decodeName
                // turns them into text before the path is made absolute.
                entry.path = QFileInfo(QFile::decodeName(QByteArray::fromStdString(p.path))).absoluteFilePath();
                entry.size = p.size;
                entry.sha256 = p.sha256;
                entry.service = service;
                entry.verdict = p.verdict;
                entry.answers =
                    quellix::analysis_to_json(*p.answers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                // A failed entry does not stop the ones after it. The first error is kept, as one
                // is enough to tell.
                if (!store.add(entry) && out.error.isEmpty()) out.error = store.error();
            }
            return out;
        },
        [this](Outcome out) {
            _tell_history_state(out.notice, out.error);
            if (history->dialog) history->dialog->refresh_soon();
        });
}

// Also false before install_history has run.
bool QuellixApp::_report_from_history() const { return history && history->shown_from_history; }
