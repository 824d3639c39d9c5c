#include "fast_luma.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace quellix::server::forensics {
namespace {

constexpr int kLookBits = 9;
constexpr int kAcBits = 11;
constexpr std::uint32_t kWhole = 1u << 31;
// Zero bytes after the data: one block's reads run past the end by less before it is checked.
constexpr std::size_t kPad = 512;
// Scans smaller than this are decoded on one thread: more would not pay for starting them.
constexpr std::uint64_t kParallelBytes = 1u << 20;
constexpr int kMaxThreads = 8;
// Where a chunk's MCUs are recorded: pages of this many, from one arena that all chunks share.
constexpr std::size_t kPageMcus = 1024;
constexpr int kCountBins = kHistogramBins + 1;
// Wrong guesses of where an MCU starts a chunk may make (natural data falls into step in a few).
constexpr int kGuesses = 256;  // |value| 0..63, and 64 for all beyond

using Counts = std::array<std::array<std::int64_t, kCountBins>, kHistogramPositions + 1>;

struct Huffman {
    // Codes of up to kLookBits bits: length << 8 | symbol; 0 where the code is longer.
    std::array<std::uint16_t, 1u << kLookBits> fast{};
    std::array<std::int32_t, 18> maxcode{};
    std::array<std::int32_t, 18> valoffset{};
    std::array<std::uint8_t, 256> values{};
    // AC codes of up to kAcBits bits with their value bits: kWhole | total length << 20 |
    // run << 16 | value; otherwise length << 8 | symbol as in `fast`, or 0 where longer.
    std::array<std::uint32_t, 1u << kAcBits> ac{};
};

// The decoding tables as libjpeg builds them, refusing what it refuses.
bool build(const HuffmanTableDef& table, bool dc, Huffman& h) {
    std::array<std::uint8_t, 257> size{};
    std::array<std::uint32_t, 257> code{};
    int p = 0;
    for (int l = 1; l <= 16; ++l) {
        int n = table.bits[static_cast<std::size_t>(l)];
        if (p + n > 256) return false;
        while (n-- > 0) size[static_cast<std::size_t>(p++)] = static_cast<std::uint8_t>(l);
    }
    const int count = p;
    std::uint32_t c = 0;
    int si = size[0];
    p = 0;
    while (size[static_cast<std::size_t>(p)] != 0) {
        while (size[static_cast<std::size_t>(p)] == si) code[static_cast<std::size_t>(p++)] = c++;
        if (c >= (1u << si)) return false;  // no code may be all ones
        c <<= 1;
        ++si;
    }
    p = 0;
    for (int l = 1; l <= 16; ++l) {
        const int n = table.bits[static_cast<std::size_t>(l)];
        if (n == 0) {
            h.maxcode[static_cast<std::size_t>(l)] = -1;
            continue;
        }
        h.valoffset[static_cast<std::size_t>(l)] = p - static_cast<std::int32_t>(code[static_cast<std::size_t>(p)]);
        p += n;
        h.maxcode[static_cast<std::size_t>(l)] = static_cast<std::int32_t>(code[static_cast<std::size_t>(p - 1)]);
    }
    h.maxcode[17] = INT_MAX;
    if (dc)
        for (int i = 0; i < count; ++i)
            if (table.values[static_cast<std::size_t>(i)] > 15) return false;
    h.values = table.values;
    p = 0;
    for (int l = 1; l <= kLookBits; ++l)
        for (int i = 0; i < table.bits[static_cast<std::size_t>(l)]; ++i, ++p) {
            const std::uint32_t first = code[static_cast<std::size_t>(p)] << (kLookBits - l);
            for (std::uint32_t j = 0; j < (1u << (kLookBits - l)); ++j)
                h.fast[first + j] = static_cast<std::uint16_t>((l << 8) | table.values[static_cast<std::size_t>(p)]);
        }
    p = 0;
    for (int l = 1; l <= kAcBits; ++l)
        for (int i = 0; i < table.bits[static_cast<std::size_t>(l)]; ++i, ++p) {
            const int sym = table.values[static_cast<std::size_t>(p)];
            const int run = sym >> 4, s = sym & 15;
            const std::uint32_t first = code[static_cast<std::size_t>(p)] << (kAcBits - l);
            for (std::uint32_t j = 0; j < (1u << (kAcBits - l)); ++j) {
                if (s == 0 || l + s > kAcBits) {
                    h.ac[first + j] = static_cast<std::uint32_t>((l << 8) | sym);
                    continue;
                }
                const int bits = static_cast<int>(j >> (kAcBits - l - s));
                const int v = bits < (1 << (s - 1)) ? bits - (1 << s) + 1 : bits;
                h.ac[first + j] = kWhole | static_cast<std::uint32_t>(l + s) << 20 | static_cast<std::uint32_t>(run) << 16 |
                                  static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
            }
        }
    return true;
}

// Bits from `pos` on in a register, the next in the top bit, refilled a whole byte at a time
// (the bits past `n` are already the next bytes', so a refill only ORs in what is there).
struct Bits {
    const std::uint8_t* base;
    const std::uint8_t* p;
    std::uint64_t buf = 0;
    unsigned n = 0;
    Bits(const std::uint8_t* data, std::uint64_t pos) : base(data), p(data + (pos >> 3)) {
        refill();
        consume(static_cast<unsigned>(pos & 7));
    }
    void refill() {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        buf |= __builtin_bswap64(w) >> n;
        p += (63 - n) >> 3;
        n |= 56;
    }
    void consume(unsigned k) {
        buf <<= k;
        n -= k;
    }
    std::uint64_t pos() const { return static_cast<std::uint64_t>(p - base) * 8 - n; }
};

// The symbol at the top of `w` and its length; -1 for no code.
inline int symbol(const Huffman& h, std::uint64_t w, int& length) {
    const unsigned e = h.fast[w >> (64 - kLookBits)];
    if (e != 0) {
        length = static_cast<int>(e >> 8);
        return static_cast<int>(e & 255);
    }
    for (int l = kLookBits + 1; l <= 16; ++l) {
        const auto code = static_cast<std::int32_t>(w >> (64 - l));
        if (code <= h.maxcode[static_cast<std::size_t>(l)]) {
            length = l;
            return h.values[static_cast<std::size_t>((code + h.valoffset[static_cast<std::size_t>(l)]) & 255)];
        }
    }
    return -1;
}

// The value of the `s` bits at the top of `w`, as JPEG extends them.
inline int extend(std::uint64_t w, int s) {
    const int v = static_cast<int>(w >> (64 - s));
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
}

struct Layout {
    int blocks = 0, luma_per_mcu = 0;
    std::array<const Huffman*, 10> dc{}, ac{};
    std::array<int, 10> luma_sub{};
    int luma_h = 1, luma_v = 1, mcus_per_row = 0, mcu_rows = 0, width = 0, height = 0;
    std::uint64_t total = 0;
    unsigned all = 0;  // a bit for each luma block of an MCU
    std::array<unsigned, 4> edge_masks{};  // the luma blocks inside the picture: inside, last column, last row, both
    bool padded = false;

