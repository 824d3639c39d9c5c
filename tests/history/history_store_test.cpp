/*
 * Exercises the check history kept in SQLite: the JSON form of results, searching and deleting,
 * replacing unreadable files, schema migrations, and several threads or processes using one file.
 * Tests write through Store, or through Worker, which runs posted jobs on a store of its own, and
 * then reopen the file or read it with RawFile, so that they judge what reached the disk. Stores
 * are often closed by an inner scope for that reason. The crash and concurrency tests start a
 * separate writer program and compare the ids it printed with the ids stored.
 */
#include <chrono>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "history/history_worker.h"
#include "service/analysis_json.h"
#include "support/child_process.h"

namespace {

using quellix::history::Entry;
using quellix::history::Migrations;
using quellix::history::Query;
using quellix::history::Store;
using quellix::testing::ChildProcess;

// The digest and answers are the same for every entry, so tests that depend on a digest must set
// their own. The default time is evaluated at each call, not once.
Entry make_entry(const QString& path, const QString& verdict = QStringLiteral("authentic"),
                 const QString& service = QStringLiteral("http://127.0.0.1:8000"),
                 QDateTime at = QDateTime::currentDateTimeUtc()) {
    Entry e;
    e.checked_at = at;
    e.path = path;
    e.size = 4242;
    e.sha256 = QString(64, QLatin1Char('a'));
    e.service = service;
    e.verdict = verdict;
    e.answers = R"({"deepfake_analysis":null,"exif_analysis":null,"error":"x"})";
    return e;
}

// Keeps the order of the result, so comparing the list checks the sorting as well.
std::vector<QString> names_of(const std::vector<Entry>& entries) {
    std::vector<QString> names;
    for (const Entry& e : entries) names.push_back(e.file_name());
    return names;
}

// A file that is missing or cannot be opened reads as empty, so a journal that SQLite has already
// removed counts as containing nothing.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The assert leaves only this helper, not the calling test. The folder must exist already, as
// QFile does not create it.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

std::set<qint64> ids_printed(const QString& out_path) {
    std::set<qint64> ids;
    // The text ends with a newline, which makes the last piece of the split empty; without the
    // check it would be counted as id 0.
    for (const QByteArray& line : read_all(out_path).split('\n'))
        if (!line.isEmpty()) ids.insert(line.toLongLong());
    return ids;
}

std::set<qint64> ids_stored(const QString& db_path) {
    Store store(db_path);
    std::set<qint64> ids;
    Query all;
    // Set far above what the tests write, so that the limit cannot cut the list short and make
    // stored entries look lost.
    all.limit = 1'000'000;
    for (const Entry& e : store.search(all)) ids.insert(e.id);
    return ids;
}

// Raw SQL on a file, for setting up layouts and reading what the store left.
class RawFile {
public:
    // Each object gets its own connection name, "raw-1", "raw-2" and so on, because addDatabase
    // with a name in use would replace that connection.
    explicit RawFile(const QString& path) : name_(QStringLiteral("raw-%1").arg(++number_)) {
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db_.setDatabaseName(path);
        db_.open();
    }
    ~RawFile() {
        db_.close();
        // Drops the last handle before removeDatabase, which complains about a connection still in
        // use when a QSqlDatabase refers to it.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    QVariant value(const QString& sql) {
        QSqlQuery q(db_);
        // First column of the first row, or a null QVariant when the statement fails or gives no
        // row.
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }
    bool exec(const QString& sql) { return QSqlQuery(db_).exec(sql); }

private:
    static inline int number_ = 0;
    QString name_;
    QSqlDatabase db_;
};

class History : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The folder "h" does not exist at first, so opening a store here also covers creating it.
    QString db_path() const { return dir.filePath(QStringLiteral("h/history.sqlite")); }
};

