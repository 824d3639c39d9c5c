#include <QApplication>

#include "app/quellix_app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QuellixApp window;
    window.show();
    return app.exec();
}