    unsigned mask_of(std::uint64_t mcu) const {
        const bool right = mcu % static_cast<std::uint64_t>(mcus_per_row) == static_cast<std::uint64_t>(mcus_per_row - 1);
        const bool bottom = mcu / static_cast<std::uint64_t>(mcus_per_row) == static_cast<std::uint64_t>(mcu_rows - 1);
        return edge_masks[(right ? 1u : 0u) | (bottom ? 2u : 0u)];
    }
    // MCUs in raster order, and where their luma blocks go in the DC plane (no division a block).
    struct Cursor {
        const Layout& layout;
        std::uint64_t x, y;
        Cursor(const Layout& l, std::uint64_t mcu)
            : layout(l), x(mcu % static_cast<std::uint64_t>(l.mcus_per_row)), y(mcu / static_cast<std::uint64_t>(l.mcus_per_row)) {}
        // Puts the luma blocks' DC values of this MCU in `dc`, then moves on.
        void place(const int* values, std::int16_t* dc) {
            const auto w = static_cast<std::uint64_t>(layout.width);
            for (int sub = 0; sub < layout.luma_per_mcu; ++sub) {
                const std::uint64_t row = y * static_cast<std::uint64_t>(layout.luma_v) + static_cast<std::uint64_t>(sub / layout.luma_h);
                const std::uint64_t col = x * static_cast<std::uint64_t>(layout.luma_h) + static_cast<std::uint64_t>(sub % layout.luma_h);
                if (row < static_cast<std::uint64_t>(layout.height) && col < w) dc[row * w + col] = static_cast<std::int16_t>(values[sub]);
            }
            if (++x == static_cast<std::uint64_t>(layout.mcus_per_row)) {
                x = 0;
                ++y;
            }
        }
    };
    // Where luma block `sub` of MCU `mcu` is in the DC plane; -1 for padding.
    std::int64_t place_of(std::uint64_t mcu, int sub) const {
        const auto row = mcu / static_cast<std::uint64_t>(mcus_per_row) * static_cast<std::uint64_t>(luma_v) +
                         static_cast<std::uint64_t>(sub / luma_h);
        const auto col = mcu % static_cast<std::uint64_t>(mcus_per_row) * static_cast<std::uint64_t>(luma_h) +
                         static_cast<std::uint64_t>(sub % luma_h);
        if (row >= static_cast<std::uint64_t>(height) || col >= static_cast<std::uint64_t>(width)) return -1;
        return static_cast<std::int64_t>(row * static_cast<std::uint64_t>(width) + col);
    }

