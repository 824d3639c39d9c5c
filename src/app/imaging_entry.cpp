// The module's one exported symbol: the table of image_loader.h's functions.
#include "app/imaging_module.h"

extern "C" __attribute__((visibility("default"))) const quellix::ImagingEntry* quellix_imaging_entry() {
    static const quellix::ImagingEntry entry{&quellix::load_preview, &quellix::load_exact,
                                                  &quellix::load_pixel_size,
                                                  &quellix::compute_forensic_view};
    return &entry;
}
