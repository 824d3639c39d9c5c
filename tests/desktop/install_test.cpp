// `cmake --install` of this build into an empty prefix: the programs, the desktop entry and
// the theme icon, laid out so that a desktop finds and starts Quellix from them.

#include <algorithm>
#include <map>
#include <string_view>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeDatabase>
#include <QSet>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

#include "common/image_types.h"

namespace {

using Entry = std::map<QString, QString>;

// The [Desktop Entry] group as key -> value; duplicate keys are reported as a failure.
Entry read_entry(const QString& path) {
    // An unreadable file yields an empty map, so a caller has to check for that before looking up
    // keys.
    Entry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return entry;
    QTextStream in(&file);
    bool in_group = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        // Each header decides anew whether lines count, so the keys of a later group, such as an
        // action with its own Name and Exec, neither overwrite the main ones nor look like
        // duplicates.
        if (line.startsWith(QLatin1Char('['))) {
            in_group = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "Exec=env A=1 x" gives
        // the key Exec and the value "env A=1 x". A line with no '=' (-1) or with nothing before
        // it (0) is dropped.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!in_group || eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that
        // has a result. Reading goes on and the later value replaces the earlier one.
        EXPECT_FALSE(entry.count(key)) << "duplicate key " << key.toStdString();
        entry[key] = line.mid(eq + 1).trimmed();
    }
    return entry;
}

// Runs the install once for the whole suite and shares the resulting tree through static pointers.
// A test that needs a different layout builds its own folder instead of changing this one.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_ = new QTemporaryDir;
        ASSERT_TRUE(prefix_->isValid());
        QProcess install;
        // Errors and normal output land in one stream, so the log shown on failure holds both.
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(QUELLIX_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(QUELLIX_BINARY_DIR),
                       QStringLiteral("--prefix"), prefix_->path()});
        // False also when cmake could not be started at all, not just after the two minutes.
        ASSERT_TRUE(install.waitForFinished(120000));
        // Allocated only once the install has ended; a log_ that is still null tells SetUp that
        // the run never got this far.
        log_ = new QString(QString::fromLocal8Bit(install.readAll()));
        // Checked before the exit code, which means nothing after a crash.
        ASSERT_EQ(install.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(install.exitCode(), 0) << log_->toStdString();
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir also removes the installed tree. The pointers are then
        // cleared so that a repeated run of the suite cannot take old values for a finished
        // install.
        delete prefix_;
        delete log_;
        prefix_ = nullptr;
        log_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(prefix_ && log_) << "cmake --install failed"; }

    // `relative` must not start with a slash: QDir::filePath returns an absolute path unchanged,
    // which would point outside the prefix.
    static QString installed(const QString& relative) { return QDir(prefix_->path()).filePath(relative); }
    static QString entry_path() { return installed(QStringLiteral("share/applications/quellix.desktop")); }

    static QTemporaryDir* prefix_;
    static QString* log_;
};

QTemporaryDir* InstallTest::prefix_ = nullptr;
QString* InstallTest::log_ = nullptr;

TEST_F(InstallTest, ProgramsAreInBin) {
    QStringList programs = {QStringLiteral("quellix"), QStringLiteral("quellix-launch"),
                            QStringLiteral("quellix-scan")};
#ifdef QUELLIX_HAS_SERVICE
    programs << QStringLiteral("quellix-service");
#endif
    for (const QString& name : programs) {
        const QFileInfo info(installed(QStringLiteral("bin/") + name));
        EXPECT_TRUE(info.isFile() && info.isExecutable()) << name.toStdString();
    }
    // Developer tools and tests stay out.
    const QStringList bin = QDir(installed(QStringLiteral("bin"))).entryList(QDir::Files);
    // Every expected name was found above, so an equal count means there is nothing else: with the
    // service four files pass, and a fifth fails with the whole folder listed.
    EXPECT_EQ(bin.size(), programs.size()) << bin.join(QLatin1Char(' ')).toStdString();
}