TEST(AnalysisJson, RoundTripsEveryShapeOfResult) {
    AnalysisResult both;
    both.deepfake_analysis = EndpointResult{true, 200, Payload::parse(R"({"raw_score":0.25,"n":3,"x":[1,2.5]})"), {}};
    both.exif_analysis = EndpointResult{true, 200, Payload::parse(R"({"exif_data":{"Make":"Cam"}})"), {}};
    AnalysisResult failures;
    // The optional fields vary on purpose: this failure has a status but no body, the next has
    // neither because no response came.
    failures.deepfake_analysis = EndpointResult{false, 503, {}, "HTTP 503: busy"};
    failures.exif_analysis = EndpointResult{false, {}, {}, "Connection refused"};
    AnalysisResult escaped;
    escaped.error = "out of memory";
    AnalysisResult text_body;
    // A body that was not JSON is held as a JSON string, and has to come back as a string rather
    // than be parsed.
    text_body.deepfake_analysis = EndpointResult{true, 200, Payload("not json"), {}};

    for (const AnalysisResult& original : {both, failures, escaped, text_body}) {
        const std::string stored = quellix::analysis_to_json(original).dump();
        // Goes through text and back, as a stored entry does, instead of handing the JSON object
        // straight over.
        const auto back = quellix::analysis_from_json(Payload::parse(stored));
        ASSERT_TRUE(back) << stored;
        // Serialising the copy must give the same text, which compares every stored field at once,
        // including absent ones.
        EXPECT_EQ(quellix::analysis_to_json(*back).dump(), stored);
        ASSERT_EQ(back->deepfake_analysis.has_value(), original.deepfake_analysis.has_value());
        if (original.deepfake_analysis && original.deepfake_analysis->data) {
            // An integer stays an integer and a fraction a fraction.
            EXPECT_EQ(*back->deepfake_analysis->data, *original.deepfake_analysis->data);
        }
        EXPECT_EQ(back->error, original.error);
    }
}

TEST(AnalysisJson, RefusesWhatIsNotAResult) {
    // In turn: an array, a string, a number in place of an endpoint, an endpoint without
    // "success", a status given as text, and an error that is not text. All are valid JSON, so it
    // is the shape that gets refused.
    for (const char* text : {R"([])", R"("x")", R"({"deepfake_analysis":5})",
                             R"({"deepfake_analysis":{"status_code":200}})",
                             R"({"exif_analysis":{"success":true,"status_code":"200"}})", R"({"error":3})"}) {
        EXPECT_FALSE(quellix::analysis_from_json(Payload::parse(text))) << text;
    }
}

TEST_F(History, KeepsEntriesAcrossOpeningsInWalMode) {
    qint64 id = 0;
    {
        Store store(db_path());
        ASSERT_TRUE(store.ok()) << store.error().toStdString();
        // A notice is for a file that had to be set aside. Creating the first history is not such
        // a case.
        EXPECT_TRUE(store.notice().isEmpty());
        Entry e = make_entry(QStringLiteral("/p/one.jpg"));
        e.report_pdf = QStringLiteral("/p/one-quellix-report.pdf");
        const auto added = store.add(e);
        ASSERT_TRUE(added);
        id = *added;
    }
    // The first store was closed by its scope, so whatever is read from here on came from the
    // file.
    Store again(db_path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.version(), quellix::history::current_version());
    const auto e = again.entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, QStringLiteral("/p/one.jpg"));
    EXPECT_EQ(e->size, 4242);
    EXPECT_EQ(e->answers, R"({"deepfake_analysis":null,"exif_analysis":null,"error":"x"})");
    EXPECT_EQ(e->report_pdf, QStringLiteral("/p/one-quellix-report.pdf"));
    // Never set on the entry, so it comes back empty while its sibling keeps its path.
    EXPECT_TRUE(e->report_json.isEmpty());
    RawFile raw(db_path());
    // WAL mode is recorded in the file, which is why a plain connection that never asked for it
    // sees it.
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
}

