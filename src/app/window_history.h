#pragma once

// The window's side of the history: the thread that owns the history file, and what the
// window shows of it (the "checked before" line, the History button and dialog).

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/interface_thread.h"
#include "history/history_store.h"
#include "history/history_worker.h"

class QLabel;
class QPushButton;
class HistoryDialog;

namespace quellix {

// Settings: whether analyses are recorded (on unless turned off).
inline constexpr const char* history_record_key = "history/record";
bool history_recording();
void set_history_recording(bool on);

// "21 Dec 2026", and "21 Dec 2026 at 08:30", in local time.
QString history_day_text(const QDateTime& time);
QString history_moment_text(const QDateTime& time);

struct WindowHistory {
    explicit WindowHistory(QString path) : worker(std::move(path)) {}

    history::Worker worker;
    QLabel* note_label = nullptr;     // "Checked before on …", above the report
    QPushButton* history_btn = nullptr;
    QPointer<HistoryDialog> dialog;
    // The id of the entry behind the report on screen. Written and read on the history
    // thread only (by the record job and any later job of the same report), in job order.
    std::shared_ptr<std::optional<qint64>> shown_entry;
    bool shown_from_history = false;  // the report on screen was drawn from an entry
    bool drawing_entry = false;       // an entry's image is being loaded
    bool told_notice = false;         // the file set aside has been told once
    bool told_error = false;          // a failing history has been told once
};

// Runs `job` on the history thread, then `done` with its result on the interface thread,
// unless `context` is gone by then.
template <typename Result>
void run_history_job(WindowHistory& history, QObject* context, std::function<Result(history::Store&)> job,
                     std::function<void(Result)> done) {
    history.worker.post([context = QPointer<QObject>(context), job = std::move(job),
                         done = std::move(done)](history::Store& store) mutable {
        auto result = std::make_shared<Result>(job(store));
        post_to_interface_thread([context, result, done = std::move(done)] {
            if (context) done(std::move(*result));
        });
    });
}

}  // namespace quellix
