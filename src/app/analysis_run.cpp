#include "app/quellix_app.h"

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

// One detached worker per run. The worker never dereferences the window: everything it hands
// back is a call queued for the interface thread in a mailbox that outlives every window,
// and each such call checks its QPointer on the interface thread before touching anything.
// Posting to the window itself would race with its destruction on the interface thread.

namespace {

std::atomic<int> g_in_flight{0};

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

// The calls pass through this mailbox under a mutex of ours, so the hand-over is visible
// to ThreadSanitizer. One wake-up per call, taken in the order posted, keeps that order.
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

// The wake-ups go through a pipe watched on the interface thread, not through Qt's event
// queue: Qt locks that queue inside its own library, where ThreadSanitizer cannot see it,
// so a worker's post would seem to race with every post the interface thread makes itself.
std::atomic<int> g_wake_fd{-1};

void run_woken_calls(int read_fd) {
    char bytes[64];
    for (;;) {
        const ssize_t n = ::read(read_fd, bytes, sizeof bytes);
        if (n <= 0) return;  // drained (EAGAIN) or closed
        for (ssize_t i = 0; i < n; ++i) run_next_posted_call();
    }
}

// Interface thread; before the first worker starts.
void ensure_wakeup() {
    if (g_wake_fd.load() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // Qt's queue serves instead
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp,
                     [read_fd = fds[0]] { run_woken_calls(read_fd); });
    g_wake_fd.store(fds[1]);
}

template <typename F>
void post_to_interface_thread(F&& call) {
    {
        std::lock_guard lock(g_mailbox_mutex);
        g_mailbox.emplace_back(std::forward<F>(call));
    }
    const char wake = 1;
    const int fd = g_wake_fd.load();
    if (fd < 0 || ::write(fd, &wake, 1) != 1)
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

    ensure_wakeup();
    analyze_btn->setEnabled(false);
    analyze_btn->setText(QString::fromUtf8("🔄 Analyzing..."));
    run_clock.start();
    _update_cancel_caption();
    cancel_btn->show();
    run_clock_timer->start();

    const quint64 run_number = ++analysis_run_count;
    _note_run_started();
    std::string path = QFile::encodeName(current_image_path).toStdString();
    g_in_flight.fetch_add(1);
    try {
        std::thread(&QuellixApp::_perform_analysis, api, std::move(path),
                    QPointer<QuellixApp>(this), image_load_count, run_number,
                    std::shared_ptr<const std::atomic<bool>>(run_cancel))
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
                                   quint64 run_number,
                                   std::shared_ptr<const std::atomic<bool>> cancel) {
    // A report or failure box belongs to the image the run was started for; after another
    // load it would describe the wrong picture, so it is dropped. A cancelled run shows
    // nothing: the flag is set on the interface thread, where these checks run too.
    auto still_showing_run_image = [load_count, cancel](const QPointer<QuellixApp>& w) {
        return w && w->image_load_count == load_count && !cancel->load();
    };

    try {
        AnalysisResult result = api.analyze_image(image_path, 30, cancel.get());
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
        post_to_interface_thread([window, run_number, cancel] {
            if (window && window->analysis_run_count == run_number && !cancel->load())
                window->_reset_analyze_button();
        });
    } catch (...) {
    }
    g_in_flight.fetch_sub(1);
}

void QuellixApp::_reset_analyze_button() {
    analyze_btn->setEnabled(true);
    analyze_btn->setText(QString::fromUtf8("🔍 Analyze Image"));
    run_clock_timer->stop();
    // Keyboard focus on a button that goes away would be lost to nowhere.
    if (cancel_btn->hasFocus()) analyze_btn->setFocus();
    cancel_btn->hide();
}

void QuellixApp::cancel_analysis() {
    if (cancel_btn->isHidden()) return;  // no run in flight
    run_cancel->store(true);
    run_cancel = std::make_shared<std::atomic<bool>>(false);
    _reset_analyze_button();
}

void QuellixApp::_update_cancel_caption() {
    const qint64 seconds = run_clock.isValid() ? run_clock.elapsed() / 1000 : 0;
    cancel_btn->setText(QString::fromUtf8("✖ Cancel (%1 s)").arg(seconds));
}

void QuellixApp::_show_error(const QString& error_msg) {
    QMessageBox::critical(this, QStringLiteral("Analysis Error"),
                          QStringLiteral("Failed to analyze image:\n") + error_msg);
}
