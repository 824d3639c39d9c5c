#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "app/appearance.h"
#include "app/quellix_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quellix::apply_dark_appearance(app);
    int code = 0;
    {
        QuellixApp window;
        window.show();
        code = app.exec();
    }
    // An abandoned analysis worker may still be inside libcurl: static destructors (and the
    // application object's) must not run under it, so the process ends here, at once.
    std::fflush(nullptr);
    std::quick_exit(code);
}
