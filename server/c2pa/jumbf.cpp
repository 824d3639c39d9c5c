// The JUMBF box tree of a manifest store, self#jumbf URIs, and the CBOR readers.

#include <cbor.h>

#include <utility>

#include "internal.h"

namespace quellix::c2pa::detail {
namespace {

// Store, manifest, assertion store, assertion, and room for boxes nested in an assertion.
constexpr int kMaxBoxDepth = 8;
// Applies to each superbox by itself, not to the tree as a whole.
constexpr std::size_t kMaxChildren = 10000;

// The suffix every C2PA and JUMBF content type UUID shares after its four letters.
constexpr std::string_view kTypeSuffix{"\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 12};

// Both views point into the bytes that were read. `length` covers the whole box with its header,
// so adding it to the box's position gives the next one.
struct RawBox {
    std::string_view type;
    std::string_view payload;
    std::size_t length = 0;
};

std::optional<RawBox> read_box(std::string_view s, std::size_t pos) {
    const auto header = bytes::read_box_header(s, pos);
    if (!header) return std::nullopt;
    return RawBox{header->type, header->payload_in(s, pos), header->length};
}

// Reads a superbox's contents: first the description box, then the other boxes, calling itself for
// nested superboxes. Labels and types are copied, but `contents` and the payloads are views, so
// the input bytes must outlive the tree. The outermost box has depth 0.
std::optional<Superbox> parse(std::string_view contents, int depth, std::string* problem) {
    if (depth > kMaxBoxDepth) {
        if (problem) *problem = "the manifest store nests its boxes too deep";
        return std::nullopt;
    }
    Superbox out;
    out.contents = contents;
    const auto jumd = read_box(contents, 0);
    // The description must come first. Its 17 bytes are the least it can have: 16 of content type
    // and one of toggles.
    if (!jumd || jumd->type != "jumd" || jumd->payload.size() < 17) {
        if (problem) *problem = "a box of the manifest store has no description";
        return std::nullopt;
    }
    const std::string_view d = jumd->payload;
    out.type = std::string(d.substr(0, 4));
    out.uuid = std::string(d.substr(0, 16));
    out.c2pa_type = d.substr(4, 12) == kTypeSuffix;
    const std::uint8_t toggles = byte_at(d, 16);
    std::string_view rest = d.substr(17);
    // Without this toggle the label stays empty and the optional fields start right after the
    // toggles.
    if (toggles & 0x02) {
        const auto nul = rest.find('\0');
        if (nul == std::string_view::npos) {
            if (problem) *problem = "a box label of the manifest store is not terminated";
            return std::nullopt;
        }
        out.label = std::string(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    // Then an identifier, a signature and one private box, each when its toggle says so,
    // and nothing else.
    for (const auto& [bit, size] : {std::pair{0x04, std::size_t{4}}, std::pair{0x08, std::size_t{32}}}) {
        if (!(toggles & bit)) continue;
        // A field cut short marks the box as incomplete but does not stop the parse, so the caller
        // can decide what that means.
        if (rest.size() < size) out.description_complete = false;
        // The minimum is needed because remove_prefix must not take more than there is.
        rest.remove_prefix(std::min(size, rest.size()));
    }
    if (toggles & 0x10) {
        // The one private box defined is the salt (c2sh).
        if (rest.size() < 8 || be32(rest, 0) != rest.size() || rest.substr(4, 4) != "c2sh")
            out.description_complete = false;
    } else if (!rest.empty()) {
        out.description_complete = false;
    }
    std::size_t pos = jumd->length;
    // Relies on each box having a length above zero; `pos` would stand still otherwise.
    while (pos < contents.size()) {
        const auto box = read_box(contents, pos);
        if (!box) {
            if (problem) *problem = "a box of the manifest store runs past its end";
            return std::nullopt;
        }
        if (box->type == "jumb") {
            if (out.children.size() >= kMaxChildren) {
                if (problem) *problem = "the manifest store holds too many boxes";
                return std::nullopt;
            }
            auto child = parse(box->payload, depth + 1, problem);
            // The nested call has already written the reason to `problem`, so it is passed up
            // unchanged.
            if (!child) return std::nullopt;
            out.children.push_back(std::move(*child));
        } else if (out.boxes.size() < kMaxChildren) {
            out.boxes.emplace_back(std::string(box->type), box->payload);
        }
        pos += box->length;
    }
    return out;
}

}  // namespace

// With duplicate labels the first child wins. The pointer leads into this object's `children` and
// lasts as long as they are left unchanged.
const Superbox* Superbox::child(std::string_view wanted_label) const {
    for (const auto& c : children)
        if (c.label == wanted_label) return &c;
    return nullptr;
}

// Finds the first content box of that type. Nested superboxes are not among `boxes`, so "jumb"
// finds nothing.
std::optional<std::string_view> Superbox::payload(std::string_view box_type) const {
    for (const auto& [type, data] : boxes)
        if (type == box_type) return data;
    return std::nullopt;
}

std::optional<Superbox> parse_superbox(std::string_view box, std::string* problem) {
    const auto outer = read_box(box, 0);
    // The length test refuses bytes after the box, so the tree accounts for the whole input.
    if (!outer || outer->type != "jumb" || outer->length != box.size()) {
        if (problem) *problem = "the manifest store is not a well-formed JUMBF box";
        return std::nullopt;
    }
    return parse(outer->payload, 0, problem);
}

// Walks the path label by label from its starting box. An empty path gives `manifest` itself, and
// a step that finds no child gives null. The result points into the tree passed in.
const Superbox* resolve_uri(const Superbox& store, const Superbox& manifest, std::string_view uri) {
    constexpr std::string_view prefix = "self#jumbf=";
    if (uri.substr(0, prefix.size()) != prefix) return nullptr;
    std::string_view path = uri.substr(prefix.size());
    if (path.find("..") != std::string_view::npos) return nullptr;
    const Superbox* at = &manifest;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
        const auto slash = path.find('/');
        // An absolute path must begin with the store's own label. For a store labelled c2pa,
        // "/c2pa/m/x" goes on with "m/x" from the store, and "/c2pa" alone is the store.
        if (path.substr(0, slash) != store.label) return nullptr;
        at = &store;
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        at = at->child(part);
        if (!at) return nullptr;
        // Without a further slash this was the last part. A trailing slash leaves nothing either,
        // so "m/" resolves like "m".
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return at;
}

// `length` is set only on success and may be less than the size of `data`: bytes after the first
// item are not looked at. Callers use it to cut the input. For 82 01 02 the array head pushes a
// frame of 2, each number takes one off, and the emptied stack ends the walk with a length of 3.
bool cbor_well_formed(std::string_view data, std::size_t max_depth, std::size_t* length) {
    // Walks heads only, with an explicit stack, so a hostile nesting costs no recursion.
    struct Frame {
        std::uint64_t remaining;  // items still expected; ~0 for indefinite length
    };
    // Cannot be confused with a real count, because a definite count is pushed only if it is no
    // more than the bytes left.
    constexpr std::uint64_t kIndefinite = ~std::uint64_t{0};
    std::vector<Frame> stack;
    std::size_t pos = 0;
    for (;;) {
        if (pos >= data.size()) return false;
        const std::uint8_t head = byte_at(data, pos++);
        const std::uint8_t major = head >> 5;
        const std::uint8_t info = head & 0x1F;
        std::uint64_t value = info;
        bool indefinite = false;
        if (info >= 24 && info <= 27) {
            // 24, 25, 26 and 27 announce a value of 1, 2, 4 or 8 bytes, highest byte first.
            const std::size_t n = std::size_t{1} << (info - 24);
            if (data.size() - pos < n) return false;
            value = 0;
            for (std::size_t i = 0; i < n; ++i) value = (value << 8) | byte_at(data, pos + i);
            pos += n;
        } else if (info >= 28 && info <= 30) {
            return false;
        } else if (info == 31) {
            // Integers and tags have no indefinite form. With major type 7 the same bits are the
            // break, handled below.
            if (major == 0 || major == 1 || major == 6) return false;
            indefinite = true;
        }
        // Stays true for numbers, simple values, whole strings, empty containers and the break.
        bool done = true;  // this head completes an item
        if (major == 7 && info == 31) {
            // A break is valid only directly inside an indefinite item; inside a counted one it
            // would stand where an item is due.
            if (stack.empty() || stack.back().remaining != kIndefinite) return false;
            stack.pop_back();  // the break ends the indefinite item
        } else if (major == 2 || major == 3) {
            if (indefinite) {
                if (stack.size() >= max_depth) return false;
                stack.push_back({kIndefinite});
                done = false;
            } else {
                // Compared with what is left instead of adding to `pos`, since a huge length could
                // make the sum wrap around.
                if (value > data.size() - pos) return false;
                pos += static_cast<std::size_t>(value);
            }
        } else if (major == 4 || major == 5 || major == 6) {
            std::uint64_t count = major == 6 ? 1 : value;
            if (!indefinite && major == 5) {
                // Tested before doubling, because twice a very large pair count would overflow and
                // look small.
                if (value > (data.size() - pos) / 2) return false;
                count = value * 2;
            }
            if (!indefinite && count > data.size() - pos) return false;  // each item needs a byte
            // An empty container is complete at once. A frame of 0 would wrap around to the
            // indefinite marker at the next decrement.
            if (indefinite || count > 0) {
                // Tags and indefinite strings take up a level too, not just arrays and maps.
                if (stack.size() >= max_depth) return false;
                stack.push_back({indefinite ? kIndefinite : count});
                done = false;
            }
        }
        if (done) {
            // Count the completed item against its parents, closing those it fills.
            while (!stack.empty() && stack.back().remaining != kIndefinite) {
                if (--stack.back().remaining > 0) break;
                stack.pop_back();
            }
        }
        if (stack.empty() && done) {
            if (length) *length = pos;
            return true;
        }
    }
}

std::optional<nlohmann::json> cbor_to_json(std::string_view data) {
    constexpr std::size_t kMaxDepth = 32;
    std::size_t length = 0;
    // The depth is checked before the JSON parser runs, so it is not handed anything nested more
    // than 32 deep.
    if (!cbor_well_formed(data, kMaxDepth, &length)) return std::nullopt;
    // The parser is told to use up its whole input, hence the cut to the first item. Exceptions
    // are off, so a failure comes back as a discarded value. Tags are dropped and the values they
    // mark are kept.
    auto j = nlohmann::json::from_cbor(data.substr(0, length), true, false,
                                       nlohmann::json::cbor_tag_handler_t::ignore);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Uses the shortest form that holds the length. For major type 2, 64 bytes give 58 40, and 500
// bytes, which is 01F4 in hex, give 59 01 F4.
std::string cbor_head(std::uint8_t major, std::uint64_t length) {
    std::string out;
    const auto m = static_cast<char>(major << 5);
    auto put = [&](std::uint8_t info, int bytes) {
        out += static_cast<char>(m | static_cast<char>(info));
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    };
    if (length < 24) put(static_cast<std::uint8_t>(length), 0);
    else if (length <= 0xFF) put(24, 1);
    else if (length <= 0xFFFF) put(25, 2);
    else if (length <= 0xFFFFFFFFULL) put(26, 4);
    else put(27, 8);
    return out;
}

namespace {

// Owns one libcbor item.
struct Item {
    cbor_item_t* p = nullptr;
    explicit Item(cbor_item_t* item) : p(item) {}
    // The source is emptied, so the reference is dropped once and not by both objects.
    Item(Item&& other) noexcept : p(other.p) { other.p = nullptr; }
    Item& operator=(Item&& other) noexcept {
        // After the swap the former item belongs to `other` and is released with it.
        std::swap(p, other.p);
        return *this;
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    ~Item() {
        if (p) cbor_decref(&p);
    }
};

// Returns a copy, so the result outlives the item. A string of indefinite length is refused
// because libcbor keeps it as separate chunks, not as one run of bytes.
std::optional<std::string> bytes_of(cbor_item_t* item) {
    if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                       cbor_bytestring_length(item));
}

bool text_is(cbor_item_t* item, std::string_view text) {
    return cbor_isa_string(item) && cbor_string_is_definite(item) &&
           std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)),
                            cbor_string_length(item)) == text;
}

std::optional<std::int64_t> int_of(cbor_item_t* item) {
    if (cbor_isa_uint(item)) {
        const std::uint64_t v = cbor_get_int(item);
        // Larger values do not fit the signed result and count as no integer.
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (cbor_isa_negint(item)) {
        const std::uint64_t v = cbor_get_int(item);
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        // CBOR stores a negative number n as -1 - n, so -7 arrives as 6 and becomes -1 - 6 = -7.
        // The largest value let through gives exactly INT64_MIN.
        return -1 - static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

// Finds the first pair whose key matches either form; an empty `text_key` switches the text form
// off. The value is borrowed from the map, so it must not be released and is valid as long as the
// map is. Anything but a map gives null, which lets callers chain lookups.
cbor_item_t* map_get(cbor_item_t* map, std::optional<std::int64_t> int_key, std::string_view text_key) {
    if (!cbor_isa_map(map)) return nullptr;
    struct cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
        if (int_key && int_of(pairs[i].key) == int_key) return pairs[i].value;
        if (!text_key.empty() && text_is(pairs[i].key, text_key)) return pairs[i].value;
    }
    return nullptr;
}

// Accepts one byte string or an array of them and keeps their order, which matters because the
// first one is taken as the signer's. Array entries of other kinds are skipped. Null, from a
// missing header entry, gives an empty list.
std::vector<std::string> certificates(cbor_item_t* value) {
    std::vector<std::string> out;
    if (!value) return out;
    if (auto one = bytes_of(value)) {
        out.push_back(std::move(*one));
    } else if (cbor_isa_array(value)) {
        cbor_item_t** items = cbor_array_handle(value);
        for (std::size_t i = 0; i < cbor_array_size(value); ++i)
            if (auto der = bytes_of(items[i])) out.push_back(std::move(*der));
    }
    return out;
}

// Expects a map whose "tstTokens" is an array of maps, each with its token in "val". Entries of
// another shape are skipped without failing the rest.
std::vector<std::string> tokens(cbor_item_t* container) {
    std::vector<std::string> out;
    cbor_item_t* list = map_get(container, std::nullopt, "tstTokens");
    if (!list || !cbor_isa_array(list)) return out;
    cbor_item_t** items = cbor_array_handle(list);
    for (std::size_t i = 0; i < cbor_array_size(list); ++i)
        if (cbor_item_t* val = map_get(items[i], std::nullopt, "val"))
            if (auto der = bytes_of(val)) out.push_back(std::move(*der));
    return out;
}

// Checks form and depth before libcbor builds its tree, and hands over just the first item.
std::optional<Item> load(std::string_view data) {
    constexpr std::size_t kMaxDepth = 16;
    std::size_t length = 0;
    if (!cbor_well_formed(data, kMaxDepth, &length)) return std::nullopt;
    cbor_load_result result{};
    cbor_item_t* item =
        cbor_load(reinterpret_cast<const unsigned char*>(data.data()), length, &result);
    if (!item) return std::nullopt;
    return std::optional<Item>(std::in_place, item);
}

}  // namespace

// Unwraps the four-part array and then the protected header, which is CBOR inside a byte string.
// Only the outer shape and an unreadable protected header cause a refusal; a missing algorithm,
// chain or time-stamp leaves its field empty for the caller to judge.
std::optional<CoseSign1> parse_cose_sign1(std::string_view data, std::string* problem) {
    auto fail = [&](const char* why) {
        if (problem) *problem = why;
        return std::nullopt;
    };
    // The COSE_Sign1 tag (18): libcbor refuses tags 6 to 20, so it is taken off here.
    if (!data.empty() && byte_at(data, 0) == 0xD2) data.remove_prefix(1);
    else if (data.size() >= 2 && byte_at(data, 0) == 0xD8 && byte_at(data, 1) == 18) data.remove_prefix(2);
    auto root = load(data);
    if (!root) return fail("the claim signature is not well-formed CBOR");
    cbor_item_t* top = root->p;
    if (!cbor_isa_array(top) || cbor_array_size(top) != 4)
        return fail("the claim signature is not a COSE_Sign1 structure");
    // The order is protected header, unprotected header, payload, signature. The payload is not
    // read here.
    cbor_item_t** parts = cbor_array_handle(top);
    CoseSign1 out;
    auto protected_bytes = bytes_of(parts[0]);
    auto signature = bytes_of(parts[3]);
    if (!protected_bytes || !signature || !cbor_isa_map(parts[1]))
        return fail("the claim signature is not a COSE_Sign1 structure");
    out.protected_bytes = std::move(*protected_bytes);
    // Must come before the next line, which moves the signature bytes away.
    out.signature_item = cbor_head(2, signature->size()) + *signature;
    out.signature = std::move(*signature);

    // Declared out here because `prot` borrows from it and is used further down.
    std::optional<Item> header;
    if (!out.protected_bytes.empty()) {
        header = load(out.protected_bytes);
        if (!header || !cbor_isa_map(header->p))
            return fail("the claim signature's protected header is not a CBOR map");
    }
    cbor_item_t* prot = header ? header->p : nullptr;
    cbor_item_t* unprot = parts[1];
    if (prot) {
        // Only the integer key 1 is looked up. An algorithm given as text leaves `alg` unset.
        if (cbor_item_t* alg = map_get(prot, 1, "")) out.alg = int_of(alg);
        out.chain = certificates(map_get(prot, 33, "x5chain"));
    }
    // Older signers put the chain in the unprotected header.
    if (out.chain.empty()) out.chain = certificates(map_get(unprot, 33, "x5chain"));
    // Time-stamps are taken from the unprotected header, since they are added after signing and
    // the signature cannot cover them.
    if (cbor_item_t* tst = map_get(unprot, std::nullopt, "sigTst")) out.tst_v1 = tokens(tst);
    if (cbor_item_t* tst = map_get(unprot, std::nullopt, "sigTst2")) out.tst_v2 = tokens(tst);
    return out;
}

}  // namespace quellix::c2pa::detail
