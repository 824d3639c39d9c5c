/*
 * Checks what Quellix decides from its arguments, environment and settings before a window exists.
 * Most tests call plan_startup inside the test process and look at the returned plan; they pass an
 * empty environment and a settings file in a fresh temporary folder, so the machine's own
 * configuration stays out. The Program tests run the built executable instead and read its exit
 * code and captured output. There, several runs within one test share a home folder, which is how
 * a saved choice is seen by a later run.
 */
#include <chrono>

#include <QDir>
#include <QFrame>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/quellix_app.h"
#include "common/build_config.h"
#include "support/child_process.h"

namespace {

// An empty `out` or `err` checks nothing, because every string contains the empty string. The
// exception is exit code 2, for which the test itself also demands an empty stdout.
struct PlanCase {
    const char* name;
    QStringList args;  // after the program name
    bool open_window;
    int exit_code;
    const char* out;  // a part of stdout, or ""
    const char* err;  // a part of stderr, or ""
};

const PlanCase plan_cases[] = {
    {"no_arguments_open_the_window", {}, true, 0, "", ""},
    {"qt_display_options_pass", {"-platform", "offscreen", "-style", "Fusion"}, true, 0, "", ""},
    {"help", {"--help"}, false, 0, "--print-service", ""},
    {"short_help", {"-h"}, false, 0, "QUELLIX_SERVICE_URL", ""},
    {"version", {"--version"}, false, 0, "Quellix 1.", ""},
    {"print_flag", {"--print-service", "--service", "http://Other.Example:9/"}, false, 0,
     "http://other.example:9\n", ""},
    {"source_flag", {"--print-service-source", "--service", "http://other.example:9"}, false, 0, "command-line\n", ""},
    {"source_default", {"--print-service-source"}, false, 0, "build-default\n", ""},
    {"bad_url", {"--service", "ftp://x"}, false, 2, "", "http:// or https://"},
    {"bad_url_with_print", {"--print-service", "--service", "http://h/path"}, false, 2, "", "path"},
    {"missing_value", {"--service"}, false, 2, "", "service"},
    {"unknown_option", {"--frobnicate"}, false, 2, "", "frobnicate"},
    {"one_file_opens_the_window", {"picture.jpg"}, true, 0, "", ""},
    {"a_file_after_options", {"--service", "http://127.0.0.1:8000", "-platform", "offscreen", "p.png"}, true, 0, "", ""},
    {"two_files", {"a.jpg", "b.jpg"}, false, 2, "", "\"b.jpg\" is one too many"},
    {"help_names_the_file", {"--help"}, false, 0, "[FILE]", ""},
    {"save_without_anything_to_save", {"--save"}, false, 2, "", "--save"},
    {"missing_token_file", {"--token-file", "/nonexistent/token"}, false, 2, "", "/nonexistent/token"},
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, DecideBeforeAnyWindow) {
    const auto& c = GetParam();
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("Quellix.conf")), QSettings::IniFormat);
    // plan_startup gets the program name as the first argument, as from main. A
    // default-constructed QProcessEnvironment is empty and does not hold the variables of the test
    // process.
    const quellix::StartupPlan plan = quellix::plan_startup(
        QStringList{QStringLiteral("quellix")} + c.args, QProcessEnvironment(), settings);
    EXPECT_EQ(plan.open_window, c.open_window);
    EXPECT_EQ(plan.exit_code, c.exit_code);
    EXPECT_TRUE(plan.out.contains(QString::fromUtf8(c.out))) << plan.out.toStdString();
    EXPECT_TRUE(plan.err.contains(QString::fromUtf8(c.err))) << plan.err.toStdString();
    // A script that captures the output of --print-service must not receive half an answer along
    // with a failure, so the reason goes to stderr alone.
    if (c.exit_code == 2) {
        EXPECT_TRUE(plan.out.isEmpty());
    }
    if (c.open_window) {
        EXPECT_EQ(plan.selection.url, quellix::config::service_url);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Plans, ::testing::ValuesIn(plan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three cases are a relative path with a space, a path that is already absolute, and a file
// URL whose %20 must be decoded. The relative one is compared with the test's own current folder.
TEST(Plan, TheFileIsMadeAbsoluteFromWhereQuellixStarted) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("Quellix.conf")), QSettings::IniFormat);
    const struct {
        QString given, opened;
    } cases[] = {
        {QStringLiteral("photo one.jpg"), QDir::current().absoluteFilePath(QStringLiteral("photo one.jpg"))},
        {QStringLiteral("/data/y.png"), QStringLiteral("/data/y.png")},
        {QStringLiteral("file:///data/with%20space.webp"), QStringLiteral("/data/with space.webp")},
    };
    for (const auto& c : cases) {
        const quellix::StartupPlan plan =
            quellix::plan_startup({QStringLiteral("quellix"), c.given}, QProcessEnvironment(), settings);
        ASSERT_TRUE(plan.open_window) << c.given.toStdString();
        EXPECT_EQ(plan.image_path, c.opened);
    }
    // Without a file argument the path must stay empty; making an empty path absolute would yield
    // the current folder instead.
    const quellix::StartupPlan none = quellix::plan_startup({QStringLiteral("quellix")}, QProcessEnvironment(), settings);
    EXPECT_TRUE(none.image_path.isEmpty());
}