TEST_F(InstallTest, ImageDecodingModuleIsWhereTheInstalledQuellixLooks) {
    // bin/quellix loads it from ../<libdir>/quellix on the first picture.
    const QFileInfo module(installed(QString::fromUtf8(QUELLIX_INSTALL_LIBDIR "/quellix/quellix-imaging.so")));
    EXPECT_TRUE(module.isFile()) << module.filePath().toStdString();
}

TEST_F(InstallTest, ScanHasItsManualPage) {
    const QFileInfo page(installed(QStringLiteral("share/man/man1/quellix-scan.1")));
    ASSERT_TRUE(page.isFile());
    QFile file(page.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readLine().startsWith(".TH QUELLIX-SCAN 1"));
}

TEST_F(InstallTest, ServiceTakesItsTrustListsFromBesideItself) {
#ifndef QUELLIX_HAS_SERVICE
    GTEST_SKIP() << "built without the service";
#else
    // The lists, their licence and their date, copied unchanged.
    const QString trust = installed(QStringLiteral("share/quellix/trust"));
    for (const char* name : {"C2PA-TRUST-LIST.pem", "C2PA-TSA-TRUST-LIST.pem", "LICENSE", "README.md"}) {
        SCOPED_TRACE(name);
        QFile copy(QDir(trust).filePath(QLatin1String(name)));
        QFile source(QStringLiteral(QUELLIX_SOURCE_DIR "/server/c2pa/trust/") + QLatin1String(name));
        // Both must open before the comparison, or two failed reads would give two empty arrays
        // that compare equal.
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly) && source.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), source.readAll());
    }

    // The installed service names the installed folder, not the source tree's.
    QProcess service;
    // Port 0 leaves the choice of a free port to the system, so a service already running does not
    // get in the way.
    service.start(installed(QStringLiteral("bin/quellix-service")),
                  {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(service.waitForStarted(30000));
    // Output can arrive in pieces, so it is gathered until a full line is there, the service
    // closes its output or 30 seconds pass without any.
    QByteArray err;
    while (!err.contains('\n') && service.waitForReadyRead(30000)) err += service.readAllStandardError();
    service.terminate();
    EXPECT_TRUE(service.waitForFinished(30000));
    const QString line = QString::fromLocal8Bit(err.left(err.indexOf('\n')));
    // The semicolon ends the path, so a longer one that merely begins with this folder, such as
    // trust-old, does not match.
    const QString named = QStringLiteral(" time-stamping authorities from ") + trust + QStringLiteral(";");
    EXPECT_TRUE(line.contains(named)) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("revocation is not checked"))) << line.toStdString();
#endif
}

