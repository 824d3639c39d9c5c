#include "app/interface_thread.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

namespace {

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

// Interface thread; before the first post from another thread.
void ensure_wakeup() {
    if (g_wake_fd.load() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;  // Qt's queue serves instead
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp,
                     [read_fd = fds[0]] { run_woken_calls(read_fd); });
    g_wake_fd.store(fds[1]);
}

}  // namespace

namespace quellix {

void prepare_interface_posts() { ensure_wakeup(); }

void post_to_interface_thread(std::function<void()> call) {
    {
        std::lock_guard lock(g_mailbox_mutex);
        g_mailbox.push_back(std::move(call));
    }
    const char wake = 1;
    const int fd = g_wake_fd.load();
    if (fd < 0 || ::write(fd, &wake, 1) != 1)
        QMetaObject::invokeMethod(qApp, &run_next_posted_call, Qt::QueuedConnection);
}

}  // namespace quellix