    // Decodes the MCU at `pos` (moved past it): the luma blocks' DC differences into `diffs`,
    // the low frequencies of the luma blocks in `counted` into `counts`. False for anything
    // libjpeg would not decode cleanly, or reading past `end`.
    bool mcu(const std::uint8_t* data, std::uint64_t& pos, std::uint64_t end, std::int16_t* diffs, unsigned counted,
             Counts& counts) const {
        Bits in(data, pos);
        for (int b = 0; b < blocks; ++b) {
            const auto bi = static_cast<std::size_t>(b);
            in.refill();
            int length = 0;
            const int s = symbol(*dc[bi], in.buf, length);
            if (s < 0) return false;
            int diff = 0;
            if (s != 0) {
                diff = extend(in.buf << length, s);
                length += s;
            }
            in.consume(static_cast<unsigned>(length));
            const int sub = luma_sub[bi];
            const bool count = sub >= 0 && ((counted >> sub) & 1u) != 0;
            if (sub >= 0) diffs[sub] = static_cast<std::int16_t>(diff);
            const Huffman& table = *ac[bi];
            for (int k = 1; k < 64;) {
                if (in.n < 32) in.refill();  // a code and its bits take at most 31
                const std::uint32_t e = table.ac[in.buf >> (64 - kAcBits)];
                int v = 0;
                if (e & kWhole) {
                    k += static_cast<int>((e >> 16) & 15);
                    v = static_cast<std::int16_t>(e & 0xFFFF);
                    in.consume((e >> 20) & 31);
                } else {
                    int sym;
                    if (e != 0) {
                        length = static_cast<int>(e >> 8);
                        sym = static_cast<int>(e & 255);
                    } else {
                        sym = symbol(table, in.buf, length);
                        if (sym < 0) return false;
                    }
                    const int run = sym >> 4, size = sym & 15;
                    if (size == 0) {
                        in.consume(static_cast<unsigned>(length));
                        if (run != 15) break;
                        if (k + 15 > 63) return false;
                        k += 16;
                        continue;
                    }
                    k += run;
                    v = extend(in.buf << length, size);
                    in.consume(static_cast<unsigned>(length + size));
                }
                if (k > 63) return false;
                if (count && k <= kHistogramPositions)
                    ++counts[static_cast<std::size_t>(k)][static_cast<std::size_t>(std::min(std::abs(v), kHistogramBins))];
                ++k;
            }
            if (in.pos() > end) return false;
        }
        pos = in.pos();
        return true;
    }
};

void add(Counts& to, const Counts& from, int sign) {
    for (std::size_t z = 0; z < to.size(); ++z)
        for (std::size_t v = 0; v < to[z].size(); ++v) to[z][v] += sign * from[z][v];
}

// Runs `work` on `threads` threads (this one among them); the work shares itself out. False
// when a share threw (no memory): the work is then not whole.
template <typename Work>
[[nodiscard]] bool run_on(int threads, Work&& work) {
    std::atomic<bool> thrown{false};
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            thrown = true;
        }
    };
    std::vector<std::thread> others;
    others.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
    for (int i = 1; i < threads; ++i) {
        try {
            others.emplace_back(guarded);
        } catch (const std::system_error&) {
            break;  // fewer threads: the ones there are take all the work
        }
    }
    guarded();
    for (auto& t : others) t.join();
    return !thrown;
}

// The data without its byte stuffing and restart markers, and where each restart interval
// starts in it. False where a marker is out of place or the end marker does not follow.
struct Unstuffed {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::vector<std::uint32_t> intervals;  // start offsets, the first 0
};

constexpr std::size_t kPieceBytes = 256u << 10;  // copied apart, on the threads

// Where the coded data ends (the end marker, in this part or where the next starts), where
// its pieces of about kPieceBytes go once the stuffing and restart markers are out, and
// where each restart interval starts. False where a marker is out of place or missing.
struct Plan {
    std::size_t end = 0, size = 0;  // of the coded bytes; of what they become
    std::vector<std::size_t> from, to;  // each piece's start in both, and the ends
};

