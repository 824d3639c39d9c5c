#include "history/history_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

namespace quellix::history {

namespace {

// Every statement's values are bound; the SQL texts below are all fixed.

const Migrations migrations_v1 = {
    {
        QStringLiteral("CREATE TABLE checks ("
                       " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // ids are never reused
                       " checked_at INTEGER NOT NULL,"           // ms since the epoch, UTC
                       " path TEXT NOT NULL,"
                       " name_key TEXT NOT NULL,"                // the file name, case-folded
                       " size INTEGER NOT NULL,"
                       " sha256 TEXT NOT NULL,"
                       " service TEXT NOT NULL,"
                       " verdict TEXT NOT NULL,"
                       " report_pdf TEXT,"
                       " report_json TEXT)"),
        // The answers apart, so listing and searching read only the narrow rows.
        QStringLiteral("CREATE TABLE answers (check_id INTEGER PRIMARY KEY, json TEXT NOT NULL)"),
        QStringLiteral("CREATE INDEX checks_by_digest ON checks (sha256, id)"),
        // What a search reads, in recording order: a third of the row, so a search that
        // must look at every entry reads a third of the pages.
        QStringLiteral("CREATE INDEX checks_for_search ON checks (id, name_key, verdict, service, checked_at)"),
    },
};

// How long one statement waits for another writer before SQLite gives up, and how often a
// whole transaction is tried again after that.
constexpr int busy_timeout_ms = 5000;
constexpr int write_attempts = 6;

std::atomic<quint64> g_connection_number{0};

// SQLite answers some lock changes with BUSY at once rather than waiting in its busy
// handler: a read that must become a write, as when a new file is switched to WAL while
// another program opens it too. The opening's steps are tried again for this long.
constexpr auto opening_patience = std::chrono::seconds(10);

// Waits a little longer each time, with jitter so that two programs that collided do not
// collide again in step; false once the opening has waited long enough.
class BackOff {
public:
    bool wait() {
        if (std::chrono::steady_clock::now() - start_ >= opening_patience) return false;
        const int ms = std::min(4 << std::min(tries_++, 6), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 2 + QRandomGenerator::global()->bounded(ms / 2 + 1)));
        return true;
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int tries_ = 0;
};

bool is_busy(const QSqlError& error) {
    const QString code = error.nativeErrorCode();
    // SQLITE_BUSY and SQLITE_LOCKED, with their extended codes (the low byte).
    bool ok = false;
    const int number = code.toInt(&ok);
    if (ok && ((number & 0xff) == 5 || (number & 0xff) == 6)) return true;
    return error.databaseText().contains(QLatin1String("locked"), Qt::CaseInsensitive);
}

QString sql_error(const QSqlError& error) {
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database error") : text;
}

// SQLITE_CORRUPT and SQLITE_NOTADB say the file is damaged; anything else only that it
// could not be read.
QString unreadable_reason(const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    const bool damaged = ok && (code == 11 || code == 26);
    return (damaged ? QStringLiteral("it is damaged (%1)") : QStringLiteral("it could not be read (%1)"))
        .arg(sql_error(error));
}

qint64 ms_of(const QDateTime& time) { return time.toMSecsSinceEpoch(); }

QDateTime time_of(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// Missing, empty, or starting with SQLite's header.
bool sqlite_or_empty(const QString& path) {
    QFile file(path);
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) return true;  // SQLite reports why
    const QByteArray head = file.read(16);
    return head.isEmpty() || head == QByteArray("SQLite format 3", 16);
}

QString folded_name(const QString& path) { return QFileInfo(path).fileName().toCaseFolded(); }

const char* list_columns = "id, checked_at, path, size, sha256, service, verdict, report_pdf, report_json";

Entry entry_from(const QSqlQuery& q) {
    Entry e;
    e.id = q.value(0).toLongLong();
    e.checked_at = time_of(q.value(1).toLongLong());
    e.path = q.value(2).toString();
    e.size = q.value(3).toLongLong();
    e.sha256 = q.value(4).toString();
    e.service = q.value(5).toString();
    e.verdict = q.value(6).toString();
    e.report_pdf = q.value(7).toString();
    e.report_json = q.value(8).toString();
    return e;
}

}  // namespace

QString Entry::file_name() const { return QFileInfo(path).fileName(); }

const Migrations& schema_migrations() { return migrations_v1; }

int current_version() { return int(schema_migrations().size()); }

QString default_path() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(data).filePath(QStringLiteral("Quellix/history.sqlite"));
}

