// image_loader.h's functions for the program: they load quellix-imaging.so on first use
// and call through it.

#include "app/imaging_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

namespace quellix {
namespace {

// Installed beside the program's prefix, else where this build made it.
std::string module_path() {
    char exe[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned length n.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<std::size_t>(n));
        // Cuts the program's own name: /opt/q/bin/app becomes /opt/q/bin, and the installed path
        // is then taken from /opt/q.
        dir.erase(dir.rfind('/'));
        const std::string installed = dir + "/../" QUELLIX_IMAGING_INSTALLED;
        if (access(installed.c_str(), R_OK) == 0) return installed;
    }
    return QUELLIX_IMAGING_BUILT;
}

// After the one load attempt, either entry is set or error says why it is not.
struct Loaded {
    const ImagingEntry* entry = nullptr;
    QString error;
};

// The first caller loads the module while concurrent callers wait in call_once. A failure is kept
// too, so later calls return the same error without retrying.
const Loaded& imaging() {
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string path = module_path();
        // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than in the middle
        // of a later call. The handle is never closed, because the entry table and its functions
        // live in the module.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            loaded.error = QStringLiteral("The image library could not be loaded: %1")
                               .arg(QString::fromLocal8Bit(dlerror()));
            return;
        }
        using Entry = const ImagingEntry* (*)();
        // The cast is unchecked, so Entry must match the extern "C" function's signature.
        auto entry = reinterpret_cast<Entry>(dlsym(handle, QUELLIX_IMAGING_ENTRY));
        if (entry == nullptr) {
            loaded.error = QStringLiteral("The image library %1 is not Quellix's.").arg(QString::fromStdString(path));
            return;
        }
        loaded.entry = entry();
    });
    return loaded;
}

}  // namespace

ImageLoadResult load_preview(const QString& path, QSize box, qreal device_pixel_ratio) {
    const Loaded& m = imaging();
    if (m.entry == nullptr) return {QImage(), m.error};
    return m.entry->load_preview(path, box, device_pixel_ratio);
}

ImageLoadResult load_exact(const QString& path, QSize size, qreal device_pixel_ratio) {
    const Loaded& m = imaging();
    if (m.entry == nullptr) return {QImage(), m.error};
    return m.entry->load_exact(path, size, device_pixel_ratio);
}

QSize load_pixel_size(const QString& path) {
    const Loaded& m = imaging();
    // The load error is dropped here; callers see only an invalid size.
    return m.entry == nullptr ? QSize() : m.entry->load_pixel_size(path);
}

ForensicImage compute_forensic_view(const QString& path, ForensicView view, int quality,
                                    QSize fit_box, const std::atomic<bool>* cancel) {
    // cancel is not consulted during a first load, only passed on afterwards.
    const Loaded& m = imaging();
    if (m.entry == nullptr) {
        ForensicImage failed;
        failed.error = m.error;
        return failed;
    }
    return m.entry->compute_forensic_view(path, view, quality, fit_box, cancel);
}

}  // namespace quellix