bool plan_unstuff(std::string_view in, bool ends_with_part, unsigned restart_interval,
                  std::uint64_t expected_intervals, Plan& plan, Unstuffed& out) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t i = 0, removed = 0, next = kPieceBytes;
    plan.from = {0};
    plan.to = {0};
    if (restart_interval != 0) out.intervals.push_back(0);
    for (;;) {
        const void* ff = std::memchr(src + i, 0xFF, in.size() - i);
        const std::size_t at = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - src) : in.size();
        const bool last = ff == nullptr || at + 1 >= in.size() ||
                          (src[at + 1] != 0x00 && (src[at + 1] < 0xD0 || src[at + 1] > 0xD7));
        for (; next < at || (!last && next == at); next += kPieceBytes) {
            plan.from.push_back(next);
            plan.to.push_back(next - removed);
        }
        if (last) {
            if (ff == nullptr) {
                if (!ends_with_part) return false;
            } else if (at + 1 >= in.size() || src[at + 1] != 0xD9) {
                return false;  // libjpeg reads on after the scan: it is its to read
            }
            plan.end = at;
            break;
        }
        if (src[at + 1] == 0x00) {
            removed += 1;
        } else {
            if (restart_interval == 0 || out.intervals.size() >= expected_intervals ||
                src[at + 1] != 0xD0 + ((out.intervals.size() - 1) & 7))
                return false;
            out.intervals.push_back(static_cast<std::uint32_t>(at - removed));
            removed += 2;
        }
        if (next == at + 1) next = at + 2;  // pieces start after a pair, not inside
        i = at + 2;
    }
    if (restart_interval != 0 && out.intervals.size() != expected_intervals) return false;
    plan.size = plan.end - removed;
    plan.from.push_back(plan.end);
    plan.to.push_back(plan.size);
    return true;
}

bool unstuff(std::string_view in, const Plan& plan, int threads, Unstuffed& out) {
    out.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(plan.size + kPad);
    out.size = plan.size;
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    std::uint8_t* dst = out.bytes.get();
    const std::size_t pieces = plan.from.size() - 1;
    std::atomic<std::size_t> next{0};
    const bool whole = run_on(static_cast<int>(std::min<std::size_t>(pieces, static_cast<std::size_t>(threads))), [&] {
        for (std::size_t k; (k = next.fetch_add(1)) < pieces;) {
            std::size_t i = plan.from[k], n = plan.to[k];
            const std::size_t end = plan.from[k + 1];
            while (i < end) {
                const void* ff = std::memchr(src + i, 0xFF, end - i);
                const std::size_t at = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - src) : end;
                std::memcpy(dst + n, src + i, at - i);
                n += at - i;
                if (ff == nullptr) break;
                if (src[at + 1] == 0x00) dst[n++] = 0xFF;
                i = at + 2;
            }
        }
    });
    std::memset(dst + plan.size, 0, kPad);
    return whole;
}

// Each restart interval on its own: its DC prediction starts at zero, its place is known.
bool decode_intervals(const Layout& layout, const Unstuffed& data, unsigned interval, std::int16_t* dc, int threads,
                      Counts& counts) {
    const std::size_t segments = data.intervals.size();
    const std::size_t batch = std::max<std::size_t>(1, segments / (static_cast<std::size_t>(threads) * 16));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<Counts> own(static_cast<std::size_t>(threads));
    std::atomic<int> workers{0};
    const bool whole = run_on(threads, [&] {
        Counts& mine = own[static_cast<std::size_t>(workers.fetch_add(1))];
        std::int16_t diffs[10] = {};
        for (;;) {
            const std::size_t first = next.fetch_add(batch);
            if (first >= segments || failed.load(std::memory_order_relaxed)) return;
            for (std::size_t s = first; s < std::min(segments, first + batch); ++s) {
                std::uint64_t pos = std::uint64_t{data.intervals[s]} * 8;
                const std::uint64_t end = (s + 1 < segments ? std::uint64_t{data.intervals[s + 1]} : data.size) * 8;
                const std::uint64_t g0 = std::uint64_t{s} * interval;
                const std::uint64_t n = std::min<std::uint64_t>(interval, layout.total - g0);
                int prediction = 0;
                int values[10] = {};
                Layout::Cursor cursor(layout, g0);
                for (std::uint64_t g = g0; g < g0 + n; ++g) {
                    const unsigned mask = layout.padded ? layout.mask_of(g) : layout.all;
                    if (!layout.mcu(data.bytes.get(), pos, end, diffs, mask, mine)) {
                        failed = true;
                        return;
                    }
                    for (int sub = 0; sub < layout.luma_per_mcu; ++sub) {
                        prediction += diffs[sub];
                        if (prediction < INT16_MIN || prediction > INT16_MAX) {
                            failed = true;
                            return;
                        }
                        values[sub] = prediction;
                    }
                    cursor.place(values, dc);
                }
                if (end - pos >= 8) {  // more data than the interval's MCUs
                    failed = true;
                    return;
                }
            }
        }
    });
    if (failed || !whole) return false;
    for (const Counts& c : own) add(counts, c, 1);
    return true;
}