Store::Store(const QString& path, const Migrations& migrations)
    : path_(path), connection_(QStringLiteral("quellix-history-%1").arg(g_connection_number.fetch_add(1))) {
    ok_ = prepare(migrations);
}

Store::~Store() { close_connection(); }

bool Store::open_connection() {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    if (!db_.isValid()) {
        error_ = QStringLiteral("Qt's SQLite driver (QSQLITE) is not installed");
        return false;
    }
    db_.setDatabaseName(path_);
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms));
    if (!db_.open()) {
        error_ = sql_error(db_.lastError());
        return false;
    }
    return true;
}

void Store::close_connection() {
    if (!db_.isValid()) return;
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

int Store::version() const {
    QSqlQuery q(db_);
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) return -1;
    return q.value(0).toInt();
}

Store::Readable Store::readable(int max_version, QString& reason) {
    QSqlQuery q(db_);
    // The first read of the file: a file that is not a database fails here. A file held by
    // another writer for longer than the busy time-out is sound, only busy: never set aside.
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next()) {
        reason = unreadable_reason(q.lastError());
        return is_busy(q.lastError()) ? Readable::busy : Readable::no;
    }
    const int version = q.value(0).toInt();
    if (version > max_version) {
        reason = QStringLiteral("it was written by a newer version of Quellix (history version %1, this one reads up to %2)")
                     .arg(version)
                     .arg(max_version);
        return Readable::no;
    }
    if (version == 0) return Readable::yes;  // new and empty
    // The entries' table and its indexes, which every list and look-up reads; damage among
    // the answers shows when that one entry is opened. The whole file would take half a
    // second at 100,000 entries.
    if (!q.exec(QStringLiteral("PRAGMA quick_check(checks)")) || !q.next()) {
        reason = unreadable_reason(q.lastError());
        return is_busy(q.lastError()) ? Readable::busy : Readable::no;
    }
    const QString check = q.value(0).toString();
    if (check != QLatin1String("ok")) {
        reason = QStringLiteral("it is damaged (%1)").arg(check);
        return Readable::no;
    }
    return Readable::yes;
}

bool Store::set_aside(const QString& reason) {
    close_connection();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path_ + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path_ + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(path_, aside)) {
        error_ = QStringLiteral("The history file %1 cannot be used: %2, and it could not be moved aside.")
                     .arg(QDir::toNativeSeparators(path_), reason);
        return false;
    }
    // Its journal belongs to it: left behind, it would be replayed into the new file.
    for (const char* suffix : {"-wal", "-shm"}) {
        const QString side = path_ + QLatin1String(suffix);
        if (QFileInfo::exists(side) && !QFile::rename(side, aside + QLatin1String(suffix))) QFile::remove(side);
    }
    notice_ = QStringLiteral("The history file %1 could not be used: %2. It was kept as %3, and a new history was started.")
                  .arg(QDir::toNativeSeparators(path_), reason, QDir::toNativeSeparators(aside));
    return open_connection();
}