TEST_F(InstallTest, DesktopEntryStartsTheLauncherWithTheThemeIcon) {
    // at() throws when a key is missing, which fails the test; keys that may be absent, or get
    // their own message, are looked up with count() first.
    const Entry entry = read_entry(entry_path());
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry.at(QStringLiteral("Type")), QStringLiteral("Application"));
    EXPECT_EQ(entry.at(QStringLiteral("Name")), QStringLiteral("Quellix"));
    EXPECT_EQ(entry.at(QStringLiteral("Terminal")), QStringLiteral("false"));

    // The entry must hold wherever the files were installed (a package installs under
    // /usr what was configured for /usr/local), so it names programs, not paths.
    const QString exec = entry.at(QStringLiteral("Exec"));
    EXPECT_FALSE(exec.contains(QLatin1Char('/'))) << exec.toStdString();
    EXPECT_FALSE(entry.count(QStringLiteral("Path")));
    // The first word: "quellix-launch %f" gives quellix-launch, which must be an executable in the
    // installed bin.
    const QString program = exec.section(QLatin1Char(' '), 0, 0);
    EXPECT_TRUE(QFileInfo(installed(QStringLiteral("bin/") + program)).isExecutable());
    // "Open with Quellix" hands over one file.
    EXPECT_EQ(exec, program + QStringLiteral(" %f"));
    // It claims exactly the types the preview reads: each extension's type is listed, and
    // each listed type is one of theirs.
    ASSERT_TRUE(entry.count(QStringLiteral("MimeType")));
    // A list written "image/png;image/jpeg;" would otherwise end in an empty type.
    QStringList claimed = entry.at(QStringLiteral("MimeType")).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    const QMimeDatabase types;
    QSet<QString> read;
    for (std::string_view ext : quellix::preview_extensions) {
        const QString name = QStringLiteral("x.") + QString::fromLatin1(ext.data(), qsizetype(ext.size()));
        // Matching by extension looks at the name alone, so no file called x.png has to exist.
        const QMimeType type = types.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        ASSERT_TRUE(type.isValid()) << name.toStdString();
        read.insert(type.name());
        EXPECT_TRUE(claimed.contains(type.name()) ||
                    std::any_of(type.aliases().begin(), type.aliases().end(),
                                [&](const QString& alias) { return claimed.contains(alias); }))
            << name.toStdString() << " is " << type.name().toStdString();
    }
    // The set holds canonical names, so each listed name is resolved first and an alias counts as
    // its type. An unknown name resolves to an invalid type with an empty name, which the set
    // never holds.
    for (const QString& listed : claimed)
        EXPECT_TRUE(read.contains(types.mimeTypeForName(listed).name())) << listed.toStdString() << " is not read";

    const QString icon = entry.at(QStringLiteral("Icon"));
    EXPECT_FALSE(icon.contains(QLatin1Char('/')));
    const QDir hicolor(installed(QStringLiteral("share/icons/hicolor")));
    const QStringList sizes = hicolor.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Without any size folder the loop below would check nothing and pass.
    ASSERT_FALSE(sizes.isEmpty());
    for (const QString& size : sizes) {
        SCOPED_TRACE(size.toStdString());
        const QImage image(hicolor.filePath(size + QStringLiteral("/apps/") + icon + QStringLiteral(".png")));
        // Null when the file is missing as well as when it cannot be decoded.
        ASSERT_FALSE(image.isNull());
        // The folder names the picture's real size, or the theme scales it wrongly.
        EXPECT_EQ(QString::number(image.width()) + QLatin1Char('x') + QString::number(image.height()), size);
    }
}

TEST_F(InstallTest, DesktopEntryPassesTheValidator) {
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // The validator is an outside tool, so a machine without it skips this test instead of
    // failing.
    if (validator.isEmpty()) GTEST_SKIP() << "desktop-file-validate is not installed";
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(validator, {entry_path()});
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
}

TEST_F(InstallTest, LauncherStartsQuellixInItsDataFolderAndPassesItsStatus) {
    EXPECT_FALSE(QImage(installed(QStringLiteral("share/quellix/icon.png"))).isNull());

    // A copy of the launcher beside a stand-in Quellix that records where it was started;
    // without quellix-service beside it, no service is started.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QDir root(elsewhere.path());
    // The same relative layout as the installed tree, so the launcher can find its data folder
    // from its own place.
    ASSERT_TRUE(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("share/quellix")));
    const QString launcher = root.filePath(QStringLiteral("bin/quellix-launch"));
    // QFile::copy carries the permissions over, so the copy can be executed.
    ASSERT_TRUE(QFile::copy(installed(QStringLiteral("bin/quellix-launch")), launcher));
    const QString started_in = root.filePath(QStringLiteral("started_in"));
    QFile stand_in(root.filePath(QStringLiteral("bin/quellix")));
    ASSERT_TRUE(stand_in.open(QIODevice::WriteOnly));
    stand_in.write(QStringLiteral("#!/bin/sh\npwd > '%1'\nexit 7\n").arg(started_in).toUtf8());
    // Closing writes out the buffered script before anything runs it.
    stand_in.close();
    ASSERT_TRUE(stand_in.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner));

    QProcess run;
    // Started from another folder, so the recorded one can only be right if the launcher changed
    // to it.
    run.setWorkingDirectory(QDir::tempPath());
    run.start(launcher, {});
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitCode(), 7);
    QFile where(started_in);
    ASSERT_TRUE(where.open(QIODevice::ReadOnly));
    // pwd ends its output with a newline, and the temporary folder may be reached through a
    // symbolic link, so the text is trimmed and both sides are resolved before they are compared.
    EXPECT_EQ(QFileInfo(QString::fromUtf8(where.readAll().trimmed())).canonicalFilePath(),
              QFileInfo(root.filePath(QStringLiteral("share/quellix"))).canonicalFilePath());
}

}  // namespace