// The chunks of a scan without restarts. Each records, for every MCU it decodes, where it
// starts (relative to the chunk) and its luma DC differences.
struct Arena {
    std::size_t pages = 0;
    int luma_per_mcu = 0;
    std::unique_ptr<std::uint32_t[]> starts;
    std::unique_ptr<std::int16_t[]> diffs;
    std::atomic<std::size_t> next{0};
};

struct Chunk {
    std::uint64_t start = 0, end = 0;  // bits
    std::vector<std::uint32_t> pages, main_pages;
    std::size_t decoded = 0, main_decoded = 0;  // MCUs
    std::uint64_t stop = 0;  // the start of the first MCU not decoded
    std::uint64_t main_stop = 0;  // the same when its own part was done (others read it then)
    bool main_failed = false;
    bool failed = false;     // stopped at what it could not decode, or without room
    bool partial = false;    // its counts hold part of the MCU it could not decode
    bool synced = false;     // its decode, carried on, met a later chunk's
    std::size_t sync_chunk = 0, sync_mcu = 0;
    Counts counts{};
};

struct Spans {
    const Layout& layout;
    const Unstuffed& data;
    Arena& arena;
    std::vector<Chunk>& chunks;

    std::size_t slot(const std::vector<std::uint32_t>& pages, std::size_t mcu) const {
        return std::size_t{pages[mcu / kPageMcus]} * kPageMcus + mcu % kPageMcus;
    }
    std::uint64_t start_of(std::size_t c, std::size_t mcu) const {
        return chunks[c].start + arena.starts[slot(chunks[c].pages, mcu)];
    }
    // Decodes one more MCU of chunk `c` at `pos`, recording it; false when it cannot.
    bool step(Chunk& chunk, std::uint64_t& pos) {
        if (chunk.decoded / kPageMcus >= chunk.pages.size()) {
            const std::size_t page = arena.next.fetch_add(1);
            if (page >= arena.pages) return false;
            chunk.pages.push_back(static_cast<std::uint32_t>(page));
        }
        const std::size_t s = slot(chunk.pages, chunk.decoded);
        if (pos - chunk.start > UINT32_MAX) return false;
        arena.starts[s] = static_cast<std::uint32_t>(pos - chunk.start);
        std::int16_t* d = arena.diffs.get() + s * static_cast<std::size_t>(arena.luma_per_mcu);
        if (!layout.mcu(data.bytes.get(), pos, data.size * 8, d, layout.all, chunk.counts)) {
            chunk.partial = true;
            return false;
        }
        ++chunk.decoded;
        return true;
    }
    void decode_main(Chunk& chunk, bool guessed) {
        std::uint64_t pos = chunk.start;
        int guesses = 0;
        while (pos < chunk.end) {
            const std::uint64_t at = pos;
            if (step(chunk, pos)) continue;
            // No guess where the data is known to be, without room, or in the last byte (where
            // the decode stops in any case). A wrong guess costs a part of an MCU, which
            // crafted data could make long at every bit: after a few the chunk is left to
            // the one before, which decodes each bit once.
            if (!guessed || !chunk.partial || at + 16 >= std::uint64_t{data.size} * 8 || ++guesses > kGuesses) {
                chunk.failed = true;
                pos = at;
                break;
            }
            // A guess gone wrong: it is given up, and the next bit guessed.
            chunk.decoded = 0;
            chunk.partial = false;
            chunk.counts = {};
            pos = chunk.start = at + 1;
        }
        chunk.stop = pos;
        chunk.main_decoded = chunk.decoded;
    }
    // Carries chunk `c`'s decode on until an MCU start meets one a later chunk decoded in its
    // own part (from there on that chunk's decode is this one's).
    void carry_on(std::size_t c) {
        Chunk& chunk = chunks[c];
        if (chunk.failed) return;
        std::uint64_t pos = chunk.stop;
        std::size_t m = c + 1, i = 0;
        for (;;) {
            while (m < chunks.size()) {
                const Chunk& later = chunks[m];
                while (i < later.main_decoded &&
                       later.start + arena.starts[slot(later.main_pages, i)] < pos)
                    ++i;
                if (i < later.main_decoded) {
                    if (later.start + arena.starts[slot(later.main_pages, i)] == pos) {
                        chunk.synced = true;
                        break;
                    }
                    break;  // not yet at its next MCU
                }
                if (!later.main_failed && later.main_stop == pos) {  // where its own carrying on starts
                    chunk.synced = true;
                    break;
                }
                if (later.main_stop > pos) break;
                ++m;
                i = 0;
            }
            if (chunk.synced) {
                chunk.sync_chunk = m;
                chunk.sync_mcu = i;
                chunk.stop = pos;
                return;
            }
            if (m >= chunks.size() && pos >= data.size * 8) break;
            const std::uint64_t at = pos;
            if (!step(chunk, pos)) {
                chunk.failed = true;
                pos = at;
                break;
            }
        }
        chunk.stop = pos;
    }
    // The counts of chunk `c`'s MCUs [from, to), and of the part of the next it could not
    // decode when `tail`.
    void recount(std::size_t c, std::size_t from, std::size_t to, bool tail, Counts& counts) const {
        if (from >= to && !tail) return;
        const Chunk& chunk = chunks[c];
        std::uint64_t pos = from < chunk.decoded ? start_of(c, from) : chunk.stop;
        std::int16_t diffs[10] = {};
        for (std::size_t j = from; j < to; ++j) (void)layout.mcu(data.bytes.get(), pos, data.size * 8, diffs, layout.all, counts);
        if (tail) (void)layout.mcu(data.bytes.get(), pos, data.size * 8, diffs, layout.all, counts);
    }
};