TEST_F(History, SearchesByNameVerdictServiceAndTime) {
    Store store(db_path());
    ASSERT_TRUE(store.ok());
    // A fixed moment with the entries one day apart, so the expected order does not depend on the
    // clock.
    const QDateTime t0 = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    const QString local = QStringLiteral("http://127.0.0.1:8000");
    const QString remote = QStringLiteral("https://analysis.example");
    ASSERT_TRUE(store.add(make_entry(QStringLiteral("/in/Beach.JPG"), QStringLiteral("authentic"), local, t0)));
    ASSERT_TRUE(store.add(make_entry(QStringLiteral("/in/beach-2.png"), QStringLiteral("deepfake"), remote, t0.addDays(1))));
    // Its folder is called "beach" but its name is not, so a search over the whole path would
    // wrongly return it.
    ASSERT_TRUE(store.add(make_entry(QStringLiteral("/beach/city.jpg"), QStringLiteral("suspicious"), local, t0.addDays(2))));
    // Serves two cases: SQLite's own case folding covers only ASCII letters, and the name holds
    // both wildcards of LIKE.
    ASSERT_TRUE(store.add(make_entry(QStringLiteral("/in/ÉTÉ 100%_x.jpg"), QStringLiteral("deepfake"), local, t0.addDays(3))));
    ASSERT_TRUE(store.add(make_entry(QStringLiteral("/in/'); DROP TABLE checks; --.jpg"), QStringLiteral("inconclusive"),
                                     local, t0.addDays(4))));

    struct Case {
        const char* what;
        Query query;
        std::vector<QString> names;  // newest first
    };
    // Starts from a default Query and sets only what the lambda names, so each case shows just the
    // filters it is about.
    auto q = [](auto&& set) {
        Query query;
        set(query);
        return query;
    };
    const std::vector<Case> cases = {
        {"everything, newest first", Query{},
         {QStringLiteral("'); DROP TABLE checks; --.jpg"), QStringLiteral("ÉTÉ 100%_x.jpg"), QStringLiteral("city.jpg"),
          QStringLiteral("beach-2.png"), QStringLiteral("Beach.JPG")}},
        // The file name only, not its folder; in any letter case.
        {"name, any case", q([](Query& x) { x.name = QStringLiteral("BEACH"); }),
         {QStringLiteral("beach-2.png"), QStringLiteral("Beach.JPG")}},
        {"name beyond ASCII", q([](Query& x) { x.name = QStringLiteral("été"); }), {QStringLiteral("ÉTÉ 100%_x.jpg")}},
        // Wildcards of LIKE are plain characters here.
        {"percent and underscore are literal", q([](Query& x) { x.name = QStringLiteral("%_"); }),
         {QStringLiteral("ÉTÉ 100%_x.jpg")}},
        {"a quote does not reach the SQL", q([](Query& x) { x.name = QStringLiteral("'); drop"); }),
         {QStringLiteral("'); DROP TABLE checks; --.jpg")}},
        {"verdict", q([](Query& x) { x.verdict = QStringLiteral("deepfake"); }),
         {QStringLiteral("ÉTÉ 100%_x.jpg"), QStringLiteral("beach-2.png")}},
        {"service", q([&](Query& x) { x.service = remote; }), {QStringLiteral("beach-2.png")}},
        {"from is inclusive, until is not", q([&](Query& x) {
             // From 2 March up to but not including 4 March: the entries of the 2nd and 3rd are
             // returned, and the one made exactly on the 4th is left out.
             x.from = t0.addDays(1);
             x.until = t0.addDays(3);
         }),
         {QStringLiteral("city.jpg"), QStringLiteral("beach-2.png")}},
        {"all filters together", q([&](Query& x) {
             // Beach-2.png passes the name filter but has another verdict and service, so the
             // filters have to be joined with AND to leave a single entry.
             x.name = QStringLiteral("beach");
             x.verdict = QStringLiteral("authentic");
             x.service = local;
             x.until = t0.addDays(1);
         }),
         {QStringLiteral("Beach.JPG")}},
        {"limit keeps the newest", q([](Query& x) { x.limit = 2; }),
         {QStringLiteral("'); DROP TABLE checks; --.jpg"), QStringLiteral("ÉTÉ 100%_x.jpg")}},
        {"nothing matches", q([](Query& x) { x.name = QStringLiteral("nowhere"); }), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(store.search(c.query)), c.names) << c.what;
    // Still five, so the name containing DROP TABLE was stored and searched for as plain text.
    EXPECT_EQ(store.count(), 5);
    // Each service once, although four of the five entries share the local one.
    EXPECT_EQ(store.services(), QStringList({local, remote}));
}

TEST_F(History, FindsTheNewestCheckOfADigest) {
    Store store(db_path());
    Entry first = make_entry(QStringLiteral("/a/first.jpg"), QStringLiteral("authentic"));
    first.sha256 = QString(64, QLatin1Char('b'));
    Entry second = make_entry(QStringLiteral("/b/copy.jpg"), QStringLiteral("suspicious"));
    // Same digest as the first entry but in capitals. Unless case is evened out, the lookup would
    // miss it and return the older check.
    second.sha256 = QString(64, QLatin1Char('B'));  // stored in lower case
    ASSERT_TRUE(store.add(first));
    const auto second_id = store.add(second);
    // Newest of all, but with another digest, so returning simply the latest entry would be wrong.
    ASSERT_TRUE(store.add(make_entry(QStringLiteral("/c/other.jpg"))));

    const auto found = store.latest_with_digest(QString(64, QLatin1Char('b')));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, *second_id);
    EXPECT_EQ(found->verdict, QStringLiteral("suspicious"));
    // Answers were stored with the entry, so empty here means this lookup leaves them out; entry()
    // is the call that loads them.
    EXPECT_TRUE(found->answers.empty());
    EXPECT_FALSE(store.latest_with_digest(QString(64, QLatin1Char('c'))));
}

