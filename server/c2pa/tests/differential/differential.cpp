// c2pa-differential: broken copies of signed files, and how the validator's reading of them
// compares with the reference reader's lines for them.
//
//   c2pa-differential make --seed N --out DIR SIGNED...
//       one copy per place a forger could touch, each with one change chosen by the seed
//   c2pa-differential compare [--anchors ROOTS.pem] [--strict] DIR
//       reads DIR/expected-untrusted.jsonl and DIR/expected-test-anchors.jsonl and validates
//       every file they name in both trust settings; prints the agreement per kind of change
//       and every disagreement. Fails when a broken copy reads as valid or trusted where the
//       reference finds it broken or refuses it; with --strict, on any disagreement.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "c2pa.h"
#include "internal.h"

namespace fs = std::filesystem;
namespace c2pa = quellix::c2pa;
using c2pa::detail::Superbox;

namespace {

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::string be32_text(std::uint32_t v) {
    std::string s(4, '\0');
    put_be32(s, 0, v);
    return s;
}

std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// The seed's choices: mt19937_64's output is fixed by the standard, and plain remainders
// keep the choices the same with every standard library.
struct Choices {
    std::mt19937_64 rng;
    explicit Choices(std::uint64_t seed) : rng(seed) {}
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }
    char changed(char c) { return static_cast<char>(static_cast<std::uint8_t>(c) ^ (1 + below(255))); }
};

// A signed file, its store where it sits, and the store's boxes.
struct Source {
    std::string name;  // file name without the extension
    std::string ext;
    std::string file;
    c2pa::detail::Located located;
    std::size_t store_at = 0;  // where the store's bytes start in the file
    std::optional<Superbox> store;

    std::size_t at(std::string_view inside_store) const {
        return store_at + static_cast<std::size_t>(inside_store.data() - located.store.bytes.data());
    }
    // A whole child box (header included) of the store, as bytes of the file.
    std::string whole(const Superbox& box) const {
        const std::size_t start = at(box.contents) - 8;
        return file.substr(start, box.contents.size() + 8);
    }
    std::vector<const Superbox*> manifests() const {
        std::vector<const Superbox*> out;
        for (const auto& c : store->children)
            if (c.type == "c2ma" || c.type == "c2um") out.push_back(&c);
        return out;
    }
};

std::optional<Source> load_source(const fs::path& path) {
    Source s;
    s.name = path.stem().string();
    s.ext = path.extension().string();
    s.file = read_bytes(path);
    s.located = c2pa::detail::locate(quellix::server::index_container(s.file));
    if (s.located.store.container == c2pa::Container::none || !s.located.store.problem.empty()) return {};
    const auto where = s.file.find(s.located.store.bytes);
    // Copies are cut from stores that lie whole in the file (one segment or chunk).
    if (where == std::string::npos || s.located.carrier.size() != 1) return {};
    s.store_at = where;
    s.store = c2pa::detail::parse_superbox(s.located.store.bytes, nullptr);
    if (!s.store) return {};
    // The store's contents must be views into located.store.bytes, which `at` measures from.
    return s;
}

// The file with its store replaced by `store`, its carrier's lengths made to fit.
std::string with_store(const Source& s, const std::string& store) {
    const c2pa::detail::Span carrier = s.located.carrier.front();
    const std::string before = s.file.substr(0, carrier.offset);
    const std::string after = s.file.substr(carrier.end());
    switch (s.located.store.container) {
    case c2pa::Container::jpeg: {
        // FF EB, the length, then the JP header (8 bytes) before the store.
        const std::string header = s.file.substr(carrier.offset + 4, 8);
        const std::size_t length = 2 + header.size() + store.size();
        if (length > 0xFFFF) return {};
        std::string seg("\xFF\xEB", 2);
        seg += static_cast<char>(length >> 8);
        seg += static_cast<char>(length & 0xFF);
        return before + seg + header + store + after;
    }
    case c2pa::Container::png: {
        std::string chunk = be32_text(static_cast<std::uint32_t>(store.size())) + "caBX" + store;
        chunk += be32_text(crc32(std::string_view(chunk).substr(4)));
        return before + chunk + after;
    }
    case c2pa::Container::webp: {
        std::string chunk = "C2PA" + std::string(4, '\0') + store;
        put_le32(chunk, 4, static_cast<std::uint32_t>(store.size()));
        if (store.size() & 1) chunk += '\0';
        std::string out = before + chunk + after;
        put_le32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
        return out;
    }
    case c2pa::Container::none: break;
    }
    return {};
}

