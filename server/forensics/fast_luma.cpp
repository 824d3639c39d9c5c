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
// Zero bytes after the data: one block's reads run past the end by less before it is checked.
constexpr std::size_t kPad = 512;
// Scans smaller than this are decoded on one thread: more would not pay for starting them.
constexpr std::uint64_t kParallelBytes = 1u << 20;
constexpr int kMaxThreads = 8;
// Where a chunk's MCUs are recorded: pages of this many, from one arena that all chunks share.
constexpr std::size_t kPageMcus = 1024;
constexpr int kCountBins = kHistogramBins + 1;  // |value| 0..63, and 64 for all beyond

using Counts = std::array<std::array<std::int64_t, kCountBins>, kHistogramPositions + 1>;

struct Huffman {
    // Codes of up to kLookBits bits: length << 8 | symbol; 0 where the code is longer.
    std::array<std::uint16_t, 1u << kLookBits> fast{};
    std::array<std::int32_t, 18> maxcode{};
    std::array<std::int32_t, 18> valoffset{};
    std::array<std::uint8_t, 256> values{};
};

// The decoding tables as libjpeg builds them, refusing what it refuses.
bool build(const HuffmanSpec& spec, bool dc, Huffman& h) {
    std::array<std::uint8_t, 257> size{};
    std::array<std::uint32_t, 257> code{};
    int p = 0;
    for (int l = 1; l <= 16; ++l) {
        int n = spec.bits[static_cast<std::size_t>(l)];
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
        const int n = spec.bits[static_cast<std::size_t>(l)];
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
            if (spec.values[static_cast<std::size_t>(i)] > 15) return false;
    h.values = spec.values;
    p = 0;
    for (int l = 1; l <= kLookBits; ++l)
        for (int i = 0; i < spec.bits[static_cast<std::size_t>(l)]; ++i, ++p) {
            const std::uint32_t first = code[static_cast<std::size_t>(p)] << (kLookBits - l);
            for (std::uint32_t j = 0; j < (1u << (kLookBits - l)); ++j)
                h.fast[first + j] = static_cast<std::uint16_t>((l << 8) | spec.values[static_cast<std::size_t>(p)]);
        }
    return true;
}

// 64 bits from bit `pos` on, the first in the top bit.
inline std::uint64_t peek(const std::uint8_t* data, std::uint64_t pos) {
    std::uint64_t w;
    std::memcpy(&w, data + (pos >> 3), sizeof w);
    return __builtin_bswap64(w) << (pos & 7);
}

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
        for (int b = 0; b < blocks; ++b) {
            const auto bi = static_cast<std::size_t>(b);
            std::uint64_t w = peek(data, pos);
            int length = 0;
            const int s = symbol(*dc[bi], w, length);
            if (s < 0) return false;
            int diff = 0;
            if (s != 0) {
                diff = extend(w << length, s);
                length += s;
            }
            pos += static_cast<std::uint64_t>(length);
            const int sub = luma_sub[bi];
            const bool count = sub >= 0 && ((counted >> sub) & 1u) != 0;
            if (sub >= 0) diffs[sub] = static_cast<std::int16_t>(diff);
            const Huffman& table = *ac[bi];
            for (int k = 1; k < 64;) {
                w = peek(data, pos);
                const int sym = symbol(table, w, length);
                if (sym < 0) return false;
                const int run = sym >> 4, size = sym & 15;
                if (size != 0) {
                    k += run;
                    if (k > 63) return false;
                    const int v = extend(w << length, size);
                    pos += static_cast<std::uint64_t>(length + size);
                    if (count && k <= kHistogramPositions)
                        ++counts[static_cast<std::size_t>(k)][static_cast<std::size_t>(std::min(std::abs(v), kHistogramBins))];
                    ++k;
                } else {
                    pos += static_cast<std::uint64_t>(length);
                    if (run != 15) break;
                    if (k + 15 > 63) return false;
                    k += 16;
                }
            }
            if (pos > end) return false;
        }
        return true;
    }
};

void add(Counts& to, const Counts& from, int sign) {
    for (std::size_t z = 0; z < to.size(); ++z)
        for (std::size_t v = 0; v < to[z].size(); ++v) to[z][v] += sign * from[z][v];
}

// Runs `work` on `threads` threads (this one among them); the work shares itself out.
template <typename Work>
void run_on(int threads, Work&& work) {
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i) {
        try {
            others.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: the ones there are take all the work
        }
    }
    work();
    for (auto& t : others) t.join();
}

// The data without its byte stuffing and restart markers, and where each restart interval
// starts in it. False where a marker is out of place or the end marker does not follow.
struct Unstuffed {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::vector<std::uint32_t> intervals;  // start offsets, the first 0
};

// Where the coded data ends: the first marker that is neither stuffing nor a restart.
std::size_t coded_end(std::string_view in) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    for (std::size_t i = 0;;) {
        const void* ff = std::memchr(src + i, 0xFF, in.size() - i);
        if (ff == nullptr) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - src);
        if (at + 1 >= in.size()) return std::string_view::npos;
        const std::uint8_t marker = src[at + 1];
        if (marker != 0x00 && (marker < 0xD0 || marker > 0xD7)) return at;
        i = at + 2;
    }
}