bool decode_chunks(const Layout& layout, const Unstuffed& data, std::int16_t* dc, int threads,
                   std::size_t chunk_bytes, std::size_t arena_pages, Counts& counts) {
    const std::size_t n = std::max<std::size_t>(1, (data.size + chunk_bytes - 1) / chunk_bytes);
    std::vector<Chunk> chunks(n);
    // Even shares: the last chunk is not left a sliver to carry the one before on through.
    for (std::size_t c = 0; c < n; ++c) {
        chunks[c].start = std::uint64_t{c} * data.size / n * 8;
        chunks[c].end = std::uint64_t{c + 1} * data.size / n * 8;
    }
    Arena arena;
    arena.pages = arena_pages;
    arena.luma_per_mcu = layout.luma_per_mcu;
    arena.starts = std::make_unique_for_overwrite<std::uint32_t[]>(arena_pages * kPageMcus);
    arena.diffs = std::make_unique_for_overwrite<std::int16_t[]>(arena_pages * kPageMcus *
                                                                  static_cast<std::size_t>(layout.luma_per_mcu));
    Spans spans{layout, data, arena, chunks};
    const int workers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), n));
    {
        std::atomic<std::size_t> next{0};
        if (!run_on(workers, [&] {
                for (std::size_t c; (c = next.fetch_add(1)) < n;) spans.decode_main(chunks[c], c > 0);
            }))
            return false;
    }
    for (Chunk& c : chunks) {
        c.main_pages = c.pages;
        c.main_stop = c.stop;
        c.main_failed = c.failed;
    }
    if (n > 1) {
        std::atomic<std::size_t> next{0};
        if (!run_on(workers, [&] {
                for (std::size_t c; (c = next.fetch_add(1)) < n - 1;) spans.carry_on(c);
            }))
            return false;
    }

    // The decode known to be right: chunk 0 from its start, then each chunk from where the
    // one before met it.
    struct Link {
        std::size_t chunk, from, to;
        std::uint64_t first_mcu;
    };
    std::vector<Link> chain;
    std::size_t c = 0, from = 0;
    std::uint64_t done = 0;
    for (;;) {
        const Chunk& chunk = chunks[c];
        const std::size_t to = chunk.decoded;  // where it met the next, or stopped
        if (from > to) return false;
        const std::uint64_t left = layout.total - done;
        if (to - from >= left) {
            const std::size_t last = from + static_cast<std::size_t>(left);
            const std::uint64_t end = last < chunk.decoded ? spans.start_of(c, last) : chunk.stop;
            if (end > data.size * 8 || data.size * 8 - end >= 8) return false;  // data left over
            chain.push_back({c, from, last, done});
            break;
        }
        if (!chunk.synced) return false;  // the data ended early, or is not clean
        chain.push_back({c, from, to, done});
        done += to - from;
        c = chunk.sync_chunk;
        from = chunk.sync_mcu;
    }

    // The DC predictions run through the chain in order.
    int prediction = 0;
    int values[10] = {};
    Layout::Cursor cursor(layout, 0);
    for (const Link& link : chain) {
        const Chunk& chunk = chunks[link.chunk];
        for (std::size_t j = link.from; j < link.to; ++j) {
            const std::int16_t* d = arena.diffs.get() + spans.slot(chunk.pages, j) * static_cast<std::size_t>(layout.luma_per_mcu);
            for (int sub = 0; sub < layout.luma_per_mcu; ++sub) {
                prediction += d[sub];
                if (prediction < INT16_MIN || prediction > INT16_MAX) return false;
                values[sub] = prediction;
            }
            cursor.place(values, dc);
        }
    }
    // Each link counted all it decoded: what lies outside the link, and the blocks outside
    // the picture, are counted again and taken off.
    for (const Link& link : chain) {
        const Chunk& chunk = chunks[link.chunk];
        add(counts, chunk.counts, 1);
        Counts off{};
        spans.recount(link.chunk, 0, link.from, false, off);
        spans.recount(link.chunk, link.to, chunk.decoded, chunk.partial, off);
        if (layout.padded) {
            std::int16_t diffs[10] = {};
            for (std::size_t j = link.from; j < link.to; ++j) {
                const std::uint64_t g = link.first_mcu + (j - link.from);
                const unsigned outside = layout.all & ~layout.mask_of(g);
                if (outside == 0) continue;
                std::uint64_t pos = spans.start_of(link.chunk, j);
                (void)layout.mcu(data.bytes.get(), pos, data.size * 8, diffs, outside, off);
            }
        }
        add(counts, off, -1);
    }
    return true;
}