// The store rebuilt from its description and the manifests in `order`.
std::string store_of(const Source& s, const std::vector<const Superbox*>& order) {
    std::string children;
    // The description box comes first in the store's contents; other boxes are kept.
    const std::string_view contents = s.store->contents;
    const std::size_t jumd_length = c2pa::detail::be32(contents, 0);
    children += std::string(contents.substr(0, jumd_length));
    for (const Superbox* m : order) children += s.whole(*m);
    return be32_text(static_cast<std::uint32_t>(children.size() + 8)) + "jumb" + children;
}

// A byte of the payload of `box_type` inside `box` changed.
struct Copy {
    std::string kind;
    std::string bytes;
};

void change_in(const Source& s, Choices& c, std::string_view range, const std::string& kind,
               std::vector<Copy>& out) {
    if (range.empty()) return;
    std::string b = s.file;
    const std::size_t at = s.at(range) + c.below(range.size());
    b[at] = c.changed(b[at]);
    out.push_back({kind, std::move(b)});
}

// Hash values of the hashed URIs a payload holds, as views into it: every byte string of 32,
// 48 or 64 bytes under a "hash" key.
void hashes_in(const nlohmann::json& j, std::string_view payload, std::vector<std::string_view>& out) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "hash" && it->is_binary() && !it->get_binary().empty()) {
                const auto& bin = it->get_binary();
                const std::string value(bin.begin(), bin.end());
                const auto where = payload.find(value);
                if (where != std::string_view::npos) out.push_back(payload.substr(where, value.size()));
            } else {
                hashes_in(*it, payload, out);
            }
        }
    } else if (j.is_array()) {
        for (const auto& v : j) hashes_in(v, payload, out);
    }
}

std::vector<Copy> copies_of(const Source& s, Choices& c) {
    std::vector<Copy> out;
    const auto manifests = s.manifests();
    for (std::size_t m = 0; m < manifests.size(); ++m) {
        const Superbox& manifest = *manifests[m];
        const std::string tag = std::to_string(m);
        const Superbox* claim = manifest.child("c2pa.claim.v2");
        if (!claim) claim = manifest.child("c2pa.claim");
        if (claim) {
            if (auto payload = claim->payload("cbor")) {
                change_in(s, c, *payload, "claim" + tag, out);
                // Each hashed URI of the claim: a byte of its hash.
                if (auto j = c2pa::detail::cbor_to_json(*payload)) {
                    std::vector<std::string_view> hashes;
                    hashes_in(*j, *payload, hashes);
                    for (std::size_t h = 0; h < hashes.size(); ++h)
                        change_in(s, c, hashes[h], "uri" + tag + "-" + std::to_string(h), out);
                }
            }
        }
        if (const Superbox* sig = manifest.child("c2pa.signature"))
            if (auto payload = sig->payload("cbor"))
                if (auto cose = c2pa::detail::parse_cose_sign1(*payload, nullptr);
                    cose && cose->signature.size() <= payload->size())
                    change_in(s, c, payload->substr(payload->size() - cose->signature.size()),
                              "signature" + tag, out);
        if (const Superbox* assertions = manifest.child("c2pa.assertions")) {
            for (std::size_t a = 0; a < assertions->children.size(); ++a) {
                const Superbox& assertion = assertions->children[a];
                change_in(s, c, assertion.contents, "assertion" + tag + "-" + std::to_string(a), out);
                const auto payload = assertion.payload("cbor");
                if (!payload) continue;
                const auto j = c2pa::detail::cbor_to_json(*payload);
                if (!j) continue;
                std::vector<std::string_view> hashes;
                hashes_in(*j, *payload, hashes);
                const bool data_hash = assertion.label.rfind("c2pa.hash.data", 0) == 0;
                // The data hash's value; an ingredient's hashed URIs (manifest, signature).
                for (std::size_t h = 0; h < hashes.size(); ++h)
                    change_in(s, c, hashes[h],
                              (data_hash ? "datahash" + tag : "assertionuri" + tag + "-" + std::to_string(a)) +
                                  "-" + std::to_string(h),
                              out);
            }
        }
    }
    // A byte of the image outside the store.
    {
        const c2pa::detail::Span carrier = s.located.carrier.front();
        std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [from, to)
        const std::size_t head = s.located.store.container == c2pa::Container::webp ? 30 : 2;
        if (carrier.offset > head) ranges.push_back({head, carrier.offset});
        if (s.file.size() > carrier.end() + 2) ranges.push_back({carrier.end(), s.file.size() - 2});
        std::size_t total = 0;
        for (const auto& r : ranges) total += r.second - r.first;
        if (total > 0) {
            std::size_t pick = c.below(total);
            for (const auto& r : ranges) {
                if (pick < r.second - r.first) {
                    std::string b = s.file;
                    b[r.first + pick] = c.changed(b[r.first + pick]);
                    out.push_back({"pixel", std::move(b)});
                    break;
                }
                pick -= r.second - r.first;
            }
        }
    }
    // The carrier's length: a JPEG segment's length off by a few bytes (nothing else moves);
    // a PNG chunk cut or grown with its CRC made right again, as a forger would.
    {
        const c2pa::detail::Span carrier = s.located.carrier.front();
        const int deltas[] = {-100, -16, -8, -4, -3, -2, -1, 1, 2, 3, 4, 8, 16, 100};
        const int delta = deltas[c.below(std::size(deltas))];
        if (s.located.store.container == c2pa::Container::jpeg) {
            std::string b = s.file;
            const std::size_t length = c2pa::detail::be16(b, carrier.offset + 2);
            const std::size_t changed = static_cast<std::size_t>(static_cast<long>(length) + delta);
            b[carrier.offset + 2] = static_cast<char>(changed >> 8);
            b[carrier.offset + 3] = static_cast<char>(changed & 0xFF);
            out.push_back({"app11length", std::move(b)});
        } else if (s.located.store.container == c2pa::Container::png) {
            std::string store = s.located.store.bytes;
            if (delta < 0) store.resize(store.size() - static_cast<std::size_t>(-delta));
            else store.append(static_cast<std::size_t>(delta), '\0');
            out.push_back({"pnglength", with_store(s, store)});
        }
    }
    // A manifest dropped, and two neighbours swapped.
    if (manifests.size() > 1) {
        const std::size_t drop = c.below(manifests.size());
        std::vector<const Superbox*> kept;
        for (std::size_t m = 0; m < manifests.size(); ++m)
            if (m != drop) kept.push_back(manifests[m]);
        out.push_back({"drop" + std::to_string(drop), with_store(s, store_of(s, kept))});
        const std::size_t first = c.below(manifests.size() - 1);
        std::vector<const Superbox*> swapped = manifests;
        std::swap(swapped[first], swapped[first + 1]);
        out.push_back({"swap" + std::to_string(first), with_store(s, store_of(s, swapped))});
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const Copy& x) { return x.bytes.empty(); }), out.end());
    return out;
}

