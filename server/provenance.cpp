/*
 * Turns the bytes of an image file, or strings taken from its metadata, into Signals, and reduces
 * a list of them to one JSON verdict. scan_container handles bytes: C2PA validation gives the
 * credential signals first, then a PNG's text chunks are walked and appended. Strings enter
 * through source_type_signal and software_signal. provenance_verdict takes the score of one
 * signal, the most confident, instead of combining several. The trust settings behind a mutex are
 * the mutable state that calls share; they are loaded on first use unless they were set before
 * that.
 */
#include "provenance.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

namespace quellix::server {
namespace {

// Compared with >=, so exactly 0.5 would count as a deepfake. Of the scores used below, tampered
// (0.6) falls above it, while enhanced (0.4) and an edited capture (0.35) fall under it.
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

// Going through uint8_t keeps bytes from 0x80 up from turning negative where char is signed, which
// would spoil the shifts and masks below. There is no bounds check: the caller must know that i is
// inside s.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Big-endian, as PNG chunks, boxes and CBOR lengths are; the bytes 01 02 give 258. The caller must
// have checked that i + 1 is inside s.
std::uint32_t be16(std::string_view s, std::size_t i) {
    return (std::uint32_t{byte_at(s, i)} << 8) | byte_at(s, i + 1);
}
std::uint32_t be32(std::string_view s, std::size_t i) {
    return (be16(s, i) << 16) | be16(s, i + 2);
}
// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t be64(std::string_view s, std::size_t i) {
    return (std::uint64_t{be32(s, i)} << 32) | be32(s, i + 4);
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which is what a plain char of 0x80 or more can become.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An underscore is not a word character here, so generator_named_in finds SDXL in "my_sdxl_v1".
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Latin-1 (PNG tEXt) to UTF-8, cut to an excerpt.
std::string latin1_excerpt(std::string_view text) {
    std::string out;
    // The limit counts source bytes. Each of them may become two bytes of UTF-8, so the result can
    // reach 240 bytes before the dots.
    for (std::size_t i = 0; i < text.size() && i < kMaxExcerpt; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A Latin-1 byte is its own code point, so from 0x80 up it takes exactly two UTF-8
            // bytes: 0xE9 gives 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (text.size() > kMaxExcerpt) out += "...";
    return out;
}

std::string utf8_excerpt(std::string_view text) {
    if (text.size() <= kMaxExcerpt) return std::string(text);
    // cut is the index of the first byte dropped, and it is readable because the text is longer
    // than the limit. If a two-byte character sits at 119 and 120, byte 120 is a continuation
    // byte, cut steps back to 119 and the whole character is left out.
    std::size_t cut = kMaxExcerpt;
    while (cut > 0 && (byte_at(text, cut) & 0xC0) == 0x80) --cut;  // not inside a character
    return std::string(text.substr(0, cut)) + "...";
}

// A box header: its total length (header included) and where its content starts, or
// nothing when the header does not fit or claims more than the buffer holds.
struct BoxHeader {
    // A view into the buffer given to read_box, so it must not outlive that buffer.
    std::string_view type;
    std::size_t header = 0;
    std::size_t length = 0;
};
std::optional<BoxHeader> read_box(std::string_view s, std::size_t pos) {
    // Subtracting from the size, after checking that it is at least 8, avoids the wrap that pos +
    // 8 could have with a huge pos.
    if (s.size() < 8 || pos > s.size() - 8) return std::nullopt;
    BoxHeader box;
    box.type = s.substr(pos + 4, 4);
    std::uint64_t length = be32(s, pos);
    box.header = 8;
    // A 32-bit length of 1 means that the real length follows the type as 64 bits, which makes the
    // header 16 bytes long. A length of 0 means that the box runs to the end of the buffer.
    if (length == 1) {
        if (s.size() - pos < 16) return std::nullopt;  // s.size() - 16 would wrap below 16
        length = be64(s, pos + 8);
        box.header = 16;
    } else if (length == 0) {
        length = s.size() - pos;  // to the end
    }
    // A length shorter than its own header is refused, such as 5 in the short form or 12 in the
    // long one. Callers can therefore compute length - header without wrapping, and the upper
    // limit makes the cast to size_t lossless.
    if (length < box.header || length > s.size() - pos) return std::nullopt;
    box.length = static_cast<std::size_t>(length);
    return box;
}

// The value that follows a digitalSourceType key: a CBOR text string (assertions are CBOR)
// or a JSON string (some stores carry JSON assertions).
std::optional<std::string> value_after_key(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return std::nullopt;
    const std::uint8_t head = byte_at(s, pos);
    // The top three bits 011 mark a CBOR text string and the low five give its length or say where
    // the length is. A quote, a colon and white space all have other top bits, so a JSON value is
    // not mistaken for CBOR.
    if ((head & 0xE0) == 0x60) {
        std::size_t length = head & 0x1F;
        std::size_t start = pos + 1;
        // Lengths up to 23 sit in the head byte itself; 24 and 25 mean that one or two more bytes
        // hold the length. The head 0x78 followed by 0x2E thus announces 46 bytes of text. Longer
        // forms and the indefinite one (26 to 31) are refused.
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
        // start is at most s.size() after the checks above, so the subtraction cannot wrap. An
        // empty string counts as no value, and the caller moves on to the next key.
        if (length == 0 || length > kMaxValueLength || length > s.size() - start)
            return std::nullopt;
        return std::string(s.substr(start, length));
    }
    // JSON: optional closing quote of the key, spaces, a colon, spaces, a quoted string.
    std::size_t i = pos;
    // pos is just past the key's letters, so in JSON the key's own closing quote comes first. It
    // is optional, but the colon after it is not: without one the key was only mentioned in some
    // text.
    if (i < s.size() && s[i] == '"') ++i;
    while (i < s.size() && std::isspace(byte_at(s, i))) ++i;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    while (i < s.size() && std::isspace(byte_at(s, i))) ++i;
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    ++i;
    const std::size_t end = s.find('"', i);
    // end == i is an empty string, refused as in the CBOR branch, and both forms share the same
    // length limit.
    if (end == std::string_view::npos || end == i || end - i > kMaxValueLength)
        return std::nullopt;
    return std::string(s.substr(i, end - i));
}

std::string_view source_type_term(std::string_view value) {
    // Trailing slashes and spaces go first; otherwise "a/b/digitalCapture/" would give an empty
    // term instead of "digitalCapture". A value without a slash is returned whole, and the result
    // is a view into the argument.
    while (!value.empty() && (value.back() == '/' || std::isspace(byte_at(value, value.size() - 1))))
        value.remove_suffix(1);
    const auto slash = value.rfind('/');
    return slash == std::string_view::npos ? value : value.substr(slash + 1);
}

std::string meaning_of(Evidence evidence) {
    // There is no default label, so a compiler that checks switches can report an enumerator added
    // later without a text. The informational case leaves the switch and takes the last return.
    switch (evidence) {
    case Evidence::generated: return "declared fully generated by an algorithm";
    case Evidence::generator_trace: return "written by an image generator";
    case Evidence::composite: return "declared a composite with generated parts";
    case Evidence::enhanced: return "declared algorithmically enhanced";
    case Evidence::capture: return "declared a camera capture";
    case Evidence::tampered: return "changed after it was signed";
    case Evidence::informational: break;
    }
    return "a provenance marker that declares no generation";
}

// These strings become the "evidence" member of the verdict, so changing one changes what clients
// read.
std::string evidence_name(Evidence evidence) {
    switch (evidence) {
    case Evidence::generated: return "generated";
    case Evidence::generator_trace: return "generator_trace";
    case Evidence::composite: return "composite";
    case Evidence::enhanced: return "enhanced";
    case Evidence::capture: return "capture";
    case Evidence::tampered: return "tampered";
    case Evidence::informational: break;
    }
    return "informational";
}

bool is_generator_text_key(std::string_view keyword) {
    static constexpr std::array<std::string_view, 6> keys = {
        "parameters", "prompt", "workflow", "invokeai_metadata", "sd-metadata", "dream"};
    // The keyword is lowered before it is compared, so the entries above must stay in lower case.
    // The match is on the whole keyword: "Prompt" counts, "prompt2" does not.
    const std::string key = lower(keyword);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void png_text(std::string_view type, std::string_view data, std::vector<Signal>& out) {
    const auto nul = data.find('\0');
    // A PNG keyword has 1 to 79 bytes and ends with a NUL. Without that NUL there is no telling
    // the keyword from the text, so the chunk is skipped.
    if (nul == std::string_view::npos || nul == 0 || nul > 79) return;
    const std::string_view keyword = data.substr(0, nul);
    // Stays unset for zTXt and for compressed iTXt, as nothing is decompressed here. Such a chunk
    // can still count by its keyword alone, but not as software text.
    std::optional<std::string> text;  // readable text, when not compressed
    if (type == "tEXt") {
        text = latin1_excerpt(data.substr(nul + 1));
    } else if (type == "iTXt") {
        // keyword \0 flag method language \0 translated keyword \0 text
        std::size_t i = nul + 1;
        // i is the compression flag and i + 1 the method, so the language starts at i + 2. With
        // the keyword "prompt" the NUL is at 6, the flag at 7, the method at 8 and the language at
        // 9.
        if (i + 2 <= data.size() && byte_at(data, i) == 0) {
            const auto lang_end = data.find('\0', i + 2);
            const auto tk_end =
                lang_end == std::string_view::npos ? lang_end : data.find('\0', lang_end + 1);
            // The text begins after the third NUL; a chunk in which one of the NULs is absent
            // leaves text unset.
            if (tk_end != std::string_view::npos) text = utf8_excerpt(data.substr(tk_end + 1));
        }
    }
    const std::string where = "PNG " + std::string(type) + " chunk \"" + std::string(keyword) + "\"";
    // For these keywords the keyword is the evidence; the text is only quoted, and an empty or
    // unreadable one does not drop the signal.
    if (is_generator_text_key(keyword)) {
        std::string says = "generation data written by an image generator";
        if (text && !text->empty()) says += ": " + *text;
        out.push_back({where, std::move(says), Evidence::generator_trace, false});
    } else if (lower(keyword) == "software" && text) {
        // Ordinary software is no evidence, so software_signal decides and gives nothing unless
        // the text names a generator.
        if (auto signal = software_signal(*text, where)) out.push_back(std::move(*signal));
    }
}

void scan_png(std::string_view file, std::vector<Signal>& out) {
    // Skips the eight signature bytes, which scan_container has matched before it calls this.
    std::size_t pos = 8;
    // A chunk has 12 bytes besides its data: length, type and CRC. The size is tested first so
    // that the subtraction cannot wrap. Credential signals already in out count towards the limit.
    while (file.size() >= 12 && pos <= file.size() - 12 && out.size() < kMaxContainerSignals) {
        const std::size_t length = be32(file, pos);
        const std::string_view type = file.substr(pos + 4, 4);
        // The loop condition guarantees at least 12 bytes from pos, so this cannot wrap, and the
        // data and CRC are known to fit before the data is viewed.
        if (length > file.size() - pos - 12) break;  // truncated or lying
        const std::string_view data = file.substr(pos + 8, length);
        if (type == "tEXt" || type == "iTXt" || type == "zTXt") {
            png_text(type, data, out);
        } else if (type == "IEND") {
            break;
        }
        // A first chunk at 8 with 13 bytes of data puts the next one at 33. Even an empty chunk
        // moves pos by 12, so the loop ends.
        pos += 12 + length;
    }
}


// Guards configured_trust, for reading as well as for writing.
std::mutex trust_mutex;
// Empty until the first scan or the first explicit setting, whichever comes first.
std::optional<c2pa::TrustSettings> configured_trust;

c2pa::TrustSettings current_trust() {
    // Held during the load, so that scans starting together read the lists once. The settings are
    // returned as a copy, which lets validation run after the lock is released.
    std::lock_guard lock(trust_mutex);
    if (!configured_trust) {
        // Not configured: the installed lists, or no anchors when they cannot be read.
        c2pa::TrustSettings trust;
        // A failed load may have filled part of trust, so it is reset. The empty result is then
        // stored like any other, and the lists are not tried again until new settings are given.
        if (!c2pa::load_trust(c2pa::installed_trust_dir(), {}, trust, nullptr)) trust = {};
        configured_trust = std::move(trust);
    }
    return *configured_trust;
}

std::string found_in_for(c2pa::Container container) {
    switch (container) {
    case c2pa::Container::jpeg: return "JPEG APP11 C2PA manifest store";
    case c2pa::Container::png: return "PNG caBX C2PA manifest store";
    case c2pa::Container::webp: return "WebP C2PA manifest store";
    case c2pa::Container::none: break;
    }
    return "C2PA manifest store";
}

bool has_code(const c2pa::Report& r, std::string_view code) {
    return std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end();
}

bool has_code_starting(const c2pa::Report& r, std::string_view prefix) {
    // rfind with position 0 can match only at the start, which makes it a prefix test that does
    // not search the rest of the code.
    return std::any_of(r.codes.begin(), r.codes.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

// Actions that create, open or publish an image without changing what it shows.
bool is_edit(std::string_view action) {
    // An action outside these three counts as an edit, even one unknown here. A camera capture
    // with "c2pa.cropped" is therefore not described as unedited.
    return action != "c2pa.created" && action != "c2pa.opened" && action != "c2pa.published";
}

std::string terms_of(const std::vector<std::string>& types, Evidence wanted) {
    std::string out;
    // Keeps only the types that back the row being reported: with one generated and one capture
    // type, the generated row names just the first.
    for (const auto& t : types)
        if (evidence_for_source_type(t) == wanted)
            out += (out.empty() ? "" : ", ") + std::string(source_type_term(t));
    return out;
}

// What a trusted, intact credential declares, and its row.
Signal trusted_signal(const c2pa::Report& r, const std::string& lead, const std::string& where) {
    // Collected over all the types before anything is chosen, so the outcome does not depend on
    // their order: generated goes before composite, and composite before capture.
    bool generated = false, composite = false, capture = false;
    for (const auto& t : r.source_types) {
        const Evidence e = evidence_for_source_type(t);
        generated |= e == Evidence::generated;
        composite |= e == Evidence::composite;
        capture |= e == Evidence::capture;
    }
    std::string edits;
    for (const auto& a : r.actions)
        if (is_edit(a)) edits += (edits.empty() ? "" : ", ") + a;
    // Made from an earlier image: whatever that image was, this one may differ from it.
    const bool derived = std::any_of(r.ingredients.begin(), r.ingredients.end(),
                                     [](const c2pa::IngredientReport& i) { return i.relationship == "parentOf"; });
    const std::string edited = edits.empty() ? "" : "edited (" + edits + ")";
    // The explicit score replaces the default row in provenance_verdict: confidence 0.95 here,
    // against 0.9 for the same declaration without a trusted signature.
    if (generated)
        return {where, lead + "declared generated by an algorithm (" + terms_of(r.source_types, Evidence::generated) + ")",
                Evidence::generated, true, Score{0.95, 0.95}, nullptr};
    if (composite)
        return {where, lead + "declared a composite with generated parts (" + terms_of(r.source_types, Evidence::composite) + ")",
                Evidence::composite, true, Score{0.85, 0.9}, nullptr};
    // The lowest score, 0.02, needs all three conditions, because an edit or a parent image means
    // that the picture may no longer show what the camera recorded.
    if (capture && edits.empty() && !derived)
        return {where, lead + "declared a camera capture, not edited since", Evidence::capture, true,
                Score{0.02, 0.9}, nullptr};
    // Still under the threshold, but with less confidence: 0.35 at 0.6 instead of 0.02 at 0.9.
    // When there are both edits and a parent image, the text names the edits.
    if (capture)
        return {where,
                lead + "declared a camera capture, " +
                    (edits.empty() ? "made from an earlier image" : "edited since (" + edits + ")"),
                Evidence::capture, true, Score{0.35, 0.6}, nullptr};
    std::string says;
    if (derived)
        says = "made from an earlier image" + (edits.empty() ? "" : " and " + edited) +
               "; they declare nothing about how that image was made";
    else if (!edits.empty())
        says = edited + "; they declare nothing about how the image was first made";
    else
        says = "declare nothing about how the image was made";
    // Unlike other informational signals this one carries a score, so a trusted credential that
    // declares nothing can still make the verdict conclusive.
    return {where, lead + says, Evidence::informational, true, Score{0.35, 0.6}, nullptr};
}

}  // namespace

bool configure_content_credentials(const std::vector<std::string>& extra_anchor_files,
                                   std::string* error, std::string* summary) {
    const std::string dir = c2pa::installed_trust_dir();
    c2pa::TrustSettings trust;
    // Loaded into a local first, so a failure leaves the settings in use and the summary as they
    // were.
    if (!c2pa::load_trust(dir, extra_anchor_files, trust, error)) return false;
    // Must come before the move below, since it reads the anchor counts from trust.
    if (summary) {
        *summary = std::to_string(trust.signer_anchor_count()) + " signer anchors and " +
                   std::to_string(trust.tsa_anchor_count()) + " time-stamping authorities from " + dir;
        for (const auto& file : extra_anchor_files) *summary += ", " + file;
    }
    // This takes the mutex itself; holding the lock here as well would deadlock, as std::mutex is
    // not recursive.
    set_content_credentials_trust(std::move(trust));
    return true;
}

// Scans already running keep the copy they took; later ones see the new settings. Called before
// the first scan, it also keeps the installed lists from being loaded by current_trust.
void set_content_credentials_trust(c2pa::TrustSettings trust) {
    std::lock_guard lock(trust_mutex);
    configured_trust = std::move(trust);
}

// Gives nothing when there are no credentials and otherwise at least one signal, the first of
// which carries the full report. Each branch has to keep that promise, since the end of the
// function uses out.front().
std::vector<Signal> credential_signals(const c2pa::Report& r) {
    std::vector<Signal> out;
    if (r.state == c2pa::State::absent) return out;
    const std::string where = found_in_for(r.container);
    if (r.state == c2pa::State::unreadable) {
        // Without a score, and being informational, this has no row in the verdict. The report is
        // attached here because the early return skips the common step at the end.
        out.push_back({where, "Content Credentials are present but cannot be read (" + r.problem +
                                  "), so they are not counted",
                       Evidence::informational, true, std::nullopt,
                       std::make_shared<const c2pa::Report>(r)});
        return out;
    }
    const std::string who = r.signer.empty() ? "an unknown signer" : r.signer;
    // Tested before trust, so declarations in credentials that no longer match are not scored,
    // whoever signed them.
    if (!r.integrity_intact()) {
        const std::string lead = "Content Credentials signed by " + who + ": ";
        const Score broken{0.6, 0.7};
        // These tests are independent, so one file can give several signals. They share one score,
        // and the verdict takes a single row, so more kinds of damage do not raise it.
        if (has_code_starting(r, "assertion.dataHash.") || has_code_starting(r, "assertion.boxesHash."))
            out.push_back({where, lead + "the image was changed after it was signed", Evidence::tampered,
                           true, broken, nullptr});
        if (has_code_starting(r, "claimSignature."))
            out.push_back({where, lead + "the signature does not match: the credentials were altered after signing",
                           Evidence::tampered, true, broken, nullptr});
        if (has_code_starting(r, "assertion.hashedURI."))
            out.push_back({where, lead + "a statement in the credentials was altered after signing",
                           Evidence::tampered, true, broken, nullptr});
        // Covers an integrity failure whose code has none of the prefixes above, and keeps out
        // from being empty.
        if (out.empty())
            out.push_back({where, lead + "their hashes no longer match", Evidence::tampered, true, broken, nullptr});
    } else if (r.state == c2pa::State::trusted) {
        out.push_back(trusted_signal(r, "Content Credentials signed by " + who + " (on the trust list): ", where));
    } else {
        // Intact but not vouched for: its declarations count as an unverified marker's.
        const std::string lead =
            "Content Credentials signed by " + who +
            (has_code(r, "signingCredential.untrusted")      ? ", who is not on the trust list: "
             : has_code_starting(r, "signingCredential.") ? ", whose certificate does not pass its checks: "
                                                            : ", which do not validate: ");
        for (const auto& type : r.source_types) {
            // The signal comes without a score, so the default rows apply: a capture declared here
            // has confidence 0.5, against 0.9 from a trusted signer.
            Signal signal = source_type_signal(type, where);
            signal.says = lead + signal.says;
            // source_type_signal leaves this false; setting it makes the verdict report
            // signature_validated for the entry.
            signal.c2pa = true;
            out.push_back(std::move(signal));
        }
        if (out.empty())
            out.push_back({where, lead + "they declare nothing about how the image was made",
                           Evidence::informational, true, std::nullopt, nullptr});
    }
    // Further findings, each in its own words.
    const struct {
        const char* code;
        const char* says;
    } findings[] = {
        {"signingCredential.expired", "the signing certificate was not valid when it was used"},
        {"signingCredential.invalid", "the signing certificate is not one for signing Content Credentials"},
        {"signingCredential.revoked", "the signing certificate was revoked"},
        {"claim.hardBindings.missing", "the credentials are not bound to this image's bytes"},
        {"assertion.multipleHardBindings", "the credentials bind themselves to the image more than once"},
        {"assertion.missing", "a statement the credentials name is missing from the file"},
        {"ingredient.manifest.missing", "the credentials of an image it was made from are missing"},
        {"algorithm.unsupported", "a hash uses an algorithm that is not allowed"},
        {"timeStamp.untrusted", "the time-stamp that dates the signature comes from an authority not on the time-stamping list"},
        {"timeStamp.mismatch", "a time-stamp does not match the signature and was ignored"},
        {"timeStamp.malformed", "a time-stamp cannot be read and was ignored"},
    };
    // A code may be in either list, and one found in both still gives a single signal. These
    // signals have no score: they explain the result and do not move it.
    for (const auto& f : findings)
        if (has_code(r, f.code) ||
            std::find(r.info_codes.begin(), r.info_codes.end(), f.code) != r.info_codes.end())
            out.push_back({where, "Content Credentials signed by " + who + ": " + f.says,
                           Evidence::informational, true, std::nullopt, nullptr});
    // A broken ingredient is mentioned without a score, because its credentials are about an
    // earlier image and not this one.
    for (const auto& ingredient : r.ingredients)
        if (ingredient.state == c2pa::State::invalid)
            out.push_back({where,
                           "Content Credentials of an ingredient" +
                               (ingredient.title.empty() ? std::string() : " (" + ingredient.title + ")") +
                               " do not validate",
                           Evidence::informational, true, std::nullopt, nullptr});
    // Only the first signal needs the report, as provenance_verdict looks for the first one it
    // finds. Copies of the signal share it through the pointer.
    out.front().credentials = std::make_shared<const c2pa::Report>(r);
    return out;
}

Evidence evidence_for_source_type(std::string_view type_or_uri) {
    // Both a bare term and a full URI work, in any letter case, so the literals compared below
    // must be in lower case. An unknown term is informational, not an error.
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
        // The search goes on after a hit inside a longer word: in "Imagenomic, Imagen" the hit at
        // 0 is followed by a letter and fails, and the one at 12 is accepted.
        for (std::size_t at = haystack.find(needle); at != std::string::npos;
             at = haystack.find(needle, at + 1)) {
            const bool starts = at == 0 || !is_word_char(haystack[at - 1]);
            const std::size_t end = at + needle.size();
            const bool ends = end == haystack.size() || !is_word_char(haystack[end]);
            // The order of the list decides, not the order in the text: "ComfyUI SDXL" returns
            // "SDXL", which is listed first. The name is returned in the list's spelling.
            if (starts && ends) return std::string(name);
        }
    }
    return std::nullopt;
}

ManifestStore inspect_jumbf(std::string_view box) {
    // Starts as "not C2PA", and each failed check below returns it that way. The function finds
    // declarations by searching the bytes; it checks no hash and no signature.
    ManifestStore result;
    const auto outer = read_box(box, 0);
    if (!outer || outer->type != "jumb") return result;
    const std::string_view content = box.substr(outer->header, outer->length - outer->header);
    const auto description = read_box(content, 0);
    if (!description || description->type != "jumd") return result;
    // jumd: 16-byte content type, toggles, then the label when toggles say it is there.
    const std::string_view jumd =
        content.substr(description->header, description->length - description->header);
    // Seventeen bytes are the 16 of the content type and the toggles; bit 0x02 says that a label
    // follows. The size test makes byte 16 readable and substr(17) valid.
    if (jumd.size() < 17 || (byte_at(jumd, 16) & 0x02) == 0) return result;
    const std::string_view rest = jumd.substr(17);
    // Without a NUL the label is all that remains. It must equal "c2pa" exactly, so a longer label
    // that begins with it is refused.
    const std::string_view label = rest.substr(0, rest.find('\0'));
    if (label != "c2pa") return result;
    result.is_c2pa = true;

    // Ends where the outer box ends, so that bytes after it in the buffer are not searched.
    const std::string_view store = box.substr(0, outer->length);
    constexpr std::string_view key = "digitalSourceType";
    for (std::size_t at = store.find(key);
         at != std::string_view::npos && result.source_types.size() < kMaxSourceTypes;
         at = store.find(key, at + key.size())) {
        auto value = value_after_key(store, at + key.size());
        // The key's name can occur without a readable value; the loop then simply goes on from
        // behind it.
        if (!value) continue;
        // Keeps the order of first appearance. Values are compared as written, so two spellings of
        // one term both stay.
        if (std::find(result.source_types.begin(), result.source_types.end(), *value) ==
            result.source_types.end())
            result.source_types.push_back(std::move(*value));
    }
    return result;
}

std::vector<Signal> scan_container(std::string_view file) {
    // Must run first: scan_png appends to this list and counts it against its limit. Formats other
    // than PNG get only these signals.
    std::vector<Signal> out = credential_signals(c2pa::validate(file, current_trust()));
    if (file.size() >= 8 && file.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
        scan_png(file, out);
    return out;
}

Signal source_type_signal(std::string_view value, std::string found_in) {
    const Evidence evidence = evidence_for_source_type(value);
    std::string says = "digital source type \"" + std::string(source_type_term(value)) + "\"";
    // An unrecognised term is still reported, but without a meaning, since none is known for it.
    if (evidence != Evidence::informational) says += ": " + meaning_of(evidence);
    return {std::move(found_in), std::move(says), evidence, false};
}

std::optional<Signal> software_signal(std::string_view value, std::string found_in) {
    // The search covers the whole value; it is cut only for display, so a name beyond the excerpt
    // is still found.
    const auto name = generator_named_in(value);
    if (!name) return std::nullopt;
    return Signal{std::move(found_in),
                  "names the image generator " + *name + ": \"" + utf8_excerpt(value) + "\"",
                  Evidence::generator_trace, false};
}

nlohmann::json provenance_verdict(const std::vector<Signal>& signals) {
    // A marker that declares nothing has no row: it is no evidence either way.
    auto row_of = [](const Signal& s) -> std::optional<Score> {
        // A score set by credential_signals goes before the default for its kind of evidence.
        if (s.score) return s.score;
        switch (s.evidence) {
        case Evidence::generated: return Score{0.95, 0.9};
        case Evidence::generator_trace: return Score{0.9, 0.8};
        case Evidence::composite: return Score{0.8, 0.8};
        case Evidence::enhanced: return Score{0.4, 0.6};
        case Evidence::capture: return Score{0.05, 0.5};
        case Evidence::tampered: return Score{0.6, 0.7};
        case Evidence::informational: break;
        }
        return std::nullopt;
    };
    std::optional<Score> row;
    const c2pa::Report* credentials = nullptr;
    for (const auto& s : signals) {
        // A borrowed pointer; the report is owned by the signal in the caller's list, which
        // outlives this call.
        if (s.credentials && !credentials) credentials = s.credentials.get();
        const auto r = row_of(s);
        // Confidence decides first and the higher raw score breaks a tie. A trusted capture (0.02
        // at 0.9) beats a generator trace (0.9 at 0.8), but loses to an unverified generated
        // marker (0.95 at 0.9).
        if (r && (!row || r->confidence > row->confidence ||
                  (r->confidence == row->confidence && r->raw_score > row->raw_score)))
            row = r;
    }
    const Score chosen = row.value_or(Score{0.0, 0.0});

    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : signals) {
        nlohmann::json entry = {{"found_in", s.found_in},
                                {"says", s.says},
                                {"evidence", evidence_name(s.evidence)}};
        if (s.c2pa) {
            // This is about the signature alone: it can be true when the image was changed after
            // signing or the signer is not trusted. The report was found by the first loop, which
            // is why the entries are built in a second one.
            const bool validated = credentials && credentials->state != c2pa::State::unreadable &&
                                   std::none_of(credentials->codes.begin(), credentials->codes.end(),
                                                [](const std::string& c) { return c.rfind("claimSignature.", 0) == 0; });
            entry["signature_validated"] = validated;
        }
        list.push_back(std::move(entry));
    }

    // The same members whatever was found, so a client reads one shape.
    static const c2pa::Report none;
    const c2pa::Report& r = credentials ? *credentials : none;
    auto text_or_null = [](const std::string& t) { return t.empty() ? nlohmann::json() : nlohmann::json(t); };
    nlohmann::json ingredients = nlohmann::json::array();
    for (const auto& i : r.ingredients)
        ingredients.push_back({{"title", i.title},
                               {"relationship", i.relationship},
                               {"state", c2pa::state_name(i.state)},
                               {"codes", i.codes}});
    nlohmann::json cc = {{"state", c2pa::state_name(r.state)},
                         {"codes", r.codes},
                         {"info_codes", r.info_codes},
                         {"signer", text_or_null(r.signer)},
                         {"alg", text_or_null(r.alg)},
                         {"signed_at", text_or_null(r.signed_at)},
                         {"claim_generator", text_or_null(r.claim_generator)},
                         {"source_types", r.source_types},
                         {"actions", r.actions},
                         {"ingredients", std::move(ingredients)}};
    // The exception to the fixed shape: present only when there is a problem to tell.
    if (!r.problem.empty()) cc["problem"] = r.problem;
    cc["revocation_checked"] = false;
    cc["remote_manifests_fetched"] = false;

    // Without a row both scores are 0, so this is false; "conclusive" is what sets that apart from
    // a low score that a marker gave.
    return {{"is_deepfake", chosen.raw_score >= kThreshold},
            // A score of 0 from no declaring marker is no evidence either way; say so, so a
            // client need not read it as authentic.
            {"conclusive", row.has_value()},
            {"raw_score", chosen.raw_score},
            {"confidence", chosen.confidence},
            {"threshold", kThreshold},
            {"method", "provenance"},
            {"note", "A provenance check: it reads the markers that generators and platforms "
                     "write into the file, and validates Content Credentials (C2PA) offline: "
                     "their hashes, signature, certificate and trust list. Revocation (OCSP) is "
                     "not checked and remote manifests are not fetched. It does not examine the "
                     "pixels. No marker is no evidence either way, not a proof of authenticity."},
            {"signals", std::move(list)},
            {"content_credentials", std::move(cc)}};
}

}  // namespace quellix::server
