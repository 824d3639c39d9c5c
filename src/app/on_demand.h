#pragma once

// A shared library opened on the first call of one of its functions, for the window
// program's on-demand definitions (curl_on_demand.cpp, crypto_on_demand.cpp): each defines
// the library's functions the window calls and forwards them here, so the program is
// linked without naming the library and loads it only when first needed.

#include <dlfcn.h>

#include <mutex>

namespace quellix {

class OnDemandLibrary {
public:
    explicit OnDemandLibrary(const char* soname) : soname_(soname) {}

    // `name` from the library, opened now if it is not yet; null when it cannot be loaded.
    template <typename F>
    F function(const char* name) {
        std::call_once(once_, [this] { handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL); });
        return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }

private:
    const char* soname_;
    std::once_flag once_;
    void* handle_ = nullptr;
};

}  // namespace quellix