int make(std::uint64_t seed, const fs::path& dir, const std::vector<std::string>& files) {
    fs::create_directories(dir);
    std::size_t made = 0;
    for (const auto& f : files) {
        const auto source = load_source(f);
        if (!source) {
            std::cerr << f << ": no store lying whole in one segment or chunk; skipped\n";
            continue;
        }
        // Each file's choices depend on the seed and its name only, not on the other files.
        Choices c(seed * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(source->name));
        for (const auto& copy : copies_of(*source, c)) {
            write_bytes(dir / (source->name + "__" + copy.kind + "__s" + std::to_string(seed) + source->ext),
                        copy.bytes);
            ++made;
        }
    }
    std::cerr << "made " << made << " broken copies in " << dir.string() << "\n";
    return 0;
}

// ---- comparing

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
}

// The reference's reading in this validator's words: no store found is absent, a refused one
// unreadable.
std::string state_of(const nlohmann::json& line) {
    if (line.contains("error"))
        return line["error"].get<std::string>().find("JumbfNotFound") != std::string::npos ? "absent"
                                                                                             : "unreadable";
    return lower(line.value("state", ""));
}

std::string all_of(const std::vector<std::string>& codes) {
    std::set<std::string> set(codes.begin(), codes.end());
    std::string out;
    for (const auto& code : set) out += (out.empty() ? "" : " ") + code;
    return out;
}

std::string integrity_of(const std::vector<std::string>& codes) {
    std::set<std::string> set;
    for (const auto& code : codes)
        if (c2pa::is_integrity_code(code)) set.insert(code);
    std::string out;
    for (const auto& code : set) out += (out.empty() ? "" : " ") + code;
    return out;
}

// The kind of change a copy carries, from its name: the part between "__", digits dropped.
std::string kind_of(const std::string& file) {
    const auto first = file.find("__");
    if (first == std::string::npos) return "signed";
    const auto second = file.find("__", first + 2);
    std::string kind = file.substr(first + 2, second - first - 2);
    kind.erase(std::remove_if(kind.begin(), kind.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) || ch == '-'; }),
               kind.end());
    return kind;
}

bool sound(const std::string& state) { return state == "valid" || state == "trusted"; }

