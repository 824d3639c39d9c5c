// The yardstick for Quellix's cold start: the least a Qt 6 Widgets program shows, either a
// bare window, or (--label) a window with one line of text, which brings the fonts in, or
// (--emoji) the same line after a colour emoji, as Quellix's headings have.
#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    const bool emoji = argc > 1 && std::strcmp(argv[1], "--emoji") == 0;
    const bool label = emoji || (argc > 1 && std::strcmp(argv[1], "--label") == 0);
    QApplication app(argc, argv);
    QWidget window;
    window.resize(640, 480);
    if (label) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(emoji ? QStringLiteral("\U0001F4C1 Hello, Qt 6") : QStringLiteral("Hello, Qt 6")), 0,
                          Qt::AlignCenter);
    }
    window.show();
    return app.exec();
}
