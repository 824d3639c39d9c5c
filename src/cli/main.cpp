// quellix-scan: screens image files and folders from the command line, one record per file
// (see the help text below and docs/quellix-scan.1).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStringList>

#include "cli/file_walk.h"
#include "history/history_store.h"
#include "history/history_worker.h"
#include "service/analysis_json.h"
#include "cli/private_service.h"
#include "cli/progress.h"
#include "cli/resume.h"
#include "cli/scan_run.h"
#include "common/build_config.h"
#include "common/image_types.h"
#include "service/quellix_api.h"
#include "service/service_selection.h"

namespace {

using namespace quellix::scan;

// The help text, the range check and the error message for --jobs all take their limit from here.
constexpr int max_jobs = 256;
constexpr double max_timeout = 3600;

// Whether a service address names this machine's loopback interface.
bool is_loopback_url(const std::string& url) {
    const auto start = url.find("://");
    if (start == std::string::npos) return false;
    std::string host = url.substr(start + 3);
    // The bracketed IPv6 form is tested before the cut, because its own colons would end the host
    // too early.
    if (host.rfind("[::1]", 0) == 0) return true;
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host.rfind("127.", 0) == 0;
}

// Global because a signal handler gets no context of its own; the scan reads it through
// ScanSettings::stop. A lock-free atomic may be written from a handler, where one built on a lock
// could deadlock with the code it interrupted.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Uses write() and not say(), since stdio may not be used in a signal handler. The message starts
// by returning to the first column and erasing the line, so it replaces a progress line that is
// being shown; the size less one leaves out the closing NUL.
extern "C" void on_interrupt(int) {
    stop_requested.store(true);
    static const char message[] =
        "\r\x1b[Kquellix-scan: stopping; the files in flight finish first (Ctrl+C again quits now)\n";
    // The terminal may be gone; nothing to do about a failed write here.
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
}

// Messages go to stderr, so they do not mix with records written to stdout.
void say(const std::string& text) { std::fprintf(stderr, "quellix-scan: %s\n", text.c_str()); }

// Hands back the exit status so that main can report and leave in one return statement.
int usage_error(const QString& text) {
    std::fprintf(stderr, "quellix-scan: %s\nTry 'quellix-scan --help' for more information.\n",
                 text.toLocal8Bit().constData());
    return exit_bad_arguments;
}

std::string extension_list() {
    std::string list;
    // The separator depends on whether the list is still empty: entries png and webp would give
    // ".png, .webp", with no comma at either end.
    for (auto ext : quellix::image_extensions) list += (list.empty() ? "." : ", .") + std::string(ext);
    return list;
}

// The placeholders are numbered by argument, not by where they appear: %1 is the extension list,
// %2 the default address, %3 and %4 the address variable and setting, %5 and %6 those of the token
// file. One arg() call fills them all in a single pass, so a percent sign inside a value is not
// taken for another placeholder.
QString details() {
    return QStringLiteral(
               "\n"
               "Files:\n"
               "  A folder's files are taken when their names end in\n"
               "  %1 (any letter case); other files are\n"
               "  left out. A file named on the command line must carry one of these\n"
               "  endings too.\n"
               "  --recursive also walks subfolders, but never follows a symbolic link to\n"
               "  a folder. Folders are read as they are walked, so a folder of any size\n"
               "  starts at once and memory does not grow with it.\n"
               "\n"
               "Records:\n"
               "  One per file, written the moment the file is done (in the order files\n"
               "  finish), so the output is valid even when the scan is cut short.\n"
               "  jsonl: one JSON object per line with the members path, size, sha256,\n"
               "         verdict, raw_score, confidence, risk_factors (a list of {text,\n"
               "         emoji}), metadata (an object of the shown key rows: camera, date,\n"
               "         dimensions, software), signals (a list of {found_in, says,\n"
               "         evidence, signed}), content_credentials ({state, codes, signer} or\n"
               "         null), compression and watermark (as the service sent them, only\n"
               "         when it did), attempts (the tries of the call that needed most;\n"
               "         0 when nothing was sent), error (null unless something failed:\n"
               "         why, in one plain sentence)\n"
               "         and error_detail (the raw failure, such as the HTTP status and the\n"
               "         service's body; null when there is none). A path that is not\n"
               "         valid UTF-8 is written with each stray byte as \\xHH, and path_bytes\n"
               "         holds its raw bytes in base64, so the record maps back to its file.\n"
               "  csv:   a header row, then the columns path, size, sha256, verdict,\n"
               "         raw_score, confidence, risk_factors (their texts, joined with \"; \"),\n"
               "         camera, date, dimensions, software, credentials_state, evidence (what\n"
               "         the signals say, joined with \" | \"), attempts, error and\n"
               "         error_detail. Texts that a\n"
               "         spreadsheet would run as a formula (starting with = + - @) get a\n"
               "         leading apostrophe.\n"
               "  verdict is one of authentic, likely_authentic, suspicious, deepfake (the\n"
               "  bands), inconclusive (the service found no evidence either way) or\n"
               "  unavailable (no answer, or one that cannot be read).\n"
               "\n"
               "Progress:\n"
               "  On a terminal, stderr shows done/total, files per second and time left.\n"
               "  Otherwise nothing but errors is written there. Ctrl+C stops starting new\n"
               "  files, lets the ones in flight finish or time out (30 s per call) and exits;\n"
               "  a second Ctrl+C quits at once. The closing line gives the calls' figures:\n"
               "  tries, retries, time-outs and the slowest call.\n"
               "\n"
               "Retries and time-outs:\n"
               "  A call is tried again, at most 4 tries in all, after a growing pause with\n"
               "  some randomness (or the service's Retry-After), when the connection was\n"
               "  refused or reset, the answer was 502, 503 or 504, or it timed out before\n"
               "  any byte of the answer came. Any other answer stands. Connecting, and each\n"
               "  wait with nothing moving, may take --timeout; once the file is sent, the\n"
               "  whole answer must come within twice --timeout.\n"
               "\n"
               "Resuming:\n"
               "  --resume FILE reads an earlier jsonl output, skips each file that has a\n"
               "  record there without an error and still the same size and SHA-256, and\n"
               "  appends the rest. Records that failed, or whose file changed, are taken\n"
               "  out first, so every file keeps exactly one record.\n"
               "\n"
               "Service:\n"
               "  The address is taken from, highest first: --service, the environment\n"
               "  variable %3, the setting %4 in\n"
               "  ~/.config/Quellix/Quellix.conf, and the build default, %2.\n"
               "  For the build default on this machine, quellix-scan starts a private\n"
               "  quellix-service on a free loopback port with a fresh token for the run,\n"
               "  says so on stderr, and stops it at the end; it never uses a listener it\n"
               "  did not start unless the service is named. A named service must answer\n"
               "  /health as quellix-service; otherwise the run stops at once (status 3).\n"
               "  The access token file likewise from --token-file,\n"
               "  %5 or the setting %6; without one\n"
               "  no token is sent.\n"
               "\n"
               "History:\n"
               "  --history records each file that reached the service in the window's\n"
               "  history of checks (~/.local/share/Quellix/history.sqlite): the time, the\n"
               "  file's path, size and SHA-256, the service, the verdict and the answers;\n"
               "  never the image. The window and other scans may write it at the same time.\n"
               "\n"
               "Exit status:\n"
               "  0    every file was screened and none was flagged\n"
               "  1    a file is SUSPICIOUS or DEEPFAKE DETECTED (also when others failed:\n"
               "       a finding is never hidden behind a failure)\n"
               "  2    bad arguments, an unusable service address or token file, an\n"
               "       output file that cannot be opened, a history that cannot be kept,\n"
               "       or no image file to screen\n"
               "  3    a file could not be screened (its record says why), the records\n"
               "       could not be written, or the service cannot be used (no records),\n"
               "       or an entry of the history could not be written\n"
               "  130  interrupted by Ctrl+C before every file was started\n"
               "\n"
               "Example:\n"
               "  quellix-scan --recursive --format csv --output report.csv ~/Pictures/inbox\n")
        .arg(QString::fromStdString(extension_list()), QString::fromUtf8(default_service_url),
             QString::fromLatin1(quellix::service_url_variable), QString::fromLatin1(quellix::service_url_key),
             QString::fromLatin1(quellix::token_file_variable), QString::fromLatin1(quellix::token_file_key));
}

// Runs a walk that only counts, for the progress line's total.
class Counter {
public:
    // The thread gets its own copy of the paths but a reference to the progress object, which
    // therefore has to outlive this counter. No note callback is passed to the walk, so paths that
    // are left out are not reported a second time from here.
    Counter(const std::vector<std::string>& paths, bool recursive, Progress& progress)
        : thread_([this, paths, recursive, &progress] {
              FileWalk walk(paths, recursive);
              std::size_t found = 0;
              while (!quit_.load() && walk.next()) {
                  // Updates go out in steps of 64 to keep the cost low: with 130 files the
                  // progress object hears 64 and 128, then 130 from the call after the loop.
                  if (++found % 64 == 0) progress.set_found(found, false);
              }
              // The flag says whether the count is final. A walk cut short by the destructor
              // passes false, as its number is only what was found so far.
              progress.set_found(found, !quit_.load());
          }) {}
    // Sets the flag before joining, so the wait lasts at most until the walk returns from its
    // current step and not until the whole tree is counted.
    ~Counter() {
        quit_.store(true);
        thread_.join();
    }

private:
    // Declared before thread_ because members are built in order and the thread reads the flag as
    // soon as it starts.
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace

// The steps run from cheap to lasting: arguments are checked first, then that there is something
// to screen, then the service, and only after that are outputs opened and threads started. An
// early return thus leaves as little behind as possible. The scan itself runs on a second thread
// while this one waits for it and for Ctrl+C.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quellix-scan"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(quellix::config::version));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Screens image files with the analysis service and writes one record per file."));
    const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Show this help and exit."));
    const QCommandLineOption version_option({QStringLiteral("v"), QStringLiteral("version")},
                                            QStringLiteral("Show the version and exit."));
    const QCommandLineOption jobs_option({QStringLiteral("j"), QStringLiteral("jobs")},
                                         QStringLiteral("Screen at most N files at once, 1 to %1 (default 4).").arg(max_jobs),
                                         QStringLiteral("N"), QStringLiteral("4"));
    const QCommandLineOption format_option({QStringLiteral("f"), QStringLiteral("format")},
                                           QStringLiteral("Record format: jsonl (default) or csv."),
                                           QStringLiteral("jsonl|csv"), QStringLiteral("jsonl"));
    const QCommandLineOption output_option({QStringLiteral("o"), QStringLiteral("output")},
                                           QStringLiteral("Write the records to FILE instead of stdout."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption recursive_option({QStringLiteral("r"), QStringLiteral("recursive")},
                                              QStringLiteral("Walk subfolders too."));
    // Help and version are declared by hand and handled below, so the program decides what is
    // printed and with which status it ends. Options appear in the help in the order they are
    // added.
    parser.addOptions({help_option, version_option});
    quellix::add_service_options(parser);
    const QCommandLineOption timeout_option(QStringLiteral("timeout"),
                                            QStringLiteral("Time-out of one call in seconds (default 30)."),
                                            QStringLiteral("SECONDS"), QStringLiteral("30"));
    const QCommandLineOption resume_option(QStringLiteral("resume"),
                                           QStringLiteral("Finish the run whose jsonl output is FILE: skip the files it "
                                                          "holds, append the rest."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption history_option(QStringLiteral("history"),
                                            QStringLiteral("Also record each screened file in the history of checks "
                                                           "that the window shows."));
    parser.addOptions({jobs_option, format_option, output_option, recursive_option, timeout_option, resume_option,
                       history_option});
    parser.addPositionalArgument(QStringLiteral("PATH"), QStringLiteral("Image files and folders to screen."),
                                 QStringLiteral("PATH..."));

    // parse() reports errors to the caller, where process() would print its own message and exit
    // with its own status.
    if (!parser.parse(QCoreApplication::arguments())) return usage_error(parser.errorText());
    // Help and version are answered before any value is checked, so --help works even beside a bad
    // --jobs.
    if (parser.isSet(help_option)) {
        QString text = parser.helpText();
        // The usage line names the program, not the path it was started by.
        const qsizetype usage_end = text.indexOf(QLatin1Char('\n'));
        text.replace(0, usage_end, QStringLiteral("Usage: quellix-scan [options] PATH..."));
        std::fputs((text + details()).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version_option)) {
        std::printf("quellix-scan %s\n", quellix::config::version);
        return 0;
    }

    bool jobs_ok = false;
    // The default "4" goes through the same conversion and range check as a value the user typed.
    const int jobs = parser.value(jobs_option).toInt(&jobs_ok);
    if (!jobs_ok || jobs < 1 || jobs > max_jobs)
        return usage_error(QStringLiteral("--jobs takes a whole number from 1 to %1, not \"%2\"")
                               .arg(max_jobs)
                               .arg(parser.value(jobs_option)));

    const QString format_text = parser.value(format_option);
    if (format_text != QLatin1String("jsonl") && format_text != QLatin1String("csv"))
        return usage_error(QStringLiteral("--format takes jsonl or csv, not \"%1\"").arg(format_text));
    const Format format = format_text == QLatin1String("csv") ? Format::csv : Format::jsonl;

    bool timeout_ok = false;
    const double timeout = parser.value(timeout_option).toDouble(&timeout_ok);
    // Written as !(timeout > 0) so that NaN is refused as well: any comparison with NaN is false,
    // and timeout <= 0 would let it through. Infinity falls to the upper limit.
    if (!timeout_ok || !(timeout > 0) || timeout > max_timeout)
        return usage_error(QStringLiteral("--timeout takes a number of seconds above 0 and up to %1, not \"%2\"")
                               .arg(max_timeout)
                               .arg(parser.value(timeout_option)));

    const bool resuming = parser.isSet(resume_option);
    const QByteArray resume_file = QFile::encodeName(parser.value(resume_option));
    if (resuming && format == Format::csv)
        return usage_error(QStringLiteral("--resume reads and extends a jsonl output, not csv"));
    // The names are compared as bytes, not as files: "out.jsonl" and "./out.jsonl" count as
    // different and are refused.
    if (resuming && parser.isSet(output_option) &&
        QFile::encodeName(parser.value(output_option)) != resume_file)
        return usage_error(QStringLiteral("--resume appends to its own FILE; leave out --output or name the same file"));

    std::vector<std::string> paths;
    // Qt holds the arguments as UTF-16; encodeName() turns them back into the byte form that the
    // file system calls take.
    for (const QString& path : parser.positionalArguments()) paths.push_back(QFile::encodeName(path).toStdString());
    if (paths.empty()) return usage_error(QStringLiteral("no PATH given: name image files or folders to screen"));
    // A scan that would take no file at all says so, before any service is asked.
    {
        std::vector<std::string> left_out;
        // The probe stops at its first item, so it does not read a whole tree. A path that failed
        // is an item too: an unreadable folder lets the run go on and get its failure recorded.
        // The notes collected here are printed only if nothing was found, because otherwise the
        // real walk below reports them.
        FileWalk probe(paths, parser.isSet(recursive_option), [&](const std::string& text) { left_out.push_back(text); });
        if (!probe.next()) {
            for (const std::string& text : left_out) say(text);
            std::string named;
            for (const std::string& path : paths) named += (named.empty() ? "" : ", ") + path;
            say("no image files to screen in " + named);
            return exit_bad_arguments;
        }
    }

    // The same choice as the window's: flag, environment, settings, build default.
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, quellix::settings_organization(),
                             quellix::settings_application());
    quellix::ResolvedService resolved =
        quellix::resolve_service(parser, QProcessEnvironment::systemEnvironment(), settings);
    // Has to come before client(), since a failed choice leaves `selection` empty and only `error`
    // filled.
    if (!resolved.selection) return usage_error(resolved.error);
    QuellixAPI api = resolved.selection->client();
    // The client has been built by now and later code does not read this copy of the token, so it
    // is not kept for the length of the run.
    resolved.selection->token.clear();

    // The build default on this machine is served by a service of the run's own; anything
    // named must prove it is quellix-service before a file is read or a record written.
    std::unique_ptr<PrivateService> private_service;
    // Both conditions count. A loopback address that the user named is contacted as it stands, and
    // a build default on another machine is not replaced by a local service.
    if (resolved.selection->url_source == quellix::ServiceSource::build_default &&
        is_loopback_url(resolved.selection->url)) {
        const std::string program = find_service_program();
        // This text stands when no program was found; a failing start() puts its own reason in its
        // place.
        std::string error = "no quellix-service was found beside quellix-scan";
        if (!program.empty()) private_service = PrivateService::start(program, error);
        if (!private_service) {
            say("cannot start a quellix-service for this run: " + error + "; name one with --service");
            return exit_unreachable;
        }
        say("using a private quellix-service at " + private_service->url() + ", started for this run");
        // The client made from the selection is replaced by one with the private address and
        // token. No health check follows in this branch, because start() has made its own before
        // returning.
        api = QuellixAPI(private_service->url(), private_service->token());
    } else {
        // The check waits at most 10 seconds even when --timeout is longer; with --timeout 3 it
        // gets 3.
        const ServiceHealth health = api.health(std::min(timeout, 10.0));
        if (!health.ok) {
            say("cannot use the service at " + resolved.selection->url + ": " + health.problem);
            return exit_unreachable;
        }
    }

    std::optional<ResumeState> resume;
    if (resuming) {
        std::string error;
        // The earlier records are loaded before the same file is opened for appending, so the
        // state describes the file as it was before this run added to it.
        resume = ResumeState::load(resume_file.toStdString(), jobs, error);
        if (!resume) {
            say(error);
            return exit_bad_arguments;
        }
    }

    int out_fd = STDOUT_FILENO;
    if (resuming) {
        // O_APPEND without O_TRUNC keeps the records already there and puts each write at the end
        // of the file.
        out_fd = ::open(resume_file.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (out_fd < 0) {
            say("cannot write " + resume_file.toStdString() + ": " + std::strerror(errno));
            return exit_bad_arguments;
        }
    } else if (parser.isSet(output_option)) {
        const QByteArray name = QFile::encodeName(parser.value(output_option));
        // This empties an existing file, which is why it comes after the service has answered: a
        // run that stops over an unusable service leaves an earlier report as it was.
        out_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out_fd < 0) {
            say("cannot write " + name.toStdString() + ": " + std::strerror(errno));
            return exit_bad_arguments;
        }
    }

    // A closed pipe downstream shows as a write error, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    // Only this thread takes Ctrl+C; the workers, started below, inherit the block.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // The block has to be in place before the counter, history and scan threads are created, since
    // a new thread copies the signal mask of the one that starts it.
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;  // a second Ctrl+C ends the program
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::unique_ptr<Progress> progress;
    std::unique_ptr<Counter> counter;
    if (terminal) {
        // Both objects exist only when stderr is a terminal; elsewhere the pointers stay null and
        // the code below tests them. The counter walks the same paths a second time, alongside the
        // scan, so a total can appear while files are being screened.
        progress = std::make_unique<Progress>(STDERR_FILENO);
        counter = std::make_unique<Counter>(paths, parser.isSet(recursive_option), *progress);
    }

    FileWalk walk(paths, parser.isSet(recursive_option), [&](const std::string& text) {
        // While a progress line is shown, its owner prints the note, so that the two do not
        // overwrite each other. `progress` is captured by reference and has to stay in place until
        // the scan thread is joined.
        if (progress)
            progress->note("quellix-scan: " + text);
        else
            say(text);
    });
    RecordOutput output(out_fd, format);

    // The window's history, written from its own thread; a history that cannot be kept
    // stops the run before any file is sent, since it was asked for.
    std::unique_ptr<quellix::history::Worker> history;
    std::atomic<bool> history_failed{false};
    if (parser.isSet(history_option)) {
        const QString path = quellix::history::default_path();
        {
            // Opened once just to learn whether the history works, then closed at the end of this
            // block before the worker is given the same path. A notice alone does not stop the
            // run; a failed open does.
            const quellix::history::Store check(path);
            if (!check.notice().isEmpty()) say(check.notice().toStdString());
            if (!check.ok()) {
                say("cannot keep the history: " + check.error().toStdString());
                return exit_bad_arguments;
            }
        }
        history = std::make_unique<quellix::history::Worker>(path);
    }
    const QString history_service = QString::fromStdString(api.base_url());
    // Runs for each record, but passes over those without answers or without a hash, so a file
    // that never got a result leaves no entry. The entry is built here and moved into the task,
    // which keeps nothing that belongs to the record.
    auto record_in_history = [&](const ScanRecord& record) {
        if (!history || !record.answers || record.sha256.empty()) return;
        quellix::history::Entry entry;
        entry.checked_at = QDateTime::currentDateTimeUtc();
        // The path is made absolute, so the entry still points to the file when it is read from
        // another working directory.
        entry.path = QFileInfo(QFile::decodeName(QByteArray::fromStdString(record.path))).absoluteFilePath();
        entry.size = qint64(record.size.value_or(0));
        entry.sha256 = QString::fromStdString(record.sha256);
        entry.service = history_service;
        entry.verdict = QString::fromLatin1(verdict_name(record));
        // The replace handler swaps invalid UTF-8 in the service's texts for the replacement
        // character; the default handler would throw and end the scan over one odd byte.
        entry.answers = quellix::analysis_to_json(*record.answers)
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        history->post([entry = std::move(entry), &history_failed](quellix::history::Store& store) {
            // Only the first failure is printed: exchange() returns false once and true from then
            // on. With three failed entries there is one message, and the flag still turns the
            // exit status at the end.
            if (store.add(entry) || history_failed.exchange(true)) return;
            say("cannot record in the history: " + store.error().toStdString());
        });
    };
    const auto started = std::chrono::steady_clock::now();

    // The scan runs on its own thread, whose workers inherit the blocked Ctrl+C; this thread
    // lifts the block and waits, so the handler always runs here.
    ScanOutcome outcome;
    // Written by the scan thread and read here after join(), which orders the two, so neither this
    // nor `outcome` needs a lock.
    std::string failure;
    std::thread scan([&] {
        // An exception that left the thread's function would terminate the program, so its text is
        // carried over to the main thread and reported there.
        try {
            ScanSettings settings;
            settings.jobs = jobs;
            settings.timeout = timeout;
            settings.stop = &stop_requested;
            ScanHooks hooks;
            hooks.on_record = [&](const ScanRecord& record) {
                if (progress) progress->file_done();
                record_in_history(record);
            };
            if (resume) {
                hooks.skip = [&](const WalkItem& item) {
                    const bool done = resume->done(item.path);
                    // A skipped file counts as done for the progress line, because the counter
                    // includes it in the total; without this the line would stop short of the end.
                    if (done && progress) progress->file_done();
                    return done;
                };
            }
            outcome = run_scan(walk, api, output, settings, hooks);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    scan.join();

    // The counter goes first because its thread holds a reference to the progress object. Removing
    // the progress line next leaves the terminal free for the messages below.
    counter.reset();
    progress.reset();
    // This has to happen before history_failed is read for the exit status, and while that flag
    // still exists: queued tasks refer to it, and it is declared after the worker, so leaving both
    // to main's end would destroy the flag first.
    history.reset();  // every entry written
    // close() can be the first call to report that data did not reach the disk, so its error
    // counts as a failed write. An earlier write error is kept, as it is nearer to the cause.
    // Stdout is not closed here.
    if (out_fd != STDOUT_FILENO && ::close(out_fd) != 0 && outcome.output_error.empty())
        outcome.output_error = std::strerror(errno);
    // Stored as an output error as well, so that the exit status is worked out from an outcome
    // that shows the failure.
    if (!failure.empty()) {
        say("the scan stopped: " + failure);
        outcome.output_error = failure;
    }
    if (!outcome.output_error.empty()) say("cannot write the records: " + outcome.output_error);
    // The closing figures follow the same test as the progress line, so a run with stderr sent to
    // a file or pipe gets none. The time covers the scan and the shutdown above, not the start of
    // the service.
    if (terminal) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string skipped;
        if (outcome.skipped > 0) skipped = ", " + std::to_string(outcome.skipped) + " already screened";
        const CallFigures& calls = outcome.calls;
        std::fprintf(stderr,
                     "Screened %zu file%s in %.1f s: %zu flagged, %zu failed%s%s\n"
                     "Calls: %zu tries, %zu retried, %zu timed out, slowest %.1f s (time-out %s s)\n",
                     outcome.screened, outcome.screened == 1 ? "" : "s", seconds, outcome.flagged, outcome.failed,
                     skipped.c_str(), outcome.interrupted ? " (interrupted)" : "", calls.calls, calls.retries,
                     calls.timed_out, calls.longest, quellix::number_text(timeout).c_str());
    }
    const int status = exit_status(outcome);
    // A history asked for and not kept is a failure too, though every record was written.
    return status == 0 && history_failed.load() ? 3 : status;
}
