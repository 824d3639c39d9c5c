// The report with its Details: how long drawing a report takes with the Details folded and
// open, how long opening them takes, and how long the copied text and the saved PDF take,
// for an answer like the local service's and for one at the Details' caps (500 metadata
// members, 500 signals, a deep ingredient tree). Prints the median and the slowest of many
// runs. Not a test. Runs offscreen unless QT_QPA_PLATFORM says otherwise.
//
//   quellix-bench-report [RUNS (default 20)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QTemporaryDir>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "report/report_document.h"
#include "report/report_export.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both figures are in milliseconds and come from the same set of timed runs.
struct Figures {
    double median_ms, max_ms;
};

// Calls work() runs + 1 times and times all but the first. The median is the element at size / 2
// after sorting, so an even count gives the upper of the two middle values: of 20 runs, the 11th
// smallest. runs must be at least 1, since back() on an empty vector is undefined; main() clamps
// its counts for this.
Figures measure(int runs, const std::function<void()>& work) {
    // One untimed run first, so fonts and caches are warm.
    work();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

// Wraps data as a successful answer with status 200 and no error, so the report is drawn as if an
// endpoint had replied.
EndpointResult ok(const Payload& data) { return {true, 200, data, std::nullopt}; }

AnalysisResult typical() {
    Payload exif = Payload::object();
    for (int i = 0; i < 25; ++i) exif["Tag" + std::to_string(i)] = "value " + std::to_string(i);
    exif["GPS"] = {{"Latitude", 46.02}, {"Longitude", 7.75}};
    Payload verdict = {{"raw_score", 0.6}, {"confidence", 0.7}, {"threshold", 0.5}};
    verdict["signals"] = Payload::array();
    for (int i = 0; i < 3; ++i)
        verdict["signals"].push_back({{"found_in", "XMP"}, {"says", "a marker of some kind, number " + std::to_string(i)},
                                      {"evidence", "informational"}, {"signed", false}});
    verdict["content_credentials"] = {{"state", "invalid"}, {"codes", {"assertion.dataHash.mismatch"}},
                                      {"signer", "Example News"}, {"ingredients", Payload::array()}};
    verdict["compression"] = {{"format", "jpeg"}, {"quality", 92}, {"double_compressed", {{"detected", false}}}};
    return {ok(verdict), ok({{"exif_data", exif}}), {}};
}

AnalysisResult at_the_caps() {
    Payload exif = Payload::object();
    // 600 members, so more than the 500 the Details are said to show. Starting at 1000 keeps every
    // name the same length, Tag1000 to Tag1599, so sorting by name keeps the numeric order.
    for (int i = 0; i < 600; ++i) exif["Tag" + std::to_string(1000 + i)] = std::string(60, 'v');
    Payload verdict = {{"raw_score", 0.9}};
    verdict["signals"] = Payload::array();
    for (int i = 0; i < 600; ++i)
        verdict["signals"].push_back({{"found_in", "XMP"}, {"says", std::string(300, 's')}, {"evidence", "generated"}});
    Payload node = {{"title", "leaf"}, {"state", "valid"}, {"codes", {"claimSignature.mismatch"}}};
    // Each pass puts two copies of the tree so far under a new parent, so the node count goes 1,
    // 3, 7 and so on. After 12 passes there are 13 levels and 8191 nodes, 4096 of them leaves; one
    // more pass would double the work.
    for (int i = 0; i < 12; ++i) node = {{"title", "n" + std::to_string(i)}, {"state", "invalid"}, {"ingredients", {node, node}}};
    verdict["content_credentials"] = {{"state", "invalid"}, {"ingredients", {node}}};
    return {ok(verdict), ok({{"exif_data", exif}}), {}};
}

void print(const char* what, const Figures& f) { std::printf("  %-34s %8.2f ms median %8.2f ms slowest\n", what, f.median_ms, f.max_ms); }

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication is constructed, because Qt picks its platform plugin there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // atoi() gives 0 for text that is not a number, which becomes 1 run here.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    QuellixApp window(QuellixAPI("http://127.0.0.1:9"));
    window.resize(1200, 800);
    window.show();
    // Handles the events of the first show now, so they don't count towards the first measurement.
    QApplication::processEvents();
    QTemporaryDir dir;

    // Both answers are built before the loop, so none of the timings includes making them.
    const std::pair<const char*, AnalysisResult> answers[] = {{"like the local service", typical()},
                                                             {"at the Details' caps", at_the_caps()}};
    for (const auto& [name, result] : answers) {
        const auto document = quellix::report::report_document(result);
        std::printf("%s (%zu Details lines, %d runs)\n", name, document.details.lines.size(), runs);
        // details_open is set first so that _display_results() can use it. Activating the layout
        // and processing events then does the deferred layout and painting inside the timed call;
        // without them that work would spill into a later measurement.
        auto draw = [&](bool open) {
            window.details_open = open;
            window._display_results(result);
            window.results_frame->content()->layout()->activate();
            QApplication::processEvents();
        };
        print("report drawn, Details folded", measure(runs, [&] { draw(false); }));
        print("report drawn, Details open", measure(runs, [&] { draw(true); }));
        {
            // From the click until every line is there, and the longest the event loop was
            // held on the way (what a user feels as a freeze).
            std::vector<double> total, stall;
            for (int i = 0; i < runs; ++i) {
                // Folds the Details again, outside the timing, so that each click opens them.
                draw(false);
                // Looked up after each draw and not kept between runs, so the pointer can't
                // outlive a redraw that replaces the widgets.
                auto* toggle = window.findChild<QAbstractButton*>(QStringLiteral("details_toggle"));
                QWidget* body = window.findChild<QWidget*>(QStringLiteral("details_body"));
                const auto start = Clock::now();
                auto last = start;
                double longest = 0;
                toggle->click();
                // Records the time since the previous note and keeps the longest. If the click
                // takes 12 ms and the layout with its events 30 ms, the stall is 30 ms and the
                // total about 42 ms.
                auto note = [&] {
                    const auto now = Clock::now();
                    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
                    last = now;
                };
                note();
                (void)body;
                window.results_frame->content()->layout()->activate();
                QApplication::processEvents();
                note();
                total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                stall.push_back(longest);
            }
            // Sorted separately, so the two medians may come from different runs.
            std::sort(total.begin(), total.end());
            std::sort(stall.begin(), stall.end());
            print("Details opened by a click", {total[total.size() / 2], total.back()});
            print("Details opened: longest stall", {stall[stall.size() / 2], stall.back()});
        }
        // The document is built anew inside the timed call, so the figure covers building it as
        // well as turning it into text.
        print("copied text with the Details", measure(runs, [&] {
                  (void)quellix::report::report_text(quellix::report::report_document(result), true);
              }));
        quellix::report::SavedReport saved;
        saved.result = result;
        saved.image_path = dir.filePath(QStringLiteral("x.jpg"));
        saved.details_open = true;
        // A quarter of the runs, but at least one: 20 gives 5, and 3 gives 1 where the division
        // alone would give 0.
        print("PDF and sidecar with the Details", measure(std::max(1, runs / 4), [&] {
                  quellix::report::write_report(saved, dir.filePath(QStringLiteral("r.pdf")));
              }));
    }
    return 0;
}
