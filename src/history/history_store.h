#pragma once

// The history of checks: one SQLite file (Qt SQL, QSQLITE) that the window and quellix-scan
// both write. Each entry is one analysis: when, which file (path, size, SHA-256), which
// service, the verdict and the service's raw answers; never the image itself.
//
// A Store is one connection and belongs to the thread that made it. Several stores, in one
// process or several, may write the same file at once: the file is in WAL mode, writers
// wait for each other (busy time-out) and retry, and each entry is one transaction, so a
// process killed mid-write loses at most the entry it was writing.
//
// A file that cannot be read as a history (damaged, not a database, or written by a newer
// version) is never written over: it is renamed aside, `notice()` says so, and a new one is
// started in its place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace quellix::history {

struct Entry {
    qint64 id = 0;
    QDateTime checked_at;   // when the analysis finished
    QString path;
    qint64 size = 0;
    QString sha256;         // lower-case hex
    QString service;        // the service's address
    QString verdict;        // the verdict kind: "authentic", "suspicious", ...
    std::string answers;    // the raw answers as JSON (analysis_json.h); empty in search results
    QString report_pdf;     // the saved report's files, when it was saved
    QString report_json;

    QString file_name() const;
};

// What to list. Empty texts and invalid times match everything.
struct Query {
    QString name;           // part of the file name, in any letter case
    QString verdict;        // exactly this verdict kind
    QString service;        // exactly this service
    QDateTime from;         // checked at or after
    QDateTime until;        // checked before
    int limit = 1000;
};

// The schema's steps: step i takes a file of version i to version i + 1. Version 0 is a
// new, empty file. Each step is a list of SQL statements, run in one transaction with the
// version bump, so a failing step leaves the file as it was.
using Migrations = std::vector<std::vector<QString>>;
const Migrations& schema_migrations();

// The version this build writes: the number of steps.
int current_version();

// <user data folder>/Quellix/history.sqlite. The folder is named rather than taken from
// the program's own name, so the window and quellix-scan find the same file.
QString default_path();

class Store {
public:
    explicit Store(const QString& path, const Migrations& migrations = schema_migrations());
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }
    // Set when the file found there was renamed aside; says why and where it went.
    QString notice() const { return notice_; }
    QString path() const { return path_; }
    int version() const;

    // The new entry's id, or nothing (then error() says why).
    std::optional<qint64> add(const Entry& entry);
    bool set_report_paths(qint64 id, const QString& pdf, const QString& json);
    bool remove(qint64 id);
    bool remove_all();

    // Newest first, without the answers.
    std::vector<Entry> search(const Query& query);
    // One entry with its answers.
    std::optional<Entry> entry(qint64 id);
    // The newest entry of a file with this SHA-256, without its answers.
    std::optional<Entry> latest_with_digest(const QString& sha256);
    // The services that appear in the history, for a filter's choices.
    QStringList services();
    qint64 count();

private:
    bool open_connection();
    void close_connection();
    // Reads the file's version and checks it; says why when it must be set aside.
    enum class Readable { yes, no, busy };
    Readable readable(int max_version, QString& reason);
    bool set_aside(const QString& reason);
    bool prepare(const Migrations& migrations);
    // Runs `work` in one write transaction, retrying while other writers hold the file.
    template <typename Work>
    bool write(Work&& work);

    QString path_;
    QString connection_;
    QSqlDatabase db_;
    bool ok_ = false;
    QString error_;
    QString notice_;
};

}  // namespace quellix::history
