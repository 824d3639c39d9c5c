#include "provenance.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>

namespace quellix::server {
namespace {

constexpr double kThreshold = 0.5;
// Longest value read after a digitalSourceType key; real URIs are well under this.
constexpr std::size_t kMaxValueLength = 512;
// Text chunk excerpts shown in a signal, in bytes of the source text.
constexpr std::size_t kMaxExcerpt = 120;
// Distinct source types kept from one manifest store; real stores declare one or two, and
// checking each new value against the list is quadratic in a store built to be long.
constexpr std::size_t kMaxSourceTypes = 16;
// Signals taken from one file's container. A file of tiny repeated markers would otherwise
// turn a 50 MiB upload into millions of signals, gigabytes of memory and an answer too
// large for any client to take.
constexpr std::size_t kMaxContainerSignals = 64;

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

std::uint32_t be16(std::string_view s, std::size_t i) {
    return (std::uint32_t{byte_at(s, i)} << 8) | byte_at(s, i + 1);
}
std::uint32_t be32(std::string_view s, std::size_t i) {
    return (be16(s, i) << 16) | be16(s, i + 2);
}
std::uint64_t be64(std::string_view s, std::size_t i) {
    return (std::uint64_t{be32(s, i)} << 32) | be32(s, i + 4);
}
std::uint32_t le32(std::string_view s, std::size_t i) {
    return std::uint32_t{byte_at(s, i)} | (std::uint32_t{byte_at(s, i + 1)} << 8) |
           (std::uint32_t{byte_at(s, i + 2)} << 16) | (std::uint32_t{byte_at(s, i + 3)} << 24);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Latin-1 (PNG tEXt) to UTF-8, cut to an excerpt.
std::string latin1_excerpt(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kMaxExcerpt; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (text.size() > kMaxExcerpt) out += "...";
    return out;
}

std::string utf8_excerpt(std::string_view text) {
    if (text.size() <= kMaxExcerpt) return std::string(text);
    std::size_t cut = kMaxExcerpt;
    while (cut > 0 && (byte_at(text, cut) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(text.substr(0, cut)) + "...";
}

// A box header: its total length (header included) and where its content starts, or
// nothing when the header does not fit or claims more than the buffer holds.
struct BoxHeader {
    std::string_view type;
    std::size_t header = 0;
    std::size_t length = 0;
};
std::optional<BoxHeader> read_box(std::string_view s, std::size_t pos) {
    if (s.size() < 8 || pos > s.size() - 8) return std::nullopt;
    BoxHeader box;
    box.type = s.substr(pos + 4, 4);
    std::uint64_t length = be32(s, pos);
    box.header = 8;
    if (length == 1) {
        if (s.size() - pos < 16) return std::nullopt;  // s.size() - 16 would wrap below 16
        length = be64(s, pos + 8);
        box.header = 16;
    } else if (length == 0) {
        length = s.size() - pos;  // to the end
    }
    if (length < box.header || length > s.size() - pos) return std::nullopt;
    box.length = static_cast<std::size_t>(length);
    return box;
}

// The value that follows a digitalSourceType key: a CBOR text string (assertions are CBOR)
// or a JSON string (some stores carry JSON assertions).
std::optional<std::string> value_after_key(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    const std::uint8_t head = byte_at(s, pos);
    if ((head & 0xE0) == 0x60) {
        std::size_t length = head & 0x1F;
        std::size_t start = pos + 1;
        if (length == 24) {
            if (start + 1 > s.size()) return std::nullopt;
            length = byte_at(s, start);
            start += 1;
        } else if (length == 25) {
            if (start + 2 > s.size()) return std::nullopt;
            length = be16(s, start);
            start += 2;
        } else if (length > 23) {
            return std::nullopt;
        }
        if (length == 0 || length > kMaxValueLength || length > s.size() - start)
            return std::nullopt;
        return std::string(s.substr(start, length));
    }
    // JSON: optional closing quote of the key, spaces, a colon, spaces, a quoted string.
    std::size_t i = pos;
    if (i < s.size() && s[i] == '"') ++i;
    while (i < s.size() && std::isspace(byte_at(s, i))) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    while (i < s.size() && std::isspace(byte_at(s, i))) ++i;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    ++i;
    const std::size_t end = s.find('"', i);
    if (end == std::string_view::npos || end == i || end - i > kMaxValueLength)
        return std::nullopt;
    return std::string(s.substr(i, end - i));
}

std::string_view source_type_term(std::string_view value) {
    while (!value.empty() && (value.back() == '/' || std::isspace(byte_at(value, value.size() - 1))))
        value.remove_suffix(1);
    const auto slash = value.rfind('/');
    return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

std::string meaning_of(Evidence evidence) {
    switch (evidence) {
    case Evidence::generated: return "declared fully generated by an algorithm";
    case Evidence::generator_trace: return "written by an image generator";
    case Evidence::composite: return "declared a composite with generated parts";
    case Evidence::enhanced: return "declared algorithmically enhanced";
    case Evidence::capture: return "declared a camera capture";
    case Evidence::informational: break;
    }
    return "a provenance marker that declares no generation";
}

std::string evidence_name(Evidence evidence) {
    switch (evidence) {
    case Evidence::generated: return "generated";
    case Evidence::generator_trace: return "generator_trace";
    case Evidence::composite: return "composite";
    case Evidence::enhanced: return "enhanced";
    case Evidence::capture: return "capture";
    case Evidence::informational: break;
    }
    return "informational";
}

void add_manifest_signals(std::string_view store, const std::string& where,
                          std::vector<Signal>& out) {
    const ManifestStore manifest = inspect_jumbf(store);
    if (!manifest.is_c2pa) return;
    if (manifest.source_types.empty()) {
        out.push_back({where, "a C2PA manifest store that declares no digital source type",
                       Evidence::informational, true});
        return;
    }
    for (const auto& type : manifest.source_types) {
        Signal signal = source_type_signal(type, where);
        signal.c2pa = true;
        out.push_back(std::move(signal));
    }
}

// JPEG: C2PA stores travel in APP11 segments ("JP", box instance, packet sequence), a store
// larger than one segment continuing in further segments that repeat the box header.
void scan_jpeg(std::string_view file, std::vector<Signal>& out) {
    struct Packet {
        std::uint32_t sequence;
        std::string_view data;
    };
    std::map<std::uint32_t, std::vector<Packet>> stores;
    std::size_t pos = 2;
    while (pos + 4 <= file.size()) {
        if (byte_at(file, pos) != 0xFF) break;
        const std::uint8_t marker = byte_at(file, pos + 1);
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (marker == 0xD9 || marker == 0xDA) break;  // metadata ends at the scan
        const std::size_t length = be16(file, pos);
        if (length < 2 || length > file.size() - pos) break;
        const std::string_view segment = file.substr(pos + 2, length - 2);
        if (marker == 0xEB && segment.size() >= 16 && segment.substr(0, 2) == "JP") {
            stores[be16(segment, 2)].push_back({be32(segment, 4), segment.substr(8)});
        }
        pos += length;
    }
    for (auto& [instance, packets] : stores) {
        if (out.size() >= kMaxContainerSignals) break;
        std::stable_sort(packets.begin(), packets.end(),
                         [](const Packet& a, const Packet& b) { return a.sequence < b.sequence; });
        std::string store(packets.front().data);
        for (std::size_t i = 1; i < packets.size(); ++i) {
            const std::string_view data = packets[i].data;
            const std::size_t header = (data.size() >= 4 && be32(data, 0) == 1) ? 16 : 8;
            if (data.size() > header) store.append(data.substr(header));
        }
        add_manifest_signals(store, "JPEG APP11 C2PA manifest store", out);
    }
}

bool is_generator_text_key(std::string_view keyword) {
    static constexpr std::array<std::string_view, 6> keys = {
        "parameters", "prompt", "workflow", "invokeai_metadata", "sd-metadata", "dream"};
    const std::string key = lower(keyword);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void png_text(std::string_view type, std::string_view data, std::vector<Signal>& out) {
    const auto nul = data.find('\0');
    if (nul == std::string_view::npos || nul == 0 || nul > 79) return;
    const std::string_view keyword = data.substr(0, nul);
    std::optional<std::string> text;  // readable text, when not compressed
    if (type == "tEXt") {
        text = latin1_excerpt(data.substr(nul + 1));
    } else if (type == "iTXt") {
        // keyword \0 flag method language \0 translated keyword \0 text
        std::size_t i = nul + 1;
        if (i + 2 <= data.size() && byte_at(data, i) == 0) {
            const auto lang_end = data.find('\0', i + 2);
            const auto tk_end =
                lang_end == std::string_view::npos ? lang_end : data.find('\0', lang_end + 1);
            if (tk_end != std::string_view::npos) text = utf8_excerpt(data.substr(tk_end + 1));
        }
    }
    const std::string where = "PNG " + std::string(type) + " chunk \"" + std::string(keyword) + "\"";
    if (is_generator_text_key(keyword)) {
        std::string says = "generation data written by an image generator";
        if (text && !text->empty()) says += ": " + *text;
        out.push_back({where, std::move(says), Evidence::generator_trace, false});
    } else if (lower(keyword) == "software" && text) {
        if (auto signal = software_signal(*text, where)) out.push_back(std::move(*signal));
    }
}

void scan_png(std::string_view file, std::vector<Signal>& out) {
    std::size_t pos = 8;
    while (file.size() >= 12 && pos <= file.size() - 12 && out.size() < kMaxContainerSignals) {
        const std::size_t length = be32(file, pos);
        const std::string_view type = file.substr(pos + 4, 4);
        if (length > file.size() - pos - 12) break;  // truncated or lying
        const std::string_view data = file.substr(pos + 8, length);
        if (type == "caBX") {
            add_manifest_signals(data, "PNG caBX C2PA manifest store", out);
        } else if (type == "tEXt" || type == "iTXt" || type == "zTXt") {
            png_text(type, data, out);
        } else if (type == "IEND") {
            break;
        }
        pos += 12 + length;
    }
}

void scan_webp(std::string_view file, std::vector<Signal>& out) {
    std::size_t pos = 12;
    while (file.size() >= 8 && pos <= file.size() - 8 && out.size() < kMaxContainerSignals) {
        const std::string_view fourcc = file.substr(pos, 4);
        const std::size_t length = le32(file, pos + 4);
        if (length > file.size() - pos - 8) break;
        if (fourcc == "C2PA")
            add_manifest_signals(file.substr(pos + 8, length), "WebP C2PA manifest store", out);
        pos += 8 + length + (length & 1);  // chunks are padded to even length
    }
}

}  // namespace

Evidence evidence_for_source_type(std::string_view type_or_uri) {
    const std::string term = lower(source_type_term(type_or_uri));
    if (term == "trainedalgorithmicmedia" || term == "algorithmicmedia") return Evidence::generated;
    if (term == "compositewithtrainedalgorithmicmedia" || term == "compositesynthetic")
        return Evidence::composite;
    if (term == "algorithmicallyenhanced") return Evidence::enhanced;
    if (term == "digitalcapture" || term == "computationalcapture") return Evidence::capture;
    return Evidence::informational;
}

std::optional<std::string> generator_named_in(std::string_view text) {
    // Names as generators write them; matched whole, so that a longer word that merely
    // begins with one (a photo plug-in called Imagenomic) does not count.
    static constexpr std::array<std::string_view, 22> names = {
        "Midjourney", "DALL-E", "DALL\xC2\xB7" "E", "DALLE", "Stable Diffusion", "StableDiffusion",
        "stable-diffusion", "SDXL", "ComfyUI", "AUTOMATIC1111", "InvokeAI", "NovelAI",
        "Fooocus", "DreamStudio", "Firefly", "Imagen", "Ideogram", "Leonardo.Ai", "Craiyon",
        "NightCafe", "FLUX.1", "Gemini"};
    const std::string haystack = lower(text);
    for (const std::string_view name : names) {
        const std::string needle = lower(name);
        for (std::size_t at = haystack.find(needle); at != std::string::npos;
             at = haystack.find(needle, at + 1)) {
            const bool starts = at == 0 || !is_word_char(haystack[at - 1]);
            const std::size_t end = at + needle.size();
            const bool ends = end == haystack.size() || !is_word_char(haystack[end]);
            if (starts && ends) return std::string(name);
        }
    }
    return std::nullopt;
}

ManifestStore inspect_jumbf(std::string_view box) {
    ManifestStore result;
    const auto outer = read_box(box, 0);
    if (!outer || outer->type != "jumb") return result;
    const std::string_view content = box.substr(outer->header, outer->length - outer->header);
    const auto description = read_box(content, 0);
    if (!description || description->type != "jumd") return result;
    // jumd: 16-byte content type, toggles, then the label when toggles say it is there.
    const std::string_view jumd =
        content.substr(description->header, description->length - description->header);
    if (jumd.size() < 17 || (byte_at(jumd, 16) & 0x02) == 0) return result;
    const std::string_view rest = jumd.substr(17);
    const std::string_view label = rest.substr(0, rest.find('\0'));
    if (label != "c2pa") return result;
    result.is_c2pa = true;

    const std::string_view store = box.substr(0, outer->length);
    constexpr std::string_view key = "digitalSourceType";
    for (std::size_t at = store.find(key);
         at != std::string_view::npos && result.source_types.size() < kMaxSourceTypes;
         at = store.find(key, at + key.size())) {
        auto value = value_after_key(store, at + key.size());
        if (!value) continue;
        if (std::find(result.source_types.begin(), result.source_types.end(), *value) ==
            result.source_types.end())
            result.source_types.push_back(std::move(*value));
    }
    return result;
}

std::vector<Signal> scan_container(std::string_view file) {
    std::vector<Signal> out;
    if (file.size() >= 3 && byte_at(file, 0) == 0xFF && byte_at(file, 1) == 0xD8) {
        scan_jpeg(file, out);
    } else if (file.size() >= 8 && file.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
        scan_png(file, out);
    } else if (file.size() >= 12 && file.substr(0, 4) == "RIFF" && file.substr(8, 4) == "WEBP") {
        scan_webp(file, out);
    }
    return out;
}

Signal source_type_signal(std::string_view value, std::string found_in) {
    const Evidence evidence = evidence_for_source_type(value);
    std::string says = "digital source type \"" + std::string(source_type_term(value)) + "\"";
    if (evidence != Evidence::informational) says += ": " + meaning_of(evidence);
    return {std::move(found_in), std::move(says), evidence, false};
}

std::optional<Signal> software_signal(std::string_view value, std::string found_in) {
    const auto name = generator_named_in(value);
    if (!name) return std::nullopt;
    return Signal{std::move(found_in),
                  "names the image generator " + *name + ": \"" + utf8_excerpt(value) + "\"",
                  Evidence::generator_trace, false};
}

nlohmann::json provenance_verdict(const std::vector<Signal>& signals) {
    struct Row {
        double raw_score;
        double confidence;
    };
    Evidence strongest = Evidence::informational;
    for (const auto& s : signals) strongest = std::min(strongest, s.evidence);

    Row row{0.0, 0.0};  // no marker that declares anything: no evidence either way
    switch (strongest) {
    case Evidence::generated: row = {0.95, 0.9}; break;
    case Evidence::generator_trace: row = {0.9, 0.8}; break;
    case Evidence::composite: row = {0.8, 0.8}; break;
    case Evidence::enhanced: row = {0.4, 0.6}; break;
    case Evidence::capture: row = {0.05, 0.5}; break;
    case Evidence::informational: break;
    }

    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : signals) {
        nlohmann::json entry = {{"found_in", s.found_in},
                                {"says", s.says},
                                {"evidence", evidence_name(s.evidence)}};
        if (s.c2pa) entry["signature_validated"] = false;
        list.push_back(std::move(entry));
    }
    return {{"is_deepfake", row.raw_score >= kThreshold},
            // A score of 0 from no declaring marker is no evidence either way; say so, so a
            // client need not read it as authentic.
            {"conclusive", strongest != Evidence::informational},
            {"raw_score", row.raw_score},
            {"confidence", row.confidence},
            {"threshold", kThreshold},
            {"method", "provenance"},
            {"note", "A provenance check: it reads the markers that generators and platforms "
                     "write into the file. It does not examine the pixels, and C2PA signatures "
                     "are not validated. No marker is no evidence either way, not a proof of "
                     "authenticity."},
            {"signals", std::move(list)}};
}

}  // namespace quellix::server
