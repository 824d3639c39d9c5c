// The yardstick for Quellix's cold start: the least a Qt 6 Widgets program shows, either a
// bare window or (with --label) a window with one line of text, which brings the fonts in.
#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    const bool label = argc > 1 && std::strcmp(argv[1], "--label") == 0;
    QApplication app(argc, argv);
    QWidget window;
    window.resize(640, 480);
    if (label) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Hello, Qt 6")), 0, Qt::AlignCenter);
    }
    window.show();
    return app.exec();
}