bool Store::prepare(const Migrations& migrations) {
    const QFileInfo info(path_);
    if (!QDir().mkpath(info.absolutePath())) {
        error_ = QStringLiteral("The folder %1 could not be made.").arg(QDir::toNativeSeparators(info.absolutePath()));
        return false;
    }
    const int target = int(migrations.size());
    QString reason;
    // A file that is not SQLite at all is set aside before SQLite opens it, which could
    // remove the journal beside it.
    if (!sqlite_or_empty(path_)) {
        if (!set_aside(QStringLiteral("it is not a history file"))) return false;
    } else if (!open_connection()) {
        return false;
    }
    Readable state = Readable::busy;
    for (BackOff back_off;;) {
        state = readable(target, reason);
        if (state != Readable::busy || !back_off.wait()) break;
    }
    switch (state) {
    case Readable::yes: break;
    case Readable::busy:
        error_ = QStringLiteral("The history file %1 is busy: %2").arg(QDir::toNativeSeparators(path_), reason);
        return false;
    case Readable::no:
        if (!set_aside(reason)) return false;
        break;
    }

    QSqlQuery q(db_);
    // Rows removed by a delete are overwritten, not merely unlinked: a deleted check is gone.
    q.exec(QStringLiteral("PRAGMA secure_delete = ON"));
    for (BackOff back_off; !q.exec(QStringLiteral("PRAGMA journal_mode = WAL"));) {
        if (!is_busy(q.lastError()) || !back_off.wait()) {
            error_ = sql_error(q.lastError());
            return false;
        }
    }
    // In WAL mode a commit survives the process being killed; only a power cut can take the
    // last ones back, never damage the file.
    q.exec(QStringLiteral("PRAGMA synchronous = NORMAL"));

    // Another program may be migrating the same file: the version is read again once this
    // connection holds the write lock, and only the steps still missing are run.
    return write([&](QSqlQuery& w) {
        if (!w.exec(QStringLiteral("PRAGMA user_version")) || !w.next()) return false;
        int version = w.value(0).toInt();
        if (version > target) {
            error_ = QStringLiteral("the history was moved to a newer version while it was opened");
            return false;
        }
        for (; version < target; ++version) {
            for (const QString& statement : migrations[std::size_t(version)])
                if (!w.exec(statement)) return false;
            // A pragma takes no bound value; this is our own number.
            if (!w.exec(QStringLiteral("PRAGMA user_version = %1").arg(version + 1))) return false;
        }
        return true;
    });
}