// Chunks of the scan's size (before unstuffing, which only shortens it) over the threads.
std::size_t chunk_bytes_of(std::size_t scan_bytes, int threads, const FastLumaTuning& tuning) {
    if (tuning.chunk_bytes) return tuning.chunk_bytes;
    const auto t = static_cast<std::size_t>(threads);
    return std::max<std::size_t>((scan_bytes + t - 1) / t, 64u << 10);
}

std::uint64_t arena_pages(std::uint64_t mcus, std::uint64_t chunks) {
    const std::uint64_t pages = (mcus + kPageMcus - 1) / kPageMcus;
    return pages + pages / 8 + 2 * chunks + 4;
}

}  // namespace

int fast_luma_threads(std::uint64_t scan_bytes, const FastLumaTuning& tuning) {
    if (tuning.threads > 0) return tuning.threads;
    if (scan_bytes < kParallelBytes) return 1;
    const unsigned hardware = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(hardware, 1, kMaxThreads));
}

std::uint64_t fast_luma_bytes(std::uint64_t scan_bytes, std::uint64_t mcus, int luma_per_mcu, int threads) {
    const auto chunks = static_cast<std::uint64_t>(std::max(threads, 1));
    const std::uint64_t per_mcu = sizeof(std::uint32_t) + sizeof(std::int16_t) * static_cast<std::uint64_t>(luma_per_mcu);
    const std::uint64_t records = std::max(arena_pages(mcus, chunks) * kPageMcus * per_mcu,
                                           mcus * sizeof(std::uint32_t));  // restart intervals' starts
    return scan_bytes + kPad + records + arena_pages(mcus, chunks) * 2 * sizeof(std::uint32_t) +
           (chunks + 1) * (sizeof(Chunk) + sizeof(Counts)) + 4 * sizeof(Huffman) * 2;
}

