// Draws the Quellix logo: a lens over a blue tile, with a green check inside.
// Usage: quellix-make-icon [output.png] (default icon.png), 256 x 256.

#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("icon.png");

    constexpr int size = 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Tile: deep blue, lighter at the top left.
    QLinearGradient tile(0, 0, size, size);
    tile.setColorAt(0.0, QColor(0x2b, 0x7f, 0xc4));
    tile.setColorAt(1.0, QColor(0x0e, 0x27, 0x45));
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(8, 8, size - 16, size - 16), 52, 52);
    p.fillPath(rounded, tile);

    // Soft glow behind the lens.
    const QPointF centre(110, 110);
    QRadialGradient glow(centre, 96);
    glow.setColorAt(0.0, QColor(255, 255, 255, 60));
    glow.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, 96, 96);

    // Handle, then the lens ring over it.
    QPen handle(QColor(0xe8, 0xee, 0xf4), 26, Qt::SolidLine, Qt::RoundCap);
    p.setPen(handle);
    p.drawLine(QPointF(162, 162), QPointF(206, 206));
    p.setBrush(QColor(0x0b, 0x1f, 0x36));
    p.setPen(QPen(QColor(0xf4, 0xf7, 0xfa), 16));
    p.drawEllipse(centre, 64, 64);

    // The check.
    QPainterPath check;
    check.moveTo(80, 112);
    check.lineTo(102, 134);
    check.lineTo(144, 88);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x2e, 0xcc, 0x71), 16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check);
    p.end();

    if (!image.save(out, "PNG")) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(out));
        return 1;
    }
    std::printf("wrote %s\n", qPrintable(out));
    return 0;
}