TEST_F(History, DeletesOneOrAllAndNeverReusesAnId) {
    Store store(db_path());
    const auto a = store.add(make_entry(QStringLiteral("/a.jpg")));
    const auto b = store.add(make_entry(QStringLiteral("/b.jpg")));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(store.set_report_paths(*a, QStringLiteral("/a.pdf"), QStringLiteral("/a.json")));
    EXPECT_EQ(store.entry(*a)->report_json, QStringLiteral("/a.json"));

    // Removes the highest id on purpose: a plain SQLite integer key takes the largest id present
    // plus one, and would hand this very id out again.
    ASSERT_TRUE(store.remove(*b));
    EXPECT_FALSE(store.entry(*b));
    EXPECT_EQ(names_of(store.search({})), std::vector<QString>{QStringLiteral("a.jpg")});
    // A link to a deleted check must not open a newer one.
    const auto c = store.add(make_entry(QStringLiteral("/c.jpg")));
    ASSERT_TRUE(c);
    EXPECT_GT(*c, *b);

    ASSERT_TRUE(store.remove_all());
    EXPECT_EQ(store.count(), 0);
    RawFile raw(db_path());
    // Answers live in a table of their own, which has to be emptied along with the checks.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT count(*) FROM answers")).toInt(), 0);
    // Deleted rows are overwritten, not left readable in the file.
    EXPECT_FALSE(read_all(db_path()).contains("/a.jpg"));
    EXPECT_FALSE(read_all(db_path() + QStringLiteral("-wal")).contains("/a.jpg"));
}