std::optional<FastLumaResult> decode_luma_fast(const FastScan& scan, std::int16_t* dc, std::uint64_t max_bytes,
                                               const FastLumaTuning& tuning) {
    if (scan.blocks_in_mcu < 1 || scan.blocks_in_mcu > 10 || scan.mcus_per_row < 1 || scan.mcu_rows < 1 ||
        scan.luma_h < 1 || scan.luma_v < 1 || scan.width_in_blocks < 1 || scan.height_in_blocks < 1)
        return std::nullopt;
    const std::uint64_t total = std::uint64_t{static_cast<unsigned>(scan.mcus_per_row)} * static_cast<unsigned>(scan.mcu_rows);
    const std::uint64_t intervals = scan.restart_interval ? (total + scan.restart_interval - 1) / scan.restart_interval : 0;
    // The scan must end at the end marker (libjpeg reads nothing after it): in this part, or
    // where the next starts.
    Plan plan;
    Unstuffed data;
    if (!plan_unstuff(scan.data, scan.then.starts_with("\xFF\xD9"), scan.restart_interval, intervals, plan, data))
        return std::nullopt;
    const std::size_t coded = plan.end;
    if (coded >= (std::size_t{1} << 29)) return std::nullopt;  // bit offsets kept in 32 bits
    std::array<Huffman, 4> dc_tables, ac_tables;
    std::array<bool, 4> dc_built{}, ac_built{};
    Layout layout;
    layout.blocks = scan.blocks_in_mcu;
    for (int b = 0; b < scan.blocks_in_mcu; ++b) {
        const auto bi = static_cast<std::size_t>(b);
        const int d = scan.dc_table[bi], a = scan.ac_table[bi];
        if (d < 0 || d > 3 || a < 0 || a > 3) return std::nullopt;
        const auto di = static_cast<std::size_t>(d), ai = static_cast<std::size_t>(a);
        if (!scan.dc[di] || !scan.ac[ai]) return std::nullopt;
        if (!dc_built[di] && !build(*scan.dc[di], true, dc_tables[di])) return std::nullopt;
        if (!ac_built[ai] && !build(*scan.ac[ai], false, ac_tables[ai])) return std::nullopt;
        dc_built[di] = ac_built[ai] = true;
        layout.dc[bi] = &dc_tables[di];
        layout.ac[bi] = &ac_tables[ai];
        layout.luma_sub[bi] = scan.luma_sub[bi];
        if (scan.luma_sub[bi] >= 0) ++layout.luma_per_mcu;
    }
    if (layout.luma_per_mcu != scan.luma_h * scan.luma_v) return std::nullopt;
    layout.luma_h = scan.luma_h;
    layout.luma_v = scan.luma_v;
    layout.mcus_per_row = scan.mcus_per_row;
    layout.mcu_rows = scan.mcu_rows;
    layout.width = scan.width_in_blocks;
    layout.height = scan.height_in_blocks;
    layout.total = total;
    layout.all = (1u << layout.luma_per_mcu) - 1;
    for (unsigned e = 0; e < 4; ++e) {
        unsigned mask = 0;
        for (int sub = 0; sub < layout.luma_per_mcu; ++sub) {
            const int x = ((e & 1) ? scan.mcus_per_row - 1 : 0) * scan.luma_h + sub % scan.luma_h;
            const int y = ((e & 2) ? scan.mcu_rows - 1 : 0) * scan.luma_v + sub / scan.luma_h;
            if (x < scan.width_in_blocks && y < scan.height_in_blocks) mask |= 1u << sub;
        }
        layout.edge_masks[e] = mask;
    }
    layout.padded = layout.edge_masks[3] != layout.all || layout.edge_masks[1] != layout.all ||
                    layout.edge_masks[2] != layout.all;

    const int threads = fast_luma_threads(coded, tuning);
    const std::size_t chunk_bytes = chunk_bytes_of(coded, threads, tuning);
    const std::size_t chunks = std::max<std::size_t>(1, (coded + chunk_bytes - 1) / chunk_bytes);
    const std::uint64_t bytes = fast_luma_bytes(coded, layout.total, layout.luma_per_mcu,
                                                static_cast<int>(std::max<std::size_t>(chunks, static_cast<std::size_t>(threads))));
    if (bytes > max_bytes) return std::nullopt;
    if (!unstuff(scan.data, plan, threads, data)) return std::nullopt;

    Counts counts{};
    if (scan.restart_interval != 0) {
        if (!decode_intervals(layout, data, scan.restart_interval, dc, threads, counts)) return std::nullopt;
    } else {
        if (!decode_chunks(layout, data, dc, threads, chunk_bytes, arena_pages(layout.total, chunks), counts))
            return std::nullopt;
    }
    FastLumaResult out;
    for (std::size_t z = 1; z <= kHistogramPositions; ++z)
        for (std::size_t v = 1; v < kCountBins; ++v) {
            if (counts[z][v] < 0) return std::nullopt;  // cannot be: a count taken off that was never added
            out.nonzero += static_cast<long>(counts[z][v]);
            if (v < kHistogramBins) out.histograms[z][v] = static_cast<long>(counts[z][v]);
        }
    out.allocated = bytes;
    return out;
}

}  // namespace quellix::server::forensics
