#include "jpeg_coefficients.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace quellix::server::forensics {
namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings = 0;
    char message[JMSG_LENGTH_MAX] = {};
};

void on_error(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, e->message);
    std::longjmp(e->jump, 1);
}

// Warnings (corrupt data) are counted, never printed: they may quote the file.
void on_message(j_common_ptr info, int level) {
    if (level < 0) ++reinterpret_cast<ErrorManager*>(info->err)->warnings;
}

}  // namespace

struct JpegCoefficients::State {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    jvirt_barray_ptr* arrays = nullptr;
    bool created = false;
    ~State() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

JpegCoefficients::JpegCoefficients(std::unique_ptr<State> state) : state_(std::move(state)) {}
JpegCoefficients::~JpegCoefficients() = default;

namespace {

// The libjpeg calls, apart so that nothing with a destructor lives across setjmp.
bool read_into(jpeg_decompress_struct& info, ErrorManager& errors, jvirt_barray_ptr*& arrays, bool& created,
               const unsigned char* data, unsigned long size, std::uint64_t max_bytes) {
    info.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = on_error;
    errors.pub.emit_message = on_message;
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&info);
    created = true;
    // Without a backing store, libjpeg refuses what does not fit rather than allocating it.
    info.mem->max_memory_to_use = static_cast<long>(max_bytes);
    jpeg_mem_src(&info, data, size);
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    arrays = jpeg_read_coefficients(&info);
    return arrays != nullptr;
}

}  // namespace

std::unique_ptr<JpegCoefficients> JpegCoefficients::read(std::string_view file, std::uint64_t max_bytes,
                                                         std::string* error) {
    auto state = std::make_unique<State>();
    if (!read_into(state->info, state->errors, state->arrays, state->created,
                   reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()),
                   max_bytes)) {
        if (error) *error = state->errors.message[0] ? state->errors.message : "the coefficients cannot be read";
        return nullptr;
    }
    std::unique_ptr<JpegCoefficients> out(new JpegCoefficients(std::move(state)));
    const jpeg_decompress_struct& info = out->state_->info;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& comp = info.comp_info[c];
        CoefficientComponent component;
        component.id = comp.component_id;
        component.h = comp.h_samp_factor;
        component.v = comp.v_samp_factor;
        component.width_in_blocks = static_cast<int>(comp.width_in_blocks);
        component.height_in_blocks = static_cast<int>(comp.height_in_blocks);
        if (comp.quant_table)
            for (int z = 0; z < 64; ++z) {
                // libjpeg keeps tables in natural order; ours are in the order a DQT stores.
                component.quant[static_cast<std::size_t>(z)] = comp.quant_table->quantval[natural_index(z)];
            }
        out->components_.push_back(component);
    }
    out->warnings_ = out->state_->errors.warnings;
    return out;
}

const std::int16_t* JpegCoefficients::row(std::size_t c, int row) const {
    State& s = *state_;
    // The whole image is in memory: this is a lookup, not a read.
    JBLOCKARRAY rows = (*s.info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&s.info), s.arrays[c],
                                                         static_cast<JDIMENSION>(row), 1, FALSE);
    return reinterpret_cast<const std::int16_t*>(rows[0][0]);
}

}  // namespace quellix::server::forensics