TEST_F(History, SetsAnUnreadableFileAsideAndStartsANewOne) {
    // A real history, cut short: its header is sound but its pages are not all there.
    QByteArray truncated;
    {
        const QString donor = dir.filePath(QStringLiteral("donor.sqlite"));
        {
            Store store(donor);
            // Enough rows to make the file larger than the three pages kept below, so that cutting
            // it really loses some.
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.add(make_entry(QStringLiteral("/p/%1.jpg").arg(i))));
        }
        // Read after the store has closed: the last connection to close moves the journal's
        // content into the main file, which is incomplete until then.
        truncated = read_all(donor).left(3 * 4096);
        ASSERT_GT(truncated.size(), 4096);
    }
    QByteArray newer;
    {
        const QString donor = dir.filePath(QStringLiteral("newer.sqlite"));
        {
            Store store(donor);
            ASSERT_TRUE(store.add(make_entry(QStringLiteral("/p/kept.jpg"))));
        }
        // The temporary closes its connection at the end of this statement, so the bytes read next
        // contain the changed version.
        RawFile(donor).exec(QStringLiteral("PRAGMA user_version = 99"));
        newer = read_all(donor);
    }
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* reason;
    };
    // The first has no SQLite signature at all. The second has the full signature, with its
    // closing zero byte, but nonsense behind it, so it counts as a damaged database and not as a
    // foreign file.
    const Case cases[] = {
        {"not a database", QByteArray("this is not a history file\n").repeated(300), "not a history file"},
        {"a database with a damaged header", QByteArray("SQLite format 3").append('\0').append(QByteArray(5000, '\x7f')),
         "damaged"},
        {"truncated", truncated, "damaged"},
        {"from a newer version", newer, "newer version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(dir.path()).mkpath(QStringLiteral("h"));
        write_file(db_path(), c.bytes);
        // A file that is not SQLite keeps the journal beside it; SQLite itself decides what a
        // real database's journal holds.
        const bool foreign = !c.bytes.startsWith("SQLite");
        // A journal left in place would end up beside the new database under the name SQLite looks
        // for.
        if (foreign) write_file(db_path() + QStringLiteral("-wal"), QByteArray("journal of the old file"));

        Store store(db_path());
        ASSERT_TRUE(store.ok()) << store.error().toStdString();
        EXPECT_TRUE(store.notice().contains(QLatin1String(c.reason))) << store.notice().toStdString();
        EXPECT_EQ(store.count(), 0);
        ASSERT_TRUE(store.add(make_entry(QStringLiteral("/new.jpg"))));

        // The old file is kept whole, under the name the notice gives, with its journal.
        const QStringList aside = QDir(dir.filePath(QStringLiteral("h"))).entryList({QStringLiteral("*.unreadable-*")});
        // Two names for a foreign file, the file and its journal, and one otherwise.
        ASSERT_EQ(aside.size(), foreign ? 2 : 1) << aside.join(QLatin1Char(' ')).toStdString();
        // The name of the main file ends in a digit and that of its journal in "-wal", so the
        // pattern picks the former.
        const QString kept = dir.filePath(QStringLiteral("h/") + aside.filter(QRegularExpression(QStringLiteral("\\d$"))).value(0));
        EXPECT_EQ(read_all(kept), c.bytes);
        EXPECT_TRUE(store.notice().contains(QDir::toNativeSeparators(kept)));
        if (foreign) {
            EXPECT_EQ(read_all(kept + QStringLiteral("-wal")), QByteArray("journal of the old file"));
        }
        // The cases share one path, so the folder is cleared to keep the next count of set-aside
        // files from including this one.
        QDir(dir.filePath(QStringLiteral("h"))).removeRecursively();
    }
}

// The schema's steps, on a made-up earlier layout: version 1 kept only the path, version 2
// adds the verdict.
const Migrations made_up_v1 = {{QStringLiteral("CREATE TABLE checks (id INTEGER PRIMARY KEY, path TEXT NOT NULL)")}};

TEST_F(History, MigratesAnEarlierLayoutStepByStepAndKeepsItsRows) {
    {
        // The second argument replaces the built-in steps. The version equals the number of steps
        // applied, so one step gives 1.
        Store old(db_path(), made_up_v1);
        ASSERT_TRUE(old.ok());
        EXPECT_EQ(old.version(), 1);
    }
    // Inserted with plain SQL, as this layout lacks the columns that an Entry fills.
    RawFile(db_path()).exec(QStringLiteral("INSERT INTO checks (path) VALUES ('/old/one.jpg')"));

    Migrations v2 = made_up_v1;
    // One step of two statements, appended after the first. A file at version 1 must run only this
    // one, since repeating CREATE TABLE would fail.
    v2.push_back({QStringLiteral("ALTER TABLE checks ADD COLUMN verdict TEXT NOT NULL DEFAULT 'unavailable'"),
                  QStringLiteral("CREATE INDEX checks_by_verdict ON checks (verdict)")});
    {
        Store migrated(db_path(), v2);
        ASSERT_TRUE(migrated.ok()) << migrated.error().toStdString();
        EXPECT_TRUE(migrated.notice().isEmpty());
        EXPECT_EQ(migrated.version(), 2);
    }
    RawFile raw(db_path());
    // The old row is still there and has taken the default verdict, which it could not have had
    // before.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT path || ' ' || verdict FROM checks")).toString(),
              QStringLiteral("/old/one.jpg unavailable"));
}

