#include <QApplication>

#include "app/appearance.h"
#include "app/quellix_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    quellix::apply_dark_appearance(app);
    QuellixApp window;
    window.show();
    return app.exec();
}
