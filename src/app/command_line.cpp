/*
 * Turns the arguments, environment and settings into a StartupPlan that either opens the window or
 * carries the text and exit code to end with. plan_startup() registers its options, parses, and
 * answers help and version before it resolves the service, so those two work even when no usable
 * address is configured. Then come saving, the two print requests and, last, the plan for the
 * window. Bad input leaves through fail(), and the settings are handed to a writer only under
 * --save.
 */
#include "app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QUrl>

#include "common/build_config.h"

namespace quellix {

namespace {

// QApplication's own options; they pass through untouched and stay out of --help.
struct QtOption {
    const char* name;
    // The parser has to know this: without it "-platform offscreen" would leave "offscreen" behind
    // as a positional argument, and it would be taken for the FILE.
    bool takes_value;
};
// An option in neither this table nor plan_startup() makes the parse fail, so a toolkit option has
// to be listed here to be let through.
constexpr QtOption qt_options[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true},   {"qwindowgeometry", true},    {"qwindowicon", true},
    {"qwindowtitle", true}, {"display", true},        {"geometry", true},
    {"style", true},    {"stylesheet", true},         {"session", true},
    {"reverse", false}, {"widgetcount", false},       {"nograb", false},
    {"dograb", false},  {"sync", false},
};

QString help_epilogue() {
    // The six values go in with one arg() call, which fills the places in a single pass. With
    // chained calls, a "%2" inside an address would be taken for the next place to fill.
    return QStringLiteral(
               "\nThe service address is taken from, highest first:\n"
               "  --service, the environment variable %1,\n"
               "  the setting %2 in %3,\n"
               "  and the build default, %4.\n"
               "The access token file likewise from --token-file, %5\n"
               "or the setting %6; without one no token is sent.\n"
               "\nExit status: 0 on success; 2 for bad arguments, an unusable service\n"
               "address or token file, or settings that cannot be saved.\n")
        .arg(QString::fromLatin1(service_url_variable), QString::fromLatin1(service_url_key),
             QStringLiteral("~/.config/Quellix/Quellix.conf"),
             QString::fromLatin1(config::service_url), QString::fromLatin1(token_file_variable),
             QString::fromLatin1(token_file_key));
}

// The plan keeps open_window false and out empty, so a failed start has text for stderr only, and
// status 2 as the help text promises.
StartupPlan fail(const QString& message) {
    StartupPlan plan;
    plan.exit_code = 2;
    plan.err = QStringLiteral("quellix: ") + message +
               QStringLiteral("\nTry 'quellix --help' for more information.\n");
    return plan;
}

}  // namespace

// The order of the checks decides what wins. Bad arguments come before help, so "--help" with an
// unknown option or with two files still ends with status 2, and help comes before version.
StartupPlan plan_startup(const QStringList& arguments, const QProcessEnvironment& env,
                         QSettings& settings) {
    QCommandLineParser parser;
    // "-platform offscreen" is one word, as QApplication reads it.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Quellix: checks whether an image is likely to be a deepfake, with an analysis service."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption save(
        QStringLiteral("save"),
        QStringLiteral("Store the given --service and --token-file in the settings for later runs."));
    const QCommandLineOption print_service(
        QStringLiteral("print-service"),
        QStringLiteral("Print the service address in use (after all of the above) and exit."));
    parser.addOption(help);
    parser.addOption(version);
    // Has to come before parse(), because resolve_service() later reads the service options from
    // this same parser.
    add_service_options(parser);
    parser.addOption(save);
    parser.addPositionalArgument(QStringLiteral("FILE"),
                                 QStringLiteral("An image to open at start, as Select Image would."),
                                 QStringLiteral("[FILE]"));
    // The launchers start a private service only when nobody named one.
    const QCommandLineOption print_service_source(
        QStringLiteral("print-service-source"),
        QStringLiteral("Print where that address comes from (command-line, environment, settings or "
                       "build-default) and exit."));
    parser.addOption(print_service);
    parser.addOption(print_service_source);
    // A non-empty value name is what tells Qt that an option takes a value; for a flag such as
    // "reverse" it stays empty.
    for (const QtOption& o : qt_options) {
        QCommandLineOption qt(QString::fromLatin1(o.name), QString(),
                              o.takes_value ? QStringLiteral("value") : QString());
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }

    // parse() only reports an error, where process() would print and exit by itself. The error can
    // therefore go into a plan like every other outcome.
    if (!parser.parse(arguments)) return fail(parser.errorText());
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        return fail(QStringLiteral("one FILE at a time; \"%1\" is one too many").arg(files.at(1)));

    StartupPlan plan;
    if (parser.isSet(help)) {
        // With no application object yet, Qt writes a placeholder where the program's name
        // belongs, so the name is put in here.
        plan.out = parser.helpText().replace(QStringLiteral("<executable_name>"),
                                             QStringLiteral("quellix")) +
                   help_epilogue();
        return plan;
    }
    if (parser.isSet(version)) {
        plan.out = QStringLiteral("Quellix %1\n").arg(QString::fromLatin1(config::version));
        return plan;
    }

    ResolvedService resolved = resolve_service(parser, env, settings);
    if (!resolved.selection) return fail(resolved.error);

    // Saving does not end the run. Alone it goes on to open the window, and with --print-service
    // the choice is stored first and then printed. If storing fails, nothing is printed and the
    // status is 2.
    if (parser.isSet(save)) {
        const QString error = save_command_line_choice(*resolved.selection, settings);
        if (!error.isEmpty()) return fail(error);
    }
    // Checked before the source, so when both are asked for only the address is printed. Each
    // answer is one line, ready for a script to read.
    if (parser.isSet(print_service)) {
        plan.out = QString::fromStdString(resolved.selection->url) + QLatin1Char('\n');
        return plan;
    }
    if (parser.isSet(print_service_source)) {
        switch (resolved.selection->url_source) {
            case ServiceSource::command_line: plan.out = QStringLiteral("command-line\n"); break;
            case ServiceSource::environment: plan.out = QStringLiteral("environment\n"); break;
            case ServiceSource::settings: plan.out = QStringLiteral("settings\n"); break;
            case ServiceSource::build_default:
            // A selection with no recorded source is reported as the build default too, so a
            // caller has four words to expect.
            case ServiceSource::none: plan.out = QStringLiteral("build-default\n"); break;
        }
        return plan;
    }
    plan.open_window = true;
    // The move leaves resolved without its selection, so nothing after this line may read it.
    plan.selection = std::move(*resolved.selection);
    if (!files.isEmpty()) {
        // File managers may hand over a file:// address instead of a path.
        const QUrl url(files.front());
        const QString path = url.isLocalFile() ? url.toLocalFile() : files.front();
        // Relative to where quellix was started, not to wherever the window's dialogs go.
        plan.image_path = QFileInfo(path).absoluteFilePath();
    }
    return plan;
}

}  // namespace quellix