template <typename Work>
bool Store::write(Work&& work) {
    for (int attempt = 1;; ++attempt) {
        error_.clear();
        QSqlQuery q(db_);
        QSqlError failure;
        // IMMEDIATE takes the write lock at once, so a transaction never has to give up a
        // read snapshot half way (which SQLite answers with BUSY, without waiting).
        if (q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            if (work(q)) {
                if (q.exec(QStringLiteral("COMMIT"))) return true;
            }
            failure = q.lastError();
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
        } else {
            failure = q.lastError();
        }
        if (!is_busy(failure) || attempt == write_attempts) {
            if (failure.isValid() || error_.isEmpty()) error_ = sql_error(failure);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
}

std::optional<qint64> Store::add(const Entry& entry) {
    if (!ok_) return std::nullopt;
    qint64 id = 0;
    const bool done = write([&](QSqlQuery& q) {
        q.prepare(QStringLiteral(
            "INSERT INTO checks (checked_at, path, name_key, size, sha256, service, verdict, report_pdf, report_json)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        q.addBindValue(ms_of(entry.checked_at.isValid() ? entry.checked_at : QDateTime::currentDateTimeUtc()));
        q.addBindValue(entry.path);
        q.addBindValue(folded_name(entry.path));
        q.addBindValue(entry.size);
        q.addBindValue(entry.sha256.toLower());
        q.addBindValue(entry.service);
        q.addBindValue(entry.verdict);
        q.addBindValue(entry.report_pdf.isEmpty() ? QVariant() : QVariant(entry.report_pdf));
        q.addBindValue(entry.report_json.isEmpty() ? QVariant() : QVariant(entry.report_json));
        if (!q.exec()) return false;
        id = q.lastInsertId().toLongLong();
        q.prepare(QStringLiteral("INSERT INTO answers (check_id, json) VALUES (?, ?)"));
        q.addBindValue(id);
        q.addBindValue(QString::fromStdString(entry.answers));
        return q.exec();
    });
    if (!done) return std::nullopt;
    return id;
}

bool Store::set_report_paths(qint64 id, const QString& pdf, const QString& json) {
    if (!ok_) return false;
    return write([&](QSqlQuery& q) {
        q.prepare(QStringLiteral("UPDATE checks SET report_pdf = ?, report_json = ? WHERE id = ?"));
        q.addBindValue(pdf);
        q.addBindValue(json);
        q.addBindValue(id);
        return q.exec();
    });
}

bool Store::remove(qint64 id) {
    if (!ok_) return false;
    return write([&](QSqlQuery& q) {
        q.prepare(QStringLiteral("DELETE FROM answers WHERE check_id = ?"));
        q.addBindValue(id);
        if (!q.exec()) return false;
        q.prepare(QStringLiteral("DELETE FROM checks WHERE id = ?"));
        q.addBindValue(id);
        return q.exec();
    });
}

bool Store::remove_all() {
    if (!ok_) return false;
    const bool done = write([](QSqlQuery& q) {
        return q.exec(QStringLiteral("DELETE FROM answers")) && q.exec(QStringLiteral("DELETE FROM checks"));
    });
    // The journal still holds the old pages until it is folded back and emptied; a busy
    // reader elsewhere only delays that to a later checkpoint.
    if (done) QSqlQuery(db_).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    return done;
}

std::vector<Entry> Store::search(const Query& query) {
    std::vector<Entry> found;
    if (!ok_) return found;
    // Only fixed conditions are joined; every value the user typed is a bound parameter.
    QString sql = QStringLiteral("SELECT id FROM checks INDEXED BY checks_for_search WHERE 1");
    QVariantList values;
    if (!query.name.isEmpty()) {
        sql += QStringLiteral(" AND instr(name_key, ?) > 0");
        values << query.name.toCaseFolded();
    }
    if (!query.verdict.isEmpty()) {
        sql += QStringLiteral(" AND verdict = ?");
        values << query.verdict;
    }
    if (!query.service.isEmpty()) {
        sql += QStringLiteral(" AND service = ?");
        values << query.service;
    }
    if (query.from.isValid()) {
        sql += QStringLiteral(" AND checked_at >= ?");
        values << ms_of(query.from);
    }
    if (query.until.isValid()) {
        sql += QStringLiteral(" AND checked_at < ?");
        values << ms_of(query.until);
    }
    // Ids follow the order in which checks were recorded, and the table is stored in that
    // order: newest first is a backward walk that stops at the limit.
    sql += QStringLiteral(" ORDER BY id DESC LIMIT ?");
    values << qMax(0, query.limit);
    // The matching ids from the narrow index first; only their rows are read whole.
    sql = QStringLiteral("SELECT %1 FROM checks WHERE id IN (%2) ORDER BY id DESC").arg(QLatin1String(list_columns), sql);

    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant& value : values) q.addBindValue(value);
    if (!q.exec()) {
        error_ = sql_error(q.lastError());
        return found;
    }
    while (q.next()) found.push_back(entry_from(q));
    return found;
}

std::optional<Entry> Store::entry(qint64 id) {
    if (!ok_) return std::nullopt;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1, answers.json FROM checks LEFT JOIN answers ON answers.check_id = checks.id"
                             " WHERE checks.id = ?")
                  .arg(QLatin1String(list_columns)));
    q.addBindValue(id);
    if (!q.exec()) {
        error_ = sql_error(q.lastError());
        return std::nullopt;
    }
    if (!q.next()) return std::nullopt;
    Entry e = entry_from(q);
    e.answers = q.value(9).toString().toStdString();
    return e;
}

std::optional<Entry> Store::latest_with_digest(const QString& sha256) {
    if (!ok_) return std::nullopt;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM checks WHERE sha256 = ? ORDER BY id DESC LIMIT 1")
                  .arg(QLatin1String(list_columns)));
    q.addBindValue(sha256.toLower());
    if (!q.exec()) {
        error_ = sql_error(q.lastError());
        return std::nullopt;
    }
    if (!q.next()) return std::nullopt;
    return entry_from(q);
}

QStringList Store::services() {
    QStringList out;
    if (!ok_) return out;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT DISTINCT service FROM checks ORDER BY service"))) return out;
    while (q.next()) out << q.value(0).toString();
    return out;
}

qint64 Store::count() {
    if (!ok_) return 0;
    QSqlQuery q(db_);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM checks")) || !q.next()) return 0;
    return q.value(0).toLongLong();
}

}  // namespace quellix::history