TEST_F(History, AFailingStepLeavesTheFileAsItWas) {
    {
        Store old(db_path(), made_up_v1);
        ASSERT_TRUE(old.ok());
    }
    RawFile(db_path()).exec(QStringLiteral("INSERT INTO checks (path) VALUES ('/old/one.jpg')"));
    Migrations broken = made_up_v1;
    // The first statement succeeds and the second fails, so the step breaks off halfway with a
    // column already added.
    broken.push_back({QStringLiteral("ALTER TABLE checks ADD COLUMN verdict TEXT"),
                      QStringLiteral("INSERT INTO no_such_table VALUES (1)")});
    {
        Store failed(db_path(), broken);
        EXPECT_FALSE(failed.ok());
        EXPECT_FALSE(failed.error().isEmpty());
        EXPECT_TRUE(failed.notice().isEmpty());  // a sound file is not set aside
    }
    RawFile raw(db_path());
    EXPECT_EQ(raw.value(QStringLiteral("PRAGMA user_version")).toInt(), 1);
    // Two columns, id and path. Three would mean the added column survived the failed step.
    EXPECT_EQ(raw.value(QStringLiteral("SELECT count(*) FROM pragma_table_info('checks')")).toInt(), 2);
    EXPECT_EQ(raw.value(QStringLiteral("SELECT path FROM checks")).toString(), QStringLiteral("/old/one.jpg"));
}

TEST_F(History, AWriterKilledMidWriteLosesAtMostThatEntry) {
    // A fixed seed, so the sequence of delays is the same in every run.
    std::mt19937 random(7);
    std::set<qint64> printed_before;
    // All rounds use the same file, so each one also opens a history that earlier kills have left
    // behind.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const QString out = dir.filePath(QStringLiteral("out-%1").arg(round));
        ChildProcess writer;
        ASSERT_TRUE(writer.start(QStringLiteral(HISTORY_WRITER), {db_path(), QStringLiteral("0"), QStringLiteral("k")},
                                 out, dir.filePath(QStringLiteral("err"))));
        // Waits until the writer is well under way; killing it during start-up would test nothing.
        ASSERT_TRUE(quellix::testing::wait_until([&] { return ids_printed(out).size() >= 20; }));
        // Up to 20 milliseconds, so that the kills fall at different points of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(writer.pid(), SIGKILL);
        ASSERT_TRUE(writer.wait_for_exit(std::chrono::seconds(10)));

        // What must be present is everything found after the previous round plus what this writer
        // has reported.
        std::set<qint64> printed = printed_before;
        printed.merge(ids_printed(out));
        {
            Store store(db_path());
            ASSERT_TRUE(store.ok()) << store.error().toStdString();
            // Recovering from the kill has to be silent: treating the file as unreadable would set
            // the whole history aside.
            EXPECT_TRUE(store.notice().isEmpty()) << store.notice().toStdString();
        }
        EXPECT_EQ(RawFile(db_path()).value(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        const std::set<qint64> stored = ids_stored(db_path());
        // Every committed entry is there; at most the one being written when the kill came
        // is there without having been reported.
        for (qint64 id : printed) ASSERT_TRUE(stored.count(id)) << id;
        // The writer prints an id after storing it, so one entry may be stored but unreported.
        // With 60 from before and 25 printed, 85 or 86 are accepted.
        EXPECT_LE(stored.size(), printed.size() + 1);
        // Takes the stored ids, not the printed ones, so an unreported entry is known from now on
        // and the allowance of one does not add up over the rounds.
        printed_before = stored;
    }
}

TEST_F(History, AWorkerWhoseOpeningFailedOpensAgainForTheNextJob) {
    // A plain file with the folder's name keeps the folder from being created, so the first
    // opening must fail.
    write_file(dir.filePath(QStringLiteral("h")), "a file where the history's folder should be");
    // Both flags start as the opposite of what is expected, so a job that never ran fails the test
    // as well.
    bool first_ok = true, second_ok = false;
    {
        quellix::history::Worker worker(db_path());
        // The job still runs, with a store that is not ok, and clears the obstacle itself, so the
        // next job is the first that can succeed.
        worker.post([&](Store& store) {
            first_ok = store.ok();
            QFile::remove(dir.filePath(QStringLiteral("h")));
        });
        // Leaving the scope destroys the worker, and the flags are read only after that. The test
        // relies on the destructor finishing the posted jobs first.
        worker.post([&](Store& store) { second_ok = store.ok() && store.add(make_entry(QStringLiteral("/later.jpg"))); });
    }
    EXPECT_FALSE(first_ok);
    EXPECT_TRUE(second_ok);
    EXPECT_EQ(Store(db_path()).count(), 1);
}

// A new file is switched to WAL by whichever opener comes first; SQLite refuses the others
// at once, without its busy wait, and they must try again rather than fail.
TEST_F(History, StoresOpeningANewFileAtTheSameMomentAllKeepIt) {
    constexpr int rounds = 20;
    constexpr int openers = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // A new folder each round, so every round starts with neither file nor folder and all
        // openers compete to create them.
        const QString path = dir.filePath(QStringLiteral("new-%1/history.sqlite").arg(round));
        // Holds each thread until all four have arrived. Started without it, the first could be
        // done before the last begins, and there would be no race.
        std::latch together(openers);
        // One slot per thread, so they can write without a lock; the checks are made on the main
        // thread after the joins.
        std::vector<QString> errors(openers);
        std::vector<std::thread> threads;
        for (int i = 0; i < openers; ++i)
            threads.emplace_back([&, i] {
                together.arrive_and_wait();
                Store store(path);
                if (!store.ok())
                    errors[std::size_t(i)] = store.error();
                else if (!store.notice().isEmpty())
                    errors[std::size_t(i)] = store.notice();
                else if (!store.add(make_entry(QStringLiteral("/at-once/%1.jpg").arg(i))))
                    errors[std::size_t(i)] = store.error();
            });
        for (std::thread& t : threads) t.join();
        for (const QString& error : errors) EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        // One entry from each opener. Fewer would mean that one of them wrote to a file another
        // had replaced.
        EXPECT_EQ(Store(path).count(), openers);
    }
}

