#include "jpeg_coefficients.h"

#include "fast_luma.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include <jpeglib.h>
#include <jerror.h>

namespace quellix::server::forensics {
namespace {

constexpr std::uint64_t kBlockBytes = sizeof(JBLOCK);
// libjpeg's own working memory beside the coefficients: Huffman and quantisation tables,
// the component and scan records.
constexpr std::uint64_t kLibraryBytes = 1u << 20;
// libjpeg-turbo asks for five block rows at a time of a progressive file's arrays (room for
// its block smoothing), one of a sequential file's.
constexpr std::uint32_t kProgressiveAccessRows = 5;

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings = 0;
    char message[JMSG_LENGTH_MAX] = {};
};

void on_error(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    if (e->message[0] == '\0') (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings (corrupt data) are counted, never printed: they may quote the file.
void on_message(j_common_ptr info, int level) {
    if (level < 0) ++reinterpret_cast<ErrorManager*>(info->err)->warnings;
}

// The file's parts, read one after the other, as jpeg_mem_src reads one.
struct PartsSource {
    jpeg_source_mgr pub;
    const std::string_view* parts = nullptr;
    std::size_t count = 0, next = 0;
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
    auto* src = reinterpret_cast<PartsSource*>(info->src);
    while (src->next < src->count && src->parts[src->next].empty()) ++src->next;
    if (src->next < src->count) {
        const std::string_view part = src->parts[src->next++];
        src->pub.next_input_byte = reinterpret_cast<const JOCTET*>(part.data());
        src->pub.bytes_in_buffer = part.size();
        return TRUE;
    }
    // The data ended early: an end marker, as libjpeg's own memory source inserts.
    static const JOCTET end[2] = {0xFF, JPEG_EOI};
    info->err->msg_code = JWRN_JPEG_EOF;
    (*info->err->emit_message)(reinterpret_cast<j_common_ptr>(info), -1);
    src->pub.next_input_byte = end;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void skip_input_data(j_decompress_ptr info, long bytes) {
    auto* src = reinterpret_cast<PartsSource*>(info->src);
    if (bytes <= 0) return;
    auto left = static_cast<std::size_t>(bytes);
    while (left > src->pub.bytes_in_buffer) {
        left -= src->pub.bytes_in_buffer;
        (void)fill_input_buffer(info);
    }
    src->pub.next_input_byte += left;
    src->pub.bytes_in_buffer -= left;
}

// One component's coefficient array as libjpeg sees it (through the handle it is given).
struct Array {
    int component = 0;
    JDIMENSION blocks_per_row = 0, rows = 0, max_access = 0;
    // Row pointers: every row when held whole; else the window's, each call handed the same.
    JBLOCKARRAY pointers = nullptr;
    bool whole = false;
};

// Everything the memory hooks reach through the decompressor's client_data. Plain data:
// the hooks run inside libjpeg, which may longjmp out of them.
struct Reader {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    PartsSource source{};
    bool created = false;
    bool stream = false;  // the luma summed row by row as it is decoded
    std::uint64_t max_bytes = 0;
    std::uint64_t allocated = 0;
    Array arrays[MAX_COMPONENTS];
    int requested = 0;
    void* blocks[4] = {};  // what the hooks allocated, freed with the reader
    int allocations = 0;
    void (*library_realize)(j_common_ptr) = nullptr;
    // The streamed luma rows handed out last, summed when libjpeg asks for the next ones.
    JDIMENSION pending_start = 0, pending_rows = 0, next_row = 0;
    LumaCoefficients* out = nullptr;
    // Counts of |value| by zigzag position, zero and kHistogramBins (all beyond) included, so
    // that counting takes no branch. Two copies, for even and odd blocks: consecutive blocks
    // often raise the same count, and each raise would wait for the last. At most one count
    // a block: no overflow.
    std::uint32_t histograms[2][kHistogramPositions + 1][kHistogramBins + 1] = {};
    int natural[kHistogramPositions + 1] = {};

    ~Reader() {
        if (created) jpeg_destroy_decompress(&info);
        for (int i = 0; i < allocations; ++i) std::free(blocks[i]);
    }
};

Reader& reader_of(j_common_ptr info) { return *static_cast<Reader*>(info->client_data); }

[[noreturn]] void fail(j_common_ptr info, const char* why) {
    std::snprintf(reader_of(info).errors.message, JMSG_LENGTH_MAX, "%s", why);
    (*info->err->error_exit)(info);
    std::abort();  // error_exit does not return
}

void* allocate(j_common_ptr info, std::uint64_t bytes) {
    Reader& r = reader_of(info);
    if (r.allocated + bytes > r.max_bytes) fail(info, "the coefficients need more memory than the decode budget allows");
    void* p = std::calloc(1, static_cast<std::size_t>(std::max<std::uint64_t>(bytes, 1)));
    if (p == nullptr || r.allocations == 4) {
        std::free(p);
        fail(info, "the coefficients cannot be given memory");
    }
    r.blocks[r.allocations++] = p;
    r.allocated += bytes;
    return p;
}

// Pointers to `rows` rows of `blocks_per_row` blocks, and the blocks, zeroed.
JBLOCKARRAY allocate_rows(j_common_ptr info, JDIMENSION blocks_per_row, JDIMENSION rows) {
    const std::uint64_t row_bytes = std::uint64_t{blocks_per_row} * kBlockBytes;
    auto* base = static_cast<unsigned char*>(
        allocate(info, std::uint64_t{rows} * (row_bytes + sizeof(JBLOCKROW))));
    auto* pointers = reinterpret_cast<JBLOCKARRAY>(base);
    unsigned char* first = base + std::uint64_t{rows} * sizeof(JBLOCKROW);
    for (JDIMENSION y = 0; y < rows; ++y) pointers[y] = reinterpret_cast<JBLOCKROW>(first + y * row_bytes);
    return pointers;
}

// Adds luma rows [first, first + n) to the summary.
void summarise(Reader& r, JBLOCKARRAY rows, JDIMENSION first, JDIMENSION n) {
    LumaCoefficients& out = *r.out;
    const auto w = static_cast<std::size_t>(out.luma.width_in_blocks);
    const auto h = static_cast<JDIMENSION>(out.luma.height_in_blocks);
    for (JDIMENSION i = 0; i < n && first + i < h; ++i) {
        const JBLOCKROW row = rows[i];
        std::int16_t* dc = out.dc.data() + static_cast<std::size_t>(first + i) * w;
        for (std::size_t x = 0; x < w; ++x) {
            const JCOEF* block = row[x];
            dc[x] = block[0];
            auto& histograms = r.histograms[x & 1];
            for (int z = 1; z <= kHistogramPositions; ++z) {
                const int v = std::min(std::abs(int{block[r.natural[z]]}), kHistogramBins);
                ++histograms[z][v];
            }
        }
    }
}

jvirt_barray_ptr request_array(j_common_ptr info, int, boolean, JDIMENSION blocks_per_row, JDIMENSION rows,
                               JDIMENSION max_access) {
    Reader& r = reader_of(info);
    if (r.requested == MAX_COMPONENTS) fail(info, "the coefficients cannot be read");
    Array& a = r.arrays[r.requested];
    a.component = r.requested++;
    a.blocks_per_row = blocks_per_row;
    a.rows = rows;
    a.max_access = std::min(max_access, rows);
    return reinterpret_cast<jvirt_barray_ptr>(&a);
}

// Memory for what was asked: the luma whole or a window of it, and one scratch window that
// every other component shares, since its values are never read.
void realize_arrays(j_common_ptr info) {
    Reader& r = reader_of(info);
    JDIMENSION scratch_width = 0, scratch_rows = 0;
    for (int i = 1; i < r.requested; ++i) {
        scratch_width = std::max(scratch_width, r.arrays[i].blocks_per_row);
        scratch_rows = std::max(scratch_rows, r.arrays[i].max_access);
    }
    if (r.requested > 0) {
        Array& luma = r.arrays[0];
        luma.whole = !r.stream;
        luma.pointers = allocate_rows(info, luma.blocks_per_row, luma.whole ? luma.rows : luma.max_access);
    }
    if (r.requested > 1) {
        const JBLOCKARRAY scratch = allocate_rows(info, scratch_width, scratch_rows);
        for (int i = 1; i < r.requested; ++i) r.arrays[i].pointers = scratch;
    }
    (*r.library_realize)(info);
}

JBLOCKARRAY access_array(j_common_ptr info, jvirt_barray_ptr handle, JDIMENSION start_row, JDIMENSION rows,
                         boolean) {
    Reader& r = reader_of(info);
    Array& a = *reinterpret_cast<Array*>(handle);
    if (rows > a.max_access || start_row > a.rows || rows > a.rows - start_row || a.pointers == nullptr)
        fail(info, "the coefficients cannot be read");
    if (a.whole) return a.pointers + start_row;
    if (a.component != 0) return a.pointers;
    // The rows handed out before are complete once libjpeg moves on.
    summarise(r, a.pointers, r.pending_start, r.pending_rows);
    if (start_row < r.next_row) fail(info, "a later scan revisits the luma of a sequential JPEG");
    for (JDIMENSION y = 0; y < rows; ++y) std::memset(a.pointers[y], 0, a.blocks_per_row * kBlockBytes);
    r.pending_start = start_row;
    r.pending_rows = rows;
    r.next_row = start_row + rows;
    return a.pointers;
}

// The libjpeg calls, apart so that nothing with a destructor lives across setjmp.
bool read_header(Reader& r, const std::vector<std::string_view>& parts) {
    r.info.err = jpeg_std_error(&r.errors.pub);
    r.errors.pub.error_exit = on_error;
    r.errors.pub.emit_message = on_message;
    if (setjmp(r.errors.jump)) return false;
    jpeg_create_decompress(&r.info);
    r.created = true;
    r.info.client_data = &r;
    // Nothing is kept on disk: libjpeg refuses what does not fit rather than allocating it.
    r.info.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(r.max_bytes, 1ull << 40));
    r.source.pub.init_source = init_source;
    r.source.pub.fill_input_buffer = fill_input_buffer;
    r.source.pub.skip_input_data = skip_input_data;
    r.source.pub.resync_to_restart = jpeg_resync_to_restart;
    r.source.pub.term_source = term_source;
    r.source.parts = parts.data();
    r.source.count = parts.size();
    r.info.src = &r.source.pub;
    return jpeg_read_header(&r.info, TRUE) == JPEG_HEADER_OK;
}

bool read_body(Reader& r) {
    if (setjmp(r.errors.jump)) return false;
    r.library_realize = r.info.mem->realize_virt_arrays;
    r.info.mem->request_virt_barray = request_array;
    r.info.mem->realize_virt_arrays = realize_arrays;
    r.info.mem->access_virt_barray = access_array;
    if (jpeg_read_coefficients(&r.info) == nullptr) return false;
    Array& luma = r.arrays[0];
    if (r.requested > 0 && !luma.whole) summarise(r, luma.pointers, r.pending_start, r.pending_rows);
    return true;
}

std::uint64_t rows_bytes(std::uint64_t blocks_per_row, std::uint64_t rows) {
    return rows * (blocks_per_row * kBlockBytes + sizeof(JBLOCKROW));
}

FrameShape shape_of(const jpeg_decompress_struct& info) {
    FrameShape shape;
    shape.width = info.image_width;
    shape.height = info.image_height;
    shape.progressive = info.progressive_mode;
    for (int c = 0; c < info.num_components; ++c)
        shape.components.push_back({static_cast<std::uint32_t>(info.comp_info[c].h_samp_factor),
                                    static_cast<std::uint32_t>(info.comp_info[c].v_samp_factor)});
    return shape;
}

// The fast decoder on the scan libjpeg's header read stopped at, when the file is the kind
// it reads; false when it declines (the file is then libjpeg's to read, from where it is).
bool read_fast(Reader& r, LumaCoefficients& out, LumaStorage storage, const FastLumaTuning& tuning) {
    const jpeg_decompress_struct& info = r.info;
    if (r.errors.warnings != 0 || info.progressive_mode || info.arith_code || info.data_precision != 8) return false;
    if (info.Ss != 0 || info.Se != DCTSIZE2 - 1 || info.Ah != 0 || info.Al != 0) return false;
    if (info.comps_in_scan != info.num_components && info.comps_in_scan != 1) return false;
    if (r.source.pub.bytes_in_buffer == 0) return false;
    // Refused by libjpeg for memory only where it would be: else the fast read takes its place.
    const jpeg_component_info& y = info.comp_info[0];
    const FrameShape shape = shape_of(info);
    std::uint64_t libjpeg_bytes = luma_read_bytes(shape);
    if (storage == LumaStorage::whole)
        libjpeg_bytes += rows_bytes(std::uint64_t{y.width_in_blocks} + 4, std::uint64_t{y.height_in_blocks} + 4);
    if (libjpeg_bytes > r.max_bytes + kLibraryBytes) return false;

    FastScan scan;
    const bool interleaved = info.comps_in_scan > 1;
    if (interleaved) {
        scan.mcus_per_row = static_cast<int>((info.image_width + 8 * info.max_h_samp_factor - 1) / (8 * info.max_h_samp_factor));
        scan.mcu_rows = static_cast<int>((info.image_height + 8 * info.max_v_samp_factor - 1) / (8 * info.max_v_samp_factor));
        scan.luma_h = y.h_samp_factor;
        scan.luma_v = y.v_samp_factor;
    } else {
        scan.mcus_per_row = static_cast<int>(y.width_in_blocks);
        scan.mcu_rows = static_cast<int>(y.height_in_blocks);
    }
    bool luma = false;
    int b = 0;
    for (int i = 0; i < info.comps_in_scan; ++i) {
        const jpeg_component_info* c = info.cur_comp_info[i];
        if (c->quant_tbl_no < 0 || c->quant_tbl_no >= NUM_QUANT_TBLS || info.quant_tbl_ptrs[c->quant_tbl_no] == nullptr)
            return false;
        const int w = interleaved ? c->h_samp_factor : 1, h = interleaved ? c->v_samp_factor : 1;
        luma = luma || c == &info.comp_info[0];
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col, ++b) {
                if (b >= 10) return false;
                const auto bi = static_cast<std::size_t>(b);
                scan.dc_table[bi] = c->dc_tbl_no;
                scan.ac_table[bi] = c->ac_tbl_no;
                scan.luma_sub[bi] = c == &info.comp_info[0] ? row * w + col : -1;
            }
    }
    if (!luma) return false;
    scan.blocks_in_mcu = b;
    for (std::size_t t = 0; t < NUM_HUFF_TBLS; ++t) {
        for (const auto& [from, to] : {std::pair{info.dc_huff_tbl_ptrs[t], &scan.dc[t]}, std::pair{info.ac_huff_tbl_ptrs[t], &scan.ac[t]}}) {
            if (from == nullptr) continue;
            HuffmanTableDef table;
            std::copy_n(from->bits, table.bits.size(), table.bits.begin());
            std::copy_n(from->huffval, table.values.size(), table.values.begin());
            *to = table;
        }
    }
    scan.width_in_blocks = static_cast<int>(y.width_in_blocks);
    scan.height_in_blocks = static_cast<int>(y.height_in_blocks);
    scan.restart_interval = info.restart_interval;
    scan.data = {reinterpret_cast<const char*>(r.source.pub.next_input_byte), r.source.pub.bytes_in_buffer};
    // A part may end where a chroma scan was left out: the next part then starts at the end.
    for (std::size_t p = r.source.next; p < r.source.count; ++p)
        if (!r.source.parts[p].empty()) {
            scan.then = r.source.parts[p];
            break;
        }
    std::optional<FastLumaResult> result;
    try {
        result = decode_luma_fast(scan, out.dc.data(), r.max_bytes - r.allocated, tuning);
    } catch (const std::exception&) {  // no memory: libjpeg's read needs less
        return false;
    }
    if (!result) return false;
    out.histograms = result->histograms;
    out.nonzero = result->nonzero;
    out.allocated = r.allocated + result->allocated;
    const JQUANT_TBL* quant = info.quant_tbl_ptrs[y.quant_tbl_no];
    for (int z = 0; z < 64; ++z) out.luma.quant[static_cast<std::size_t>(z)] = quant->quantval[natural_index(z)];
    out.warnings = 0;
    return true;
}

enum class Decode { any, libjpeg, fast_only };

std::optional<LumaCoefficients> read(const std::vector<std::string_view>& parts, std::uint64_t max_bytes,
                                     std::string* error, LumaStorage storage, Decode decode,
                                     const FastLumaTuning& tuning);

}  // namespace

std::uint64_t luma_read_bytes(const FrameShape& frame) {
    if (frame.components.empty()) return kLibraryBytes;
    std::uint64_t hmax = 1, vmax = 1;
    for (const auto& c : frame.components) {
        hmax = std::max<std::uint64_t>(hmax, c.h);
        vmax = std::max<std::uint64_t>(vmax, c.v);
    }
    // libjpeg pads each component to whole MCUs.
    const std::uint64_t mcus_across = (std::uint64_t{frame.width} + 8 * hmax - 1) / (8 * hmax);
    const std::uint64_t mcus_down = (std::uint64_t{frame.height} + 8 * vmax - 1) / (8 * vmax);
    const auto& y = frame.components[0];
    const std::uint64_t luma_across = mcus_across * y.h, luma_down = mcus_down * y.v;
    const std::uint64_t access = frame.progressive ? kProgressiveAccessRows : 1;
    std::uint64_t bytes = kLibraryBytes + luma_across * luma_down * sizeof(std::int16_t);  // the DC plane
    bytes += rows_bytes(luma_across, frame.progressive ? luma_down : std::min<std::uint64_t>(luma_down, y.v));
    if (frame.components.size() > 1)
        bytes += rows_bytes(mcus_across * hmax, std::min<std::uint64_t>(access * vmax, mcus_down * vmax));
    if (frame.scan_bytes == 0 || frame.progressive) return bytes;
    // The fast decoder holds a copy of the scan and a record of each MCU, beside the DC plane;
    // it gives them back before libjpeg reads a file it declines.
    // MCUs of all components interleaved, or of the luma alone (one block each).
    const int threads = fast_luma_threads(frame.scan_bytes, FastLumaTuning{});
    const int luma_per_mcu = static_cast<int>(std::clamp<std::uint64_t>(std::uint64_t{y.h} * y.v, 1, 10));
    const std::uint64_t fast = kLibraryBytes + luma_across * luma_down * sizeof(std::int16_t) +
                               std::max(fast_luma_bytes(frame.scan_bytes, mcus_across * mcus_down, luma_per_mcu, threads),
                                        fast_luma_bytes(frame.scan_bytes, luma_across * luma_down, 1, threads));
    return std::max(bytes, fast);
}

std::optional<LumaCoefficients> read_luma(const std::vector<std::string_view>& parts, std::uint64_t max_bytes,
                                          std::string* error, LumaStorage storage, LumaDecoder decoder) {
    return read(parts, max_bytes, error, storage, decoder == LumaDecoder::any ? Decode::any : Decode::libjpeg, {});
}

std::optional<LumaCoefficients> read_luma_fast(const std::vector<std::string_view>& parts, std::uint64_t max_bytes,
                                               const FastLumaTuning& tuning) {
    return read(parts, max_bytes, nullptr, LumaStorage::automatic, Decode::fast_only, tuning);
}

namespace {

std::optional<LumaCoefficients> read(const std::vector<std::string_view>& parts, std::uint64_t max_bytes,
                                     std::string* error, LumaStorage storage, Decode decode,
                                     const FastLumaTuning& tuning) {
    auto reader = std::make_unique<Reader>();
    Reader& r = *reader;
    r.max_bytes = max_bytes > kLibraryBytes ? max_bytes - kLibraryBytes : 0;
    for (int z = 1; z <= kHistogramPositions; ++z) r.natural[z] = natural_index(z);
    auto failed = [&]() -> std::optional<LumaCoefficients> {
        if (error) *error = r.errors.message[0] ? r.errors.message : "the coefficients cannot be read";
        return std::nullopt;
    };
    if (!read_header(r, parts))
        return failed();
    LumaCoefficients out;
    const jpeg_component_info& y = r.info.comp_info[0];
    out.luma.id = y.component_id;
    out.luma.h = y.h_samp_factor;
    out.luma.v = y.v_samp_factor;
    out.luma.width_in_blocks = static_cast<int>(y.width_in_blocks);
    out.luma.height_in_blocks = static_cast<int>(y.height_in_blocks);
    const std::uint64_t dc_bytes = std::uint64_t{y.width_in_blocks} * y.height_in_blocks * sizeof(std::int16_t);
    if (dc_bytes > r.max_bytes) {
        if (error) *error = "the coefficients need more memory than the decode budget allows";
        return std::nullopt;
    }
    out.dc.assign(static_cast<std::size_t>(dc_bytes / sizeof(std::int16_t)), 0);
    r.allocated = dc_bytes;
    r.out = &out;
    if (decode != Decode::libjpeg) {
        if (read_fast(r, out, storage, tuning)) return out;
        if (decode == Decode::fast_only) return std::nullopt;
    }
    r.stream = storage == LumaStorage::automatic && !r.info.progressive_mode;
    if (!read_body(r)) return failed();
    if (r.arrays[0].whole) summarise(r, r.arrays[0].pointers, 0, r.arrays[0].rows);
    // libjpeg keeps tables in natural order; ours are in the order a DQT stores.
    if (r.info.comp_info[0].quant_table)
        for (int z = 0; z < 64; ++z)
            out.luma.quant[static_cast<std::size_t>(z)] = r.info.comp_info[0].quant_table->quantval[natural_index(z)];
    for (std::size_t z = 1; z <= kHistogramPositions; ++z)
        for (std::size_t v = 0; v <= kHistogramBins; ++v) {
            const long count = long{r.histograms[0][z][v]} + long{r.histograms[1][z][v]};
            if (v > 0) out.nonzero += count;
            if (v > 0 && v < kHistogramBins) out.histograms[z][v] = count;
        }
    out.allocated = r.allocated;
    out.warnings = r.errors.warnings;
    r.out = nullptr;
    return out;
}

}  // namespace

}  // namespace quellix::server::forensics
