// A writer of history entries for the tests, as a program of its own: it can be killed
// mid-write, and several can write one file at once.
//
//   history_writer FILE COUNT TAG     COUNT entries (0: until killed); prints each new id
//                                     on its own line once its transaction has committed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QFile>

#include "history/history_store.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: history_writer FILE COUNT TAG\n");
        return 2;
    }
    quellix::history::Store store(QFile::decodeName(argv[1]));
    if (!store.ok()) {
        std::fprintf(stderr, "history_writer: %s\n", store.error().toLocal8Bit().constData());
        return 1;
    }
    const long count = std::stol(argv[2]);
    const QString tag = QString::fromLocal8Bit(argv[3]);
    // Answers of a realistic size, so a kill often lands inside a write.
    const std::string answers = "{\"deepfake_analysis\":{\"success\":true,\"data\":{\"note\":\"" +
                                std::string(3000, 'x') + "\"}},\"exif_analysis\":null,\"error\":\"\"}";
    for (long i = 0; count == 0 || i < count; ++i) {
        quellix::history::Entry entry;
        entry.path = QStringLiteral("/pictures/%1-%2.jpg").arg(tag).arg(i);
        entry.size = 1000 + i;
        entry.sha256 = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
        entry.service = QStringLiteral("http://127.0.0.1:8000");
        entry.verdict = QStringLiteral("authentic");
        entry.answers = answers;
        const auto id = store.add(entry);
        if (!id) {
            std::fprintf(stderr, "history_writer: %s\n", store.error().toLocal8Bit().constData());
            return 1;
        }
        // Unbuffered, so what the test reads is exactly what has committed.
        const std::string line = std::to_string(*id) + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size())) return 1;
    }
    return 0;
}
