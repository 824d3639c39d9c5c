/*
 * Turns a verdict kind, or its name, into the words, colour and round icon that show it. Names are
 * first parsed to a kind, and an unknown name counts as unavailable. Words and colour both come
 * from one style lookup, with fallbacks for a kind that has no style.
 */
#include "app/verdict_look.h"

#include <array>

#include <QPainter>
#include <QPixmap>

#include "common/palette.h"

namespace quellix {

namespace {

using report::VerdictKind;

std::optional<report::BandStyle> style_of(VerdictKind kind) {
    switch (kind) {
    case VerdictKind::authentic: return report::band_style(report::Band::authentic);
    case VerdictKind::likely_authentic: return report::band_style(report::Band::likely_authentic);
    case VerdictKind::suspicious: return report::band_style(report::Band::suspicious);
    case VerdictKind::deepfake: return report::band_style(report::Band::deepfake);
    case VerdictKind::inconclusive: return report::inconclusive_style();
    case VerdictKind::unavailable: break;
    }
    // Reached for unavailable, so callers get "no verdict" and gray30.
    return std::nullopt;
}

VerdictKind kind_of(const QString& name) {
    return report::verdict_kind_from_name(name.toStdString()).value_or(VerdictKind::unavailable);
}

}  // namespace

QString verdict_words(VerdictKind kind) {
    const auto style = style_of(kind);
    return style ? QString::fromUtf8(style->text) : QStringLiteral("no verdict");
}

QString verdict_words(const QString& kind_name) { return verdict_words(kind_of(kind_name)); }

QColor verdict_colour(VerdictKind kind) {
    const auto style = style_of(kind);
    return QColor(QString::fromLatin1(style ? style->colour : palette::gray30));
}

QIcon verdict_chip(VerdictKind kind) {
    // Indexed by the kind's numeric value, so every kind must stay below 6; each icon is painted
    // on first request and then reused.
    static std::array<QIcon, 6> chips;
    QIcon& chip = chips[std::size_t(kind)];
    if (chip.isNull()) {
        QPixmap pixmap(28, 28);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(verdict_colour(kind));
        // Leaves a 4-pixel transparent margin on each side: 4 + 20 + 4 = 28.
        painter.drawEllipse(QRectF(4, 4, 20, 20));
        painter.end();
        chip = QIcon(pixmap);
    }
    return chip;
}

QIcon verdict_chip(const QString& kind_name) { return verdict_chip(kind_of(kind_name)); }

}  // namespace quellix
