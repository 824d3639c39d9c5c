// Prints, one line per file, the deepfake answer's "compression" member and its signals
// (for the corpus scripts in scripts/compression-corpus).
//   quellix-compression-report FILE...

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "analysis_service.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto answer = quellix::server::answer_deepfake(file);
        nlohmann::json line = {{"file", argv[i]}, {"status", answer.status}};
        if (answer.body.contains("compression")) line["compression"] = answer.body["compression"];
        if (answer.body.contains("signals")) line["signals"] = answer.body["signals"];
        std::cout << line.dump() << "\n";
    }
    return 0;
}