// `in`, the coded bytes up to the end marker, without their stuffing and restart markers.
// False where a restart marker is out of place or missing.
bool unstuff(std::string_view in, unsigned restart_interval, std::uint64_t expected_intervals, Unstuffed& out) {
    out.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(in.size() + kPad);
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    std::uint8_t* dst = out.bytes.get();
    std::size_t i = 0, n = 0;
    if (restart_interval != 0) out.intervals.push_back(0);
    while (i < in.size()) {
        const void* ff = std::memchr(src + i, 0xFF, in.size() - i);
        const std::size_t at = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - src) : in.size();
        std::memcpy(dst + n, src + i, at - i);
        n += at - i;
        if (ff == nullptr) break;
        if (at + 1 >= in.size()) return false;
        const std::uint8_t marker = src[at + 1];
        i = at + 2;
        if (marker == 0x00) {
            dst[n++] = 0xFF;
        } else if (restart_interval != 0 && out.intervals.size() < expected_intervals &&
                   marker == 0xD0 + ((out.intervals.size() - 1) & 7)) {
            out.intervals.push_back(static_cast<std::uint32_t>(n));
        } else {
            return false;
        }
    }
    if (restart_interval != 0 && out.intervals.size() != expected_intervals) return false;
    out.size = n;
    std::memset(dst + n, 0, kPad);
    return true;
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
    run_on(threads, [&] {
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
                for (std::uint64_t g = g0; g < g0 + n; ++g) {
                    if (!layout.mcu(data.bytes.get(), pos, end, diffs, layout.mask_of(g), mine)) {
                        failed = true;
                        return;
                    }
                    for (int sub = 0; sub < layout.luma_per_mcu; ++sub) {
                        prediction += diffs[sub];
                        if (prediction < INT16_MIN || prediction > INT16_MAX) {
                            failed = true;
                            return;
                        }
                        const std::int64_t at = layout.place_of(g, sub);
                        if (at >= 0) dc[at] = static_cast<std::int16_t>(prediction);
                    }
                }
                if (end - pos >= 8) {  // more data than the interval's MCUs
                    failed = true;
                    return;
                }
            }
        }
    });
    if (failed) return false;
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
        if (chunk.decoded % kPageMcus == 0) {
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
    void decode_main(Chunk& chunk) {
        std::uint64_t pos = chunk.start;
        while (pos < chunk.end) {
            const std::uint64_t at = pos;
            if (!step(chunk, pos)) {
                chunk.failed = true;
                pos = at;
                break;
            }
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
    for (std::size_t c = 0; c < n; ++c) {
        chunks[c].start = std::uint64_t{c} * chunk_bytes * 8;
        chunks[c].end = c + 1 < n ? std::uint64_t{c + 1} * chunk_bytes * 8 : std::uint64_t{data.size} * 8;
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
        run_on(workers, [&] {
            for (std::size_t c; (c = next.fetch_add(1)) < n;) spans.decode_main(chunks[c]);
        });
    }
    for (Chunk& c : chunks) {
        c.main_pages = c.pages;
        c.main_stop = c.stop;
        c.main_failed = c.failed;
    }
    if (n > 1) {
        std::atomic<std::size_t> next{0};
        run_on(workers, [&] {
            for (std::size_t c; (c = next.fetch_add(1)) < n - 1;) spans.carry_on(c);
        });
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
    for (const Link& link : chain) {
        const Chunk& chunk = chunks[link.chunk];
        for (std::size_t j = link.from; j < link.to; ++j) {
            const std::int16_t* d = arena.diffs.get() + spans.slot(chunk.pages, j) * static_cast<std::size_t>(layout.luma_per_mcu);
            const std::uint64_t g = link.first_mcu + (j - link.from);
            for (int sub = 0; sub < layout.luma_per_mcu; ++sub) {
                prediction += d[sub];
                if (prediction < INT16_MIN || prediction > INT16_MAX) return false;
                const std::int64_t at = layout.place_of(g, sub);
                if (at >= 0) dc[at] = static_cast<std::int16_t>(prediction);
            }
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
    // The scan must end at the end marker (libjpeg reads nothing after it): in this part, or
    // where the next starts.
    std::size_t coded = coded_end(scan.data);
    if (coded == std::string_view::npos) {
        if (!scan.then.starts_with("\xFF\xD9") || scan.data.ends_with('\xFF')) return std::nullopt;
        coded = scan.data.size();
    } else if (static_cast<std::uint8_t>(scan.data[coded + 1]) != 0xD9) {
        return std::nullopt;
    }
    if (coded >= (std::size_t{1} << 29)) return std::nullopt;  // bit offsets kept in 32 bits
    const std::string_view in = scan.data.substr(0, coded);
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
    layout.total = std::uint64_t{static_cast<unsigned>(scan.mcus_per_row)} * static_cast<unsigned>(scan.mcu_rows);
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
    Unstuffed data;
    const std::uint64_t intervals =
        scan.restart_interval ? (layout.total + scan.restart_interval - 1) / scan.restart_interval : 0;
    if (!unstuff(in, scan.restart_interval, intervals, data)) return std::nullopt;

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
