// libFuzzer target: what a JPEG upload reaches in the deep_fake answer (container index,
// compression, coefficient, thumbnail and watermark analysers), and the coefficient,
// preview and watermark readers on the raw bytes; the fast luma decoder against libjpeg's. Built by run.sh with clang
// (-fsanitize=fuzzer,address,undefined); not part of the ordinary build.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis_service.h"
#include "container_walk.h"
#include "forensics/jpeg_coefficients.h"
#include "forensics/thumbnail.h"
#include "forensics/watermark.h"

namespace forensics = quellix::server::forensics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto answer = quellix::server::answer_deepfake(in);
    // Every file is answered: a report, or a refusal (not an image, or the decoders busy) that
    // says why.
    if (answer.status == 200 ? !answer.body.is_object()
                             : (answer.status != 400 && answer.status != 503) || answer.body.dump().find("error") == std::string::npos)
        __builtin_trap();

    // The readers on their own, so mutations reach them even where the answer stops early.
    std::string why;
    if (const auto luma = forensics::read_luma(in, 64u << 20, &why, forensics::LumaStorage::whole)) {
        const int w = luma->luma.width_in_blocks * 8, h = luma->luma.height_in_blocks * 8;
        // The input as a preview of itself: a mutated preview against a real DC plane.
        (void)forensics::check_thumbnail(in, *luma, w, h);
    }
    // The fast luma decoder, on one thread and split in small chunks that must meet: what it
    // accepts, libjpeg reads the same and cleanly.
    for (const forensics::FastLumaTuning tuning : {forensics::FastLumaTuning{1, 0}, forensics::FastLumaTuning{2, 61}}) {
        const auto fast = forensics::read_luma_fast({in}, 64u << 20, tuning);
        if (!fast) continue;
        const auto libjpeg =
            forensics::read_luma(in, 64u << 20, &why, forensics::LumaStorage::whole, forensics::LumaDecoder::libjpeg);
        if (!libjpeg || libjpeg->warnings != 0 || libjpeg->dc != fast->dc || libjpeg->histograms != fast->histograms ||
            libjpeg->nonzero != fast->nonzero || libjpeg->luma.quant != fast->luma.quant ||
            libjpeg->luma.width_in_blocks != fast->luma.width_in_blocks)
            __builtin_trap();
    }
    // The watermark reader, with the frame's own size (the service guards a whole decode by
    // the probed size; a frame the probe refuses still reaches the reader here).
    const auto index = quellix::server::index_container(in);
    if (index.jpeg.present)
        (void)forensics::find_watermark(in, "JPEG", static_cast<int>(index.jpeg.width), static_cast<int>(index.jpeg.height));
    return 0;
}
