// Prints, one line per file, the deepfake answer's "compression" member and its signals
// (for scripts/compression-corpus); with --repeat N, the p50 in ms of N whole deep_fake
// answers and of the compression analyser alone instead.
//   quellix-compression-report [--repeat N] FILE...

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "analysis_service.h"
#include "container_walk.h"
#include "forensics/compression.h"
#include "metadata.h"

namespace {

// Needs n of at least 1, since an empty list has no middle; main clamps the count for that. With
// an even n it takes the upper middle: of 4 runs, the third fastest.
double p50_ms(int n, auto&& run) {
    std::vector<double> spent;
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        spent.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(spent.begin(), spent.end());
    return spent[spent.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 0;
    int first = 1;
    // A lone --repeat without a number falls through and is taken as a file name.
    if (argc > 2 && std::string(argv[1]) == "--repeat") {
        repeat = std::max(1, std::stoi(argv[2]));
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        // A file that cannot be opened reads as empty and still goes through the analysis.
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (repeat > 0) {
            const double whole = p50_ms(repeat, [&] { (void)quellix::server::answer_deepfake(file); });
            // Index and metadata are built once, outside the timed call, so the second figure
            // holds the compression analyser alone, while the first covers the whole answer.
            const auto index = quellix::server::index_container(file);
            const auto metadata = quellix::server::read_metadata(index);
            const double part = p50_ms(repeat, [&] { (void)quellix::server::analyse_compression(index, metadata); });
            std::printf("%s: deep_fake p50 %.1f ms, compression p50 %.1f ms\n", argv[i], whole, part);
            continue;
        }
        const auto answer = quellix::server::answer_deepfake(file);
        nlohmann::json line = {{"file", argv[i]}, {"status", answer.status}};
        // A refused file's answer has only an error member, so its line shows just the file and
        // status.
        if (answer.body.contains("compression")) line["compression"] = answer.body["compression"];
        if (answer.body.contains("signals")) line["signals"] = answer.body["signals"];
        std::cout << line.dump() << "\n";
    }
    return 0;
}