int compare(const fs::path& dir, const std::string& anchors_file, bool strict) {
    c2pa::TrustSettings none;
    c2pa::TrustSettings roots;
    std::string error;
    if (!roots.add_signer_anchors_file(anchors_file, &error)) {
        std::cerr << error << "\n";
        return 2;
    }
    c2pa::Options options;
    options.now = 1796083200;  // 2026-12-01: the outcome does not move with the clock
    struct Tally {
        std::size_t copies = 0, agree = 0;
    };
    std::map<std::string, Tally> by_kind;
    std::size_t lines = 0, agree = 0, broken_as_sound = 0, every_code = 0;
    for (const bool anchored : {false, true}) {
        std::ifstream in(dir / (anchored ? "expected-test-anchors.jsonl" : "expected-untrusted.jsonl"));
        std::string text;
        while (std::getline(in, text)) {
            if (text.empty()) continue;
            const auto line = nlohmann::json::parse(text, nullptr, false);
            if (line.is_discarded() || !line.contains("file")) continue;
            const std::string name = line["file"].get<std::string>();
            const fs::path path = dir / name;
            if (!fs::exists(path)) {
                std::cerr << name << ": missing\n";
                return 2;
            }
            const auto report = c2pa::validate(read_bytes(path), anchored ? roots : none, options);
            const std::string want_state = state_of(line);
            const std::string want_codes =
                line.contains("status") ? integrity_of(line["status"].get<std::vector<std::string>>()) : "";
            const std::string got_state(c2pa::state_name(report.state));
            const std::string got_codes = integrity_of(report.codes);
            const bool same = want_state == got_state && want_codes == got_codes;
            // Every failure code, not only the integrity ones, as a set (the reference repeats some).
            const std::string want_all =
                line.contains("status") ? all_of(line["status"].get<std::vector<std::string>>()) : "";
            if (same && want_all == all_of(report.codes)) ++every_code;
            else if (same)
                std::cout << "codes differ " << (anchored ? "anchored " : "untrusted ") << name << ": reference ["
                          << want_all << "], validator [" << all_of(report.codes) << "]\n";
            ++lines;
            Tally& t = by_kind[kind_of(name)];
            ++t.copies;
            if (same) {
                ++agree;
                ++t.agree;
            } else {
                std::cout << "differs " << (anchored ? "anchored " : "untrusted ") << name << ": reference "
                          << want_state << " [" << want_codes << "], validator " << got_state << " ["
                          << got_codes << "]" << (report.problem.empty() ? "" : " (" + report.problem + ")")
                          << "\n";
            }
            if (!sound(want_state) && sound(got_state)) {
                ++broken_as_sound;
                std::cout << "BROKEN READ AS SOUND " << (anchored ? "anchored " : "untrusted ") << name << "\n";
            }
        }
    }
    if (lines == 0) {
        std::cerr << "no expected lines in " << dir.string() << "\n";
        return 2;
    }
    std::printf("%-16s %7s %7s %8s\n", "kind", "lines", "agree", "rate");
    for (const auto& [kind, t] : by_kind)
        std::printf("%-16s %7zu %7zu %7.1f%%\n", kind.c_str(), t.copies, t.agree, 100.0 * t.agree / t.copies);
    std::printf("%-16s %7zu %7zu %7.1f%%\n", "all", lines, agree, 100.0 * agree / lines);
    std::printf("every failure code as well: %zu of %zu (%.1f%%)\n", every_code, lines, 100.0 * every_code / lines);
    std::printf("broken read as valid or trusted: %zu\n", broken_as_sound);
    if (broken_as_sound > 0) return 1;
    if (strict && (agree != lines || every_code != lines)) return 1;
    return 0;
}

int usage() {
    std::cerr << "usage: c2pa-differential make --seed N --out DIR SIGNED...\n"
                 "       c2pa-differential compare [--anchors ROOTS.pem] [--strict] DIR\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (mode == "make") {
        std::uint64_t seed = 1;
        fs::path out;
        std::vector<std::string> files;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == "--seed" && i + 1 < rest.size()) seed = std::stoull(rest[++i]);
            else if (rest[i] == "--out" && i + 1 < rest.size()) out = rest[++i];
            else files.push_back(rest[i]);
        }
        if (out.empty() || files.empty()) return usage();
        return make(seed, out, files);
    }
    if (mode == "compare") {
        std::string anchors = QUELLIX_C2PA_TEST_ANCHORS;
        bool strict = false;
        fs::path dir;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == "--anchors" && i + 1 < rest.size()) anchors = rest[++i];
            else if (rest[i] == "--strict") strict = true;
            else dir = rest[i];
        }
        if (dir.empty()) return usage();
        return compare(dir, anchors, strict);
    }
    return usage();
}
