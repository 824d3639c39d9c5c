#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStringList>

#include "app/appearance.h"
#include "app/command_line.h"
#include "app/quellix_app.h"

namespace {

// Fontconfig reads its configuration and font caches (about 7 ms) on the first font request,
// which in a Qt program is the window's first layout, on the GUI thread. Started on a
// worker, that overlaps QApplication's start-up instead; the worker is joined before the
// window asks for a font. Fontconfig is used only where Qt already loaded it (RTLD_NOLOAD).
std::thread warm_font_configuration() {
    void* fontconfig = dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!fontconfig) return {};
    using Init = int (*)();
    const auto init = reinterpret_cast<Init>(dlsym(fontconfig, "FcInit"));
    if (!init) return {};
    return std::thread([init] { init(); });
}

}  // namespace

int main(int argc, char** argv) {
    // The command line is settled before QApplication, which needs a display: --help,
    // --print-service and bad arguments work without one.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       quellix::settings_organization(), quellix::settings_application());
    quellix::StartupPlan plan =
        quellix::plan_startup(arguments, QProcessEnvironment::systemEnvironment(), settings);
    std::fputs(plan.out.toLocal8Bit().constData(), stdout);
    std::fputs(plan.err.toLocal8Bit().constData(), stderr);
    if (!plan.open_window) return plan.exit_code;

    std::thread font_configuration = warm_font_configuration();
    QApplication app(argc, argv);
    if (font_configuration.joinable()) font_configuration.join();
    quellix::apply_dark_appearance(app);
    int code = 0;
    {
        QuellixApp window(plan.selection.client());
        plan.selection.token.clear();
        window.show();
        if (!plan.image_path.isEmpty()) window.open_on_start(plan.image_path);
        code = app.exec();
    }
    // An abandoned analysis worker may still be inside libcurl: static destructors (and the
    // application object's) must not run under it, so the process ends here, at once.
    std::fflush(nullptr);
    std::quick_exit(code);
}
