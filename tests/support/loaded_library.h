#pragma once
// Whether a shared library whose path contains `name` is mapped into this process, for
// tests that check a library is loaded only on first use.

#include <link.h>

#include <cstring>

namespace quellix::testing {

inline bool library_loaded(const char* name) {
    struct Seek {
        const char* name;
        bool found;
    } seek{name, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Seek*>(data);
            if (info->dlpi_name && std::strstr(info->dlpi_name, s->name)) s->found = true;
            return 0;
        },
        &seek);
    return seek.found;
}

}  // namespace quellix::testing