TEST_F(History, SeveralProgramsWritingAtOnceLoseNothing) {
    { Store create(db_path()); }
    constexpr int per_writer = 150;
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int i = 0; i < 3; ++i) {
        writers.push_back(std::make_unique<ChildProcess>());
        // Each writer gets its own output and error files, so their lines cannot mix, and its own
        // tag, w0 to w2.
        ASSERT_TRUE(writers.back()->start(QStringLiteral(HISTORY_WRITER),
                                          {db_path(), QString::number(per_writer), QStringLiteral("w%1").arg(i)},
                                          dir.filePath(QStringLiteral("out-%1").arg(i)),
                                          dir.filePath(QStringLiteral("err-%1").arg(i))));
    }
    // This process writes too, through the window's worker thread.
    {
        // Runs while the three programs are writing. The closing brace destroys the worker, so
        // this process's entries are in before the writers are waited for.
        quellix::history::Worker worker(db_path());
        for (int i = 0; i < per_writer; ++i)
            worker.post([i](Store& store) { ASSERT_TRUE(store.add(make_entry(QStringLiteral("/me/%1.jpg").arg(i)))); });
    }
    std::set<qint64> printed;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writers[std::size_t(i)]->wait_for_exit(std::chrono::seconds(120)));
        // On failure the writer's error output is shown, as the exit code alone says little.
        EXPECT_EQ(writers[std::size_t(i)]->exit_code(), 0)
            << read_all(dir.filePath(QStringLiteral("err-%1").arg(i))).toStdString();
        printed.merge(ids_printed(dir.filePath(QStringLiteral("out-%1").arg(i))));
    }
    // Three times 150 gives 450. The ids go into one set, so two writers given the same id would
    // make it smaller.
    EXPECT_EQ(printed.size(), std::size_t(3 * per_writer));
    Store store(db_path());
    // 600 with this process's own 150 added.
    EXPECT_EQ(store.count(), 4 * per_writer);
    Query mine;
    mine.name = QStringLiteral("w2-");
    // Above the 150 expected, so surplus entries would show up too instead of being cut off.
    mine.limit = 1000;
    EXPECT_EQ(store.search(mine).size(), std::size_t(per_writer));
}

}  // namespace
