#include "app/quellix_app.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>

// One detached worker per run. The worker never dereferences the window: everything it hands
// back is a call queued on qApp, which outlives every window, and each such call checks its
// QPointer on the interface thread before touching anything. Posting to the window itself
// would race with its destruction on the interface thread.

namespace {

std::atomic<int> g_in_flight{0};

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

// Qt locks its event queue inside its own library, where ThreadSanitizer cannot see it.
// The calls themselves pass through this mailbox under a mutex of ours, so the hand-over is
// visible to it too; the queued wake-up carries no data. One wake-up per call, taken in
// the order posted, keeps the posted order.
std::mutex g_mailbox_mutex;
std::deque<std::function<void()>> g_mailbox;

void run_next_posted_call() {
    std::function<void()> call;
    {
        std::lock_guard lock(g_mailbox_mutex);
        if (g_mailbox.empty()) return;
        call = std::move(g_mailbox.front());
        g_mailbox.pop_front();
    }
    call();
}

template <typename F>
void post_to_interface_thread(F&& call) {
    {
        std::lock_guard lock(g_mailbox_mutex);
        g_mailbox.emplace_back(std::forward<F>(call));
    }
    QMetaObject::invokeMethod(qApp, &run_next_posted_call, Qt::QueuedConnection);
}

}  // namespace

int QuellixApp::analyses_in_flight() { return g_in_flight.load(); }

void QuellixApp::analyze_image() {
    if (current_image_path.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("No Image"),
                             QStringLiteral("Please select an image first."));
        return;
    }

    analyze_btn->setEnabled(false);
    analyze_btn->setText(QString::fromUtf8("🔄 Analyzing..."));

    const quint64 run_number = ++analysis_run_count;
    _note_run_started();
    std::string path = QFile::encodeName(current_image_path).toStdString();
    g_in_flight.fetch_add(1);
    try {
        std::thread(&QuellixApp::_perform_analysis, api, std::move(path),
                    QPointer<QuellixApp>(this), image_load_count, run_number)
            .detach();
    } catch (const std::exception& e) {
        // No thread could be started: the run ends here, as if its worker had failed.
        g_in_flight.fetch_sub(1);
        _show_error(text_of(e));
        if (analysis_run_count == run_number) _reset_analyze_button();
    }
}

void QuellixApp::_perform_analysis(QuellixAPI api, std::string image_path,
                                   QPointer<QuellixApp> window, quint64 load_count,
                                   quint64 run_number) {
    // A report or failure box belongs to the image the run was started for; after another
    // load it would describe the wrong picture, so it is dropped.
    auto still_showing_run_image = [load_count](const QPointer<QuellixApp>& w) {
        return w && w->image_load_count == load_count;
    };

    try {
        AnalysisResult result = api.analyze_image(image_path);
        post_to_interface_thread([window, result = std::move(result), still_showing_run_image] {
            if (!still_showing_run_image(window)) return;
            try {
                window->_display_results(result);
            } catch (const std::exception& e) {
                window->_show_error(text_of(e));
            } catch (...) {
                window->_show_error(QStringLiteral("The report could not be drawn."));
            }
        });
    } catch (const std::exception& e) {
        QString message = text_of(e);
        try {
            post_to_interface_thread([window, message, still_showing_run_image] {
                if (still_showing_run_image(window)) window->_show_error(message);
            });
        } catch (...) {
        }
    } catch (...) {
        try {
            post_to_interface_thread([window, still_showing_run_image] {
                if (still_showing_run_image(window))
                    window->_show_error(QStringLiteral("Unknown failure"));
            });
        } catch (...) {
        }
    }

    // Its own post, so a failure while drawing cannot keep the button busy; only the newest
    // run may put the button back to idle.
    try {
        post_to_interface_thread([window, run_number] {
            if (window && window->analysis_run_count == run_number)
                window->_reset_analyze_button();
        });
    } catch (...) {
    }
    g_in_flight.fetch_sub(1);
}

void QuellixApp::_reset_analyze_button() {
    analyze_btn->setEnabled(true);
    analyze_btn->setText(QString::fromUtf8("🔍 Analyze Image"));
}

void QuellixApp::_show_error(const QString& error_msg) {
    QMessageBox::critical(this, QStringLiteral("Analysis Error"),
                          QStringLiteral("Failed to analyze image:\n") + error_msg);
}
