// The history with many entries: how long a file-name search and the "checked before"
// look-up by SHA-256 take, and how long opening the file takes (its quick check included).
// Prints the median and the slowest of many runs of each. Not a test.
//
//   quellix-bench-history [ENTRIES (default 100000)] [FILE (default: a temporary folder)]
//
// A file that already holds ENTRIES entries is reused.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QTemporaryDir>

#include "history/history_store.h"

namespace {

using quellix::history::Entry;
using quellix::history::Query;
using quellix::history::Store;
using Clock = std::chrono::steady_clock;

// Hashes the decimal text of the index into 64 lower-case hex digits. The result depends on the
// index alone, so the look-ups below can recompute the digest of a stored entry without reading it
// back.
QString digest_of(int i) {
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex());
}

// Names like a photographer's folders: camera numbering, a few words, now and then a rare one.
QString path_of(int i) {
    // Index 54321 gives year 2021 (54321 % 7 is 1), word "protest" (54321 % 8 is 1) and the name
    // protest-IMG_054321.jpg.
    static const char* words[] = {"beach", "protest", "portrait", "street", "harbour", "market", "summit", "flood"};
    return QStringLiteral("/home/ana/Pictures/inbox/%1/%2-IMG_%3.jpg")
        .arg(2020 + i % 7)
        .arg(QLatin1String(words[i % 8]))
        .arg(i, 6, 10, QLatin1Char('0'));
}

struct Figures {
    double median_ms, max_ms;
    std::size_t found;
};

// Needs at least one run, as it indexes the sorted times. With an even count the median is the
// upper of the two middle values: 50 runs give ms[25]. The count kept is that of the last run.
Figures measure(int runs, const std::function<std::size_t()>& work) {
    std::vector<double> ms;
    std::size_t found = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        found = work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back(), found};
}

// The goal is held against the slowest run, not the median: a median of 3 ms with one run of 51 ms
// misses a goal of 50.
void print(const char* what, const Figures& f, double goal_ms) {
    std::printf("  %-52s median %7.2f ms  slowest %7.2f ms  (%zu found; goal %.0f ms: %s)\n", what, f.median_ms,
                f.max_ms, f.found, goal_ms, f.max_ms <= goal_ms ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    // Declared before the stores, so it is destroyed after them and the folder is removed only
    // once they are gone.
    QTemporaryDir dir;
    const QString path = argc > 2 ? QString::fromLocal8Bit(argv[2]) : dir.filePath(QStringLiteral("history.sqlite"));

    {
        // Lives only in this block, so it is gone before the opening is timed.
        Store store(path);
        if (!store.ok()) {
            std::fprintf(stderr, "quellix-bench-history: %s\n", store.error().toLocal8Bit().constData());
            return 1;
        }
        const qint64 have = store.count();
        if (have < entries) {
            std::printf("filling %s with %d entries...\n", path.toLocal8Bit().constData(), entries);
            // Answers of the size the local service gives (about 2.5 KB).
            const std::string answers = "{\"deepfake_analysis\":{\"success\":true,\"status_code\":200,\"data\":{\"note\":\"" +
                                        std::string(2400, 'n') + "\"}},\"exif_analysis\":null,\"error\":\"\"}";
            const auto start = Clock::now();
            // Continues from the stored count: a file with 40000 entries gets indexes 40000 and
            // up, which relies on the earlier ones having been filled the same way.
            for (int i = int(have); i < entries; ++i) {
                Entry e;
                // One second apart and rising with the index; the last entry lies one second in
                // the past.
                e.checked_at = QDateTime::currentDateTimeUtc().addSecs(i - entries);
                e.path = path_of(i);
                e.size = 100000 + i;
                e.sha256 = digest_of(i);
                e.service = i % 10 ? QStringLiteral("http://127.0.0.1:8000") : QStringLiteral("https://analysis.example");
                e.verdict = i % 3 ? QStringLiteral("authentic") : QStringLiteral("suspicious");
                e.answers = answers;
                if (!store.add(e)) {
                    std::fprintf(stderr, "quellix-bench-history: %s\n", store.error().toLocal8Bit().constData());
                    return 1;
                }
            }
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("  %d entries written one transaction each in %.1f s (%.0f entries/s)\n", entries - int(have), s,
                        (entries - have) / s);
        }
    }
    std::printf("history of %d entries, %.1f MB\n", entries, QFileInfo(path).size() / 1e6);

    // Each run's time includes destroying the Store as well as opening it.
    const Figures open = measure(5, [&] {
        Store store(path);
        return std::size_t(store.ok());
    });
    std::printf("  %-52s median %7.2f ms  slowest %7.2f ms\n", "open (with its quick check)", open.median_ms, open.max_ms);

    Store store(path);
    // The returned function outlives these parameters, so it holds copies of both strings; only
    // the store is captured by reference.
    auto search = [&](const QString& name, const QString& verdict = {}) {
        return [&store, name, verdict] {
            Query q;
            q.name = name;
            q.verdict = verdict;
            return store.search(q).size();
        };
    };
    print("name search, common word (\"beach\", first 1000)", measure(50, search(QStringLiteral("beach"))), 50);
    // Matches a generated name only when there are more than 54321 entries.
    print("name search, one file (\"IMG_054321\")", measure(50, search(QStringLiteral("IMG_054321"))), 50);
    print("name search, no match", measure(50, search(QStringLiteral("nowhere"))), 50);
    // With the default 100000 entries every six-digit number starts with 0, so the verdict does
    // the narrowing, to the 33334 multiples of 3.
    print("name search and verdict (\"img_0\", suspicious)",
          measure(50, search(QStringLiteral("img_0"), QStringLiteral("suspicious"))), 50);
    int probe = 0;
    // The stride scatters the look-ups over the history: probe 13 gives 102947 % 100000 = 2947.
    // Computing the digest is part of the time.
    print("checked-before look-up, a known digest", measure(200, [&] {
              return std::size_t(store.latest_with_digest(digest_of((probe++ * 7919) % entries)).has_value());
          }), 5);
    // The counter carries on from 200, so by default this asks for indexes 100200 to 100399, past
    // those the fill writes.
    print("checked-before look-up, an unknown digest", measure(200, [&] {
              return std::size_t(store.latest_with_digest(digest_of(entries + probe++)).has_value());
          }), 5);
    // A missed goal shows only in the printed text, not in the exit status.
    return 0;
}
