// c2pa-check: prints one JSON line per file with what the validator reports, the way the
// reference lines read, for comparing by hand and for making expected lines.
//   c2pa-check [--anchors ROOTS.pem] [--tsa TSA.pem] FILE...

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "c2pa.h"

// Reads leading option pairs into one set of trust settings, then validates each remaining path
// against it and prints one JSON object per line. Options have to come before the files, because
// the first argument that is no option ends option reading. An anchor file that fails to load ends
// the run with status 2 before any file is validated; otherwise the status is 0, whatever state
// the validator reports.
int main(int argc, char** argv) {
    quellix::c2pa::TrustSettings trust;
    int i = 1;
    // The bound keeps argv[i + 1] in range, so a lone last argument is left for the file loop.
    // With "--tsa T.pem a.jpg", argc is 4: i goes from 1 to 3, 3 + 1 < 4 fails, and a.jpg is the
    // first file.
    for (; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        std::string error;
        if (arg == "--anchors") {
            if (!trust.add_signer_anchors_file(argv[i + 1], &error)) {
                std::cerr << error << "\n";
                return 2;
            }
        } else if (arg == "--tsa") {
            if (!trust.add_tsa_anchors_file(argv[i + 1], &error)) {
                std::cerr << error << "\n";
                return 2;
            }
        } else {
            break;
        }
    }
    for (; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const auto r = quellix::c2pa::validate(bytes.str(), trust);
        std::string name = argv[i];
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is
        // kept; "a/b.jpg" gives substr(2), "b.jpg".
        name = name.substr(name.find_last_of('/') + 1);
        // Made an array up front, so that a file without ingredients prints [] and not null.
        nlohmann::json ingredients = nlohmann::json::array();
        for (const auto& g : r.ingredients)
            ingredients.push_back({{"title", g.title},
                                   {"state", quellix::c2pa::state_name(g.state)},
                                   {"codes", g.codes}});
        // Indent -1 keeps the object on one line, and the replace handler puts U+FFFD for invalid
        // UTF-8 where the default would throw and end the run.
        std::cout << nlohmann::json{{"file", name},
                                    {"state", quellix::c2pa::state_name(r.state)},
                                    {"codes", r.codes},
                                    {"info_codes", r.info_codes},
                                    {"problem", r.problem},
                                    {"signer", r.signer},
                                    {"alg", r.alg},
                                    {"signed_at", r.signed_at},
                                    {"claim_generator", r.claim_generator},
                                    {"source_types", r.source_types},
                                    {"actions", r.actions},
                                    {"ingredients", ingredients}}
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
    }
    return 0;
}