TEST(Plan, PrintServiceWithNothingSetShowsTheBuildDefault) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("Quellix.conf")), QSettings::IniFormat);
    const quellix::StartupPlan plan = quellix::plan_startup(
        {QStringLiteral("quellix"), QStringLiteral("--print-service")}, QProcessEnvironment(), settings);
    EXPECT_EQ(plan.exit_code, 0);
    // Compares the whole output, where the table above only looks for a part: the address and one
    // line break, with nothing around them for a caller to strip.
    EXPECT_EQ(plan.out, QString::fromLatin1(quellix::config::service_url) + QLatin1Char('\n'));
}

// Follows one address from the argument through the plan and its client into the window. The
// trailing slash is given on purpose: the tool tip and the client must both carry the normalised
// address, and the exact comparison at the end fails if the slash survives.
TEST(Plan, WindowFromThePlanNamesItsServiceOnTheFooter) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("Quellix.conf")), QSettings::IniFormat);
    const quellix::StartupPlan plan = quellix::plan_startup(
        {QStringLiteral("quellix"), QStringLiteral("--service"), QStringLiteral("https://svc.example:8443/")},
        QProcessEnvironment(), settings);
    ASSERT_TRUE(plan.open_window);
    QuellixApp window(plan.selection.client());
    auto* footer = window.findChild<QFrame*>(QStringLiteral("footer_frame"));
    // Stops here if the frame was renamed, since the next line goes through the pointer.
    ASSERT_TRUE(footer);
    EXPECT_TRUE(footer->toolTip().contains(QStringLiteral("https://svc.example:8443"))) << footer->toolTip().toStdString();
    EXPECT_EQ(window.api.base_url(), "https://svc.example:8443");
}

// The installed program itself, with a home folder of its own and no display at all: an
// attempt to open a window would fail rather than pass.
class Program : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with an empty
    // home.
    QTemporaryDir home;
    QTemporaryDir output;  // the program's stdout and stderr, outside its home

    // A file that cannot be opened reads as empty text, so a check for empty output alone does not
    // prove that the program ran; the tests check the exit code beside it.
    static QString read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }

    struct Outcome {
        int code;
        QString out, err;
    };

    // Runs the program to its end and copies its output into strings, because the next run uses
    // the same two file paths. An empty env_url leaves QUELLIX_SERVICE_URL unset.
    Outcome run(const QStringList& args, const QString& env_url = {}) {
        // Starts from the real environment so that things like library paths still work, then
        // takes out what would change the outcome. XDG_CONFIG_HOME has to go because Qt prefers it
        // to HOME when it places the settings file.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME",
                                 "QUELLIX_SERVICE_URL", "QUELLIX_SERVICE_TOKEN_FILE"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home.path());
        if (!env_url.isEmpty()) env.insert(QStringLiteral("QUELLIX_SERVICE_URL"), env_url);
        const QString out = QDir(output.path()).filePath(QStringLiteral("out"));
        const QString err = QDir(output.path()).filePath(QStringLiteral("err"));
        quellix::testing::ChildProcess process;
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_TRUE(process.start(QStringLiteral(QUELLIX_PROGRAM), args, out, err, env));
        EXPECT_TRUE(process.wait_for_exit(std::chrono::seconds(30)));
        return {process.exit_code(), read(out), read(err)};
    }
};

TEST_F(Program, BadAddressExitsWithTwoAndAReason) {
    const Outcome bad = run({QStringLiteral("--service"), QStringLiteral("http://user:pw@host")});
    EXPECT_EQ(bad.code, 2);
    EXPECT_TRUE(bad.out.isEmpty());
    EXPECT_TRUE(bad.err.contains(QStringLiteral("user name or password"))) << bad.err.toStdString();
}

TEST_F(Program, SavedServiceIsUsedLaterAndTheEnvironmentOverridesIt) {
    // Saving and printing in one run shows that --save does not replace the other action. The
    // address is given with capitals and a slash to see that the normalised form is what gets
    // stored.
    const Outcome saved = run({QStringLiteral("--service"), QStringLiteral("https://Saved.Example:8443/"),
                               QStringLiteral("--save"), QStringLiteral("--print-service")});
    EXPECT_EQ(saved.code, 0) << saved.err.toStdString();
    EXPECT_EQ(saved.out, QStringLiteral("https://saved.example:8443\n"));

    const QString file = QDir(home.path()).filePath(QStringLiteral(".config/Quellix/Quellix.conf"));
    ASSERT_TRUE(QFile::exists(file));
    // On Linux the native QSettings format is an INI-style file, so the test can read the stored
    // value without going through the program.
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value(QStringLiteral("service/url")).toString(),
              QStringLiteral("https://saved.example:8443"));

    // The first of these runs has no option and no variable, so the address can come only from the
    // saved file; the second adds the variable, which outranks it.
    EXPECT_EQ(run({QStringLiteral("--print-service")}).out, QStringLiteral("https://saved.example:8443\n"));
    EXPECT_EQ(run({QStringLiteral("--print-service")}, QStringLiteral("http://env.example")).out,
              QStringLiteral("http://env.example\n"));
}

// With the display variables removed by run, exit code 0 shows that both answers are given before
// anything needs a screen.
TEST_F(Program, HelpAndVersionNeedNoDisplay) {
    const Outcome help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("--token-file")));
    const Outcome version = run({QStringLiteral("--version")});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("Quellix "))) << version.out.toStdString();
}

}  // namespace
