/*
 * Saves one analysis as a PDF with a JSON record beside it, and answers what a caller needs for
 * that: default path, paper size, image digest and pixel size. write_report prepares both files
 * before either takes its final name. The PDF is drawn through one PageFlow, whose vertical
 * position carries over from the header to the sections and the Details, so the order of the
 * drawing calls is the order on paper. Both files are made from the same result by way of
 * report_document, which keeps them in agreement. Failures come back as a text naming the path,
 * and an empty text means success.
 */
#include "report/report_export.h"

#include <algorithm>
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImageReader>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextOption>

#include "app/image_loader.h"
#include "common/build_config.h"
#include "common/file_digest.h"
#include "common/format.h"
#include "common/palette.h"
#include "report/record_json.h"
#include "report/report_document.h"
#include "service/analysis_json.h"

namespace quellix::report {

namespace {

QString utf8(const std::string& text) { return QString::fromStdString(text); }

// ---- JSON

std::string iso_utc(const QDateTime& time) {
    // A time that was never set becomes an empty text, so its key stays in the record.
    if (!time.isValid()) return {};
    // Converted to UTC so records from different zones compare directly: 14:05:09.250 two hours
    // ahead of UTC is written with 12:05:09.250Z.
    return time.toUTC().toString(Qt::ISODateWithMs).toStdString();
}

// ---- PDF

// Colours made for a dark screen, darkened where they would fade on white paper.
QColor print_colour(const std::string& colour) {
    // No colour means the default text, which is near black here. The others are compared as text
    // with the palette's constants, and a colour without a darker twin, such as red, passes
    // through as it is.
    if (colour.empty()) return QColor(0x22, 0x22, 0x22);
    if (colour == palette::gray) return QColor(0x55, 0x55, 0x55);
    if (colour == palette::green) return QColor(0x1e, 0x84, 0x49);
    if (colour == palette::amber) return QColor(0xb9, 0x77, 0x0e);
    return QColor(QString::fromStdString(colour));
}

QFont font_of(qreal points, bool bold = false, bool fixed = false) {
    QFont font(fixed ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    // The hint matters only when the named family is missing: it asks for another fixed-width
    // font, so the digest keeps even columns.
    if (fixed) font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QString local_time(const QDateTime& time) {
    if (!time.isValid()) return QStringLiteral("unknown");
    // The zone's abbreviation is printed with the time, since the paper may be read in another
    // zone than the one it was made in.
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

QString size_text(qint64 bytes) {
    // The C locale keeps the exact figure free of local digit grouping, so 1536 bytes read "1.5 KB
    // (1536 bytes)" on every system.
    return QString::fromStdString(fixed_decimals(double(bytes) / 1024.0, 1)) + QStringLiteral(" KB (") +
           QLocale::c().toString(bytes) + QStringLiteral(" bytes)");
}

// Characters drawn as colour emoji unless asked otherwise (Emoji_Presentation in the
// Basic Multilingual Plane; everything from U+1F000 up counts too).
bool emoji_presentation(uint c) {
    // Pairs of first and last code point, both included; a single character repeats itself. The
    // scan tries each pair, so their order does not matter.
    static constexpr uint ranges[][2] = {
        {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
        {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
        {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
        {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
        {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
        {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x1F000, 0x1FAFF},
    };
    for (const auto& range : ranges)
        if (c >= range[0] && c <= range[1]) return true;
    return false;
}

// The plain-symbol twin of an emoji the report uses, or 0.
uint text_twin(uint c) {
    // Zero can stand for "no twin" because no symbol is drawn for U+0000. printable() leaves such
    // a character out.
    switch (c) {
    case 0x274C: return 0x2716;  // ❌ ✖
    case 0x2705: return 0x2714;  // ✅ ✔
    case 0x2754:                 // ❔
    case 0x2753: return '?';     // ❓
    default: return 0;
    }
}

// The text as the PDF can show it. Colour emoji come out blank in a PDF, so each becomes
// its plain-symbol twin where there is one, or is left out with the space after it; the
// emoji selector U+FE0F goes, so a mark such as ⚠ is drawn from the text font.
QString printable(const QString& text) {
    QString out;
    // Remembers that the last visible character was left out, so that the space after it goes too:
    // "🔍 Deepfake Detection" becomes "Deepfake Detection" with no gap in front.
    bool dropped = false;
    // Works on whole code points; in UTF-16 an emoji above U+FFFF would be two halves, and neither
    // would match the table.
    for (const uint c : text.toUcs4()) {
        // This has to come before `dropped` is cleared. In "🛡️ Risk Assessment" the selector
        // stands between the emoji and the space, and the space is still to be removed.
        if (c == 0xFE0F) continue;
        if (dropped && c == ' ') {
            dropped = false;
            continue;
        }
        dropped = false;
        uint shown = c;
        if (emoji_presentation(c)) {
            shown = text_twin(c);
            if (shown == 0) {
                dropped = true;
                continue;
            }
        }
        const char32_t code = shown;
        out += QString::fromUcs4(&code, 1);
    }
    return out;
}

// Lays text top to bottom over as many pages as it needs; units are points.
class PageFlow {
public:
    // The page's width and height are read once, here, so page size, margins and resolution must
    // be set on the writer before the flow is made. The writer and the painter are only referenced
    // and have to outlive it.
    PageFlow(QPdfWriter& writer, QPainter& painter)
        : writer_(writer), painter_(painter), width_(writer.width()), bottom_(writer.height()) {}

    qreal width() const { return width_; }
    qreal y() const { return y_; }
    // Moves down without looking at the page's end; the next call to need() starts a new page if
    // the position has run too far.
    void skip(qreal points) { y_ += points; }

    // Starts a new page unless `height` still fits on this one.
    void need(qreal height) {
        // At a bottom of 740 and a position of 700, a height of 40 still fits and 41 starts a new
        // page. At the top of a page nothing breaks, since a block too tall for any page would
        // otherwise leave an empty one behind.
        if (y_ > 0 && y_ + height > bottom_) {
            writer_.newPage();
            y_ = 0;
        }
    }

    // Must use the same font, printable text and wrapping as text(), or the reserved height would
    // not match what is drawn. The height of 1e6 leaves the wrapped text unbounded.
    qreal measure(const QString& text, const QFont& font, qreal x, qreal width) const {
        painter_.setFont(font);
        return painter_.boundingRect(QRectF(x, 0, width, 1e6), printable(text), options(Qt::AlignLeft))
            .height();
    }

    // Wrapped text from `x`, `width` wide; returns its height.
    qreal text(const QString& text, const QFont& font, const QColor& colour, qreal x, qreal width,
               Qt::Alignment align = Qt::AlignLeft, bool advance = true) {
        // With `advance` off, neither the page nor the position changes. row() and table_row()
        // need that to draw two cells side by side, after reserving the space themselves.
        const qreal height = measure(text, font, x, width);
        if (advance) need(height);
        painter_.setFont(font);
        painter_.setPen(colour);
        painter_.drawText(QRectF(x, y_, width, height), printable(text), options(align));
        if (advance) y_ += height;
        return height;
    }

    // A caption at the left and its value at the right, on one band.
    void row(const QString& caption, const QString& value, qreal x, const QFont& caption_font,
             const QFont& value_font, const QColor& caption_colour) {
        // Inset at both sides, so values end where the banner does.
        const qreal right = width_ - x;
        // The caption takes 170 points, or half of a narrow band. On a page 493 wide with x at 20,
        // the band ends at 473 and the value gets the 275 points from 198 on.
        const qreal caption_width = std::min<qreal>(170, (right - x) / 2);
        const qreal value_x = x + caption_width + 8;
        const qreal height = std::max(measure(caption, caption_font, x, caption_width),
                                      measure(value, value_font, value_x, right - value_x));
        // Space is reserved for the taller cell before either is drawn, so a caption and its value
        // cannot land on different pages.
        need(height);
        text(caption, caption_font, caption_colour, x, caption_width, Qt::AlignLeft, false);
        text(value, value_font, print_colour({}), value_x, right - value_x, Qt::AlignRight, false);
        y_ += height;
    }

    // A name from `x` and its value from `value_x`, both left-aligned and wrapped.
    void table_row(const QString& name, const QString& value, qreal x, qreal value_x, const QFont& font,
                   const QColor& name_colour) {
        // The lower limits keep both columns usable when a name is indented close to or past the
        // value column, where the plain difference would shrink to nothing or turn negative.
        const qreal name_width = std::max<qreal>(20, value_x - 8 - x);
        const qreal value_width = std::max<qreal>(40, width_ - value_x);
        const qreal height = std::max(measure(name, font, x, name_width), measure(value, font, value_x, value_width));
        need(height);
        text(name, font, name_colour, x, name_width, Qt::AlignLeft, false);
        text(value, font, print_colour({}), value_x, value_width, Qt::AlignLeft, false);
        y_ += height;
    }

    void banner(const QString& label, const QColor& fill, qreal x) {
        // The label is one centred line that is not wrapped, so the height is fixed and needs no
        // measuring.
        const qreal height = 30;
        need(height);
        QPainterPath path;
        path.addRoundedRect(QRectF(x, y_, width_ - 2 * x, height), 6, 6);
        painter_.fillPath(path, fill);
        const QFont font = font_of(13, true);
        painter_.setFont(font);
        painter_.setPen(Qt::white);
        painter_.drawText(QRectF(x, y_, width_ - 2 * x, height), Qt::AlignCenter, printable(label));
        y_ += height;
    }

    void rule(const QColor& colour) {
        need(1);
        painter_.fillRect(QRectF(0, y_, width_, 1), colour);
        y_ += 1;
    }

    // For pictures, which the flow does not place itself. Drawing through this does not move the
    // position, so the caller reserves the space and skips past it.
    QPainter& painter() { return painter_; }

private:
    static QTextOption options(Qt::Alignment align) {
        QTextOption option(align);
        // Breaks between words where it can and inside a word where it must, so a digest or a long
        // address without spaces stays within its column.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        return option;
    }

    QPdfWriter& writer_;
    QPainter& painter_;
    qreal width_;
    qreal bottom_;
    qreal y_ = 0;
};

void draw_header(PageFlow& flow, const SavedReport& report) {
    flow.text(QStringLiteral("Quellix %1").arg(QString::fromLatin1(config::version)), font_of(18, true),
              print_colour({}), 0, flow.width());
    flow.text(QStringLiteral("Deepfake analysis report, saved %1").arg(local_time(report.saved_at)), font_of(10),
              print_colour(palette::gray), 0, flow.width());
    flow.skip(14);

    // The thumbnail at the left, the facts beside it; under them, the error-level view with
    // what it shows and what misleads beside it.
    const qreal box = 140;
    // Without pictures the facts start at the margin. With either one they start at 156, past the
    // 140 point box and its gap, so facts and caveat line up even when only one picture is there.
    const qreal facts_x = report.thumbnail.isNull() && report.error_level.isNull() ? 0 : box + 16;
    const qreal top = flow.y();
    flow.need(box);
    // Read after need(), which may have moved to a new page; the picture and the first fact then
    // start at the same height.
    const qreal page_top = flow.y();
    if (!report.thumbnail.isNull()) {
        // Fitted into the box with its proportions kept: 400 × 300 is drawn as 140 × 105.
        const QSizeF fitted = QSizeF(report.thumbnail.size()).scaled(box, box, Qt::KeepAspectRatio);
        flow.painter().drawImage(QRectF(0, page_top, fitted.width(), fitted.height()), report.thumbnail);
    }
    const QFont caption = font_of(9);
    const QFont value = font_of(9, true);
    const QColor caption_colour = print_colour(palette::gray);
    const QString pixels = report.pixel_size.isValid()
                               ? QStringLiteral("%1 × %2").arg(report.pixel_size.width()).arg(report.pixel_size.height())
                               : QStringLiteral("unknown");
    const struct {
        QString caption, value;
        // Picks the small fixed-width font, used for the digest.
        bool fixed;
    } facts[] = {
        {QStringLiteral("Image"), QFileInfo(report.image_path).fileName(), false},
        {QStringLiteral("Size"), size_text(report.image_size), false},
        {QStringLiteral("Pixels"), pixels, false},
        {QStringLiteral("SHA-256"), report.sha256, true},
        {QStringLiteral("Service"), utf8(report.service_url), false},
        {QStringLiteral("Analysis started"), local_time(report.run_started), false},
        {QStringLiteral("Analysis ended"), local_time(report.run_finished), false},
    };
    // Each caption stands above its value. Both advance the flow, so a long file name or address
    // wraps and pushes the next facts down.
    for (const auto& fact : facts) {
        flow.text(fact.caption, caption, caption_colour, facts_x, flow.width() - facts_x);
        flow.text(fact.value, fact.fixed ? font_of(8, false, true) : value, print_colour({}), facts_x,
                  flow.width() - facts_x);
        flow.skip(3);
    }
    const qreal used = flow.y() - top;
    // The picture did not move the position, so facts shorter than the box are padded to its end;
    // what follows would otherwise be drawn over the picture.
    if (!report.thumbnail.isNull() && used < box) flow.skip(box - used);
    if (!report.error_level.isNull()) {
        flow.skip(10);
        // Keeps the error-level picture whole on one page, with its caveat starting beside it.
        flow.need(box);
        const qreal view_top = flow.y();
        const QSizeF fitted = QSizeF(report.error_level.size()).scaled(box, box, Qt::KeepAspectRatio);
        flow.painter().drawImage(QRectF(0, view_top, fitted.width(), fitted.height()), report.error_level);
        flow.text(report.error_level_caveat, font_of(9), print_colour(palette::gray), facts_x, flow.width() - facts_x);
        const qreal caveat = flow.y() - view_top;
        // Padded to the picture's drawn height and not to the full box, so a wide, low picture
        // leaves no empty band under it.
        if (caveat < fitted.height()) flow.skip(fitted.height() - caveat);
    }
    flow.skip(12);
    flow.rule(print_colour(palette::gray30));
    flow.skip(12);
}

// `indent` is the left edge at depth 0. Group headings stand there whatever their depth, and only
// rows and lines are moved in further.
void draw_details(PageFlow& flow, const ReportSection& details, qreal indent) {
    flow.skip(10);
    flow.rule(print_colour(palette::gray30));
    flow.skip(10);
    flow.text(utf8(details.title), font_of(13, true), print_colour({}), 0, flow.width());
    flow.skip(4);
    // A name at depth 2 starts 24 points past the indent. The value column is set once from the
    // page's width, at 193.55 for a width of 493 and an indent of 20, so values line up at every
    // depth.
    const qreal step = 12;
    // One value column for every row, however deep its name is indented.
    const qreal value_x = indent + std::min<qreal>(180, (flow.width() - indent) * 0.35) + 8;
    for (const ReportLine& line : details.lines) {
        const qreal x = indent + step * line.depth;
        switch (line.kind) {
        case ReportLine::Kind::details_group:
            flow.skip(6);
            flow.text(utf8(line.text), font_of(11, true), print_colour({}), indent, flow.width() - indent);
            flow.skip(2);
            break;
        case ReportLine::Kind::details_row:
            flow.table_row(utf8(line.text), utf8(line.value), x, value_x, font_of(9), print_colour(palette::gray));
            flow.skip(1);
            break;
        case ReportLine::Kind::details_line:
            // An empty colour prints as the default text, while the grey of the list captions is
            // darkened for paper.
            flow.text(utf8(line.text), font_of(9), print_colour(line.colour), x, flow.width() - x);
            flow.skip(1);
            break;
        default: break;
        }
    }
}

void draw_document(PageFlow& flow, const ReportDocument& document, bool details_open) {
    const qreal indent = 20;
    const qreal inner = flow.width() - indent;
    // An error document has no sections or Details, so the message is all there is to draw under
    // the header.
    if (document.error) {
        flow.text(QString::fromUtf8(error_heading_text), font_of(13, true), print_colour(palette::red), 0, flow.width());
        flow.skip(6);
        flow.text(utf8(*document.error), font_of(11), print_colour(palette::red), indent, inner);
        return;
    }
    bool first = true;
    for (const ReportSection& section : document.sections) {
        if (!first) {
            flow.skip(10);
            flow.rule(print_colour(palette::gray30));
            flow.skip(10);
        }
        first = false;
        flow.text(utf8(section.title), font_of(13, true), print_colour({}), 0, flow.width());
        flow.skip(6);
        // Starts afresh in each section, so the last line of one section cannot affect the spacing
        // of the next.
        std::optional<ReportLine::Kind> previous;
        for (const ReportLine& line : section.lines) {
            const QColor colour = print_colour(line.colour);
            switch (line.kind) {
            case ReportLine::Kind::failure:
                flow.text(utf8(line.text), font_of(11), colour, indent, inner);
                // The window keeps this reason in a tooltip, which paper cannot show, so it is
                // printed under the line.
                if (!line.note.empty())
                    flow.text(QStringLiteral("Reason: ") + utf8(line.note), font_of(9), print_colour(palette::gray),
                              indent, inner);
                break;
            case ReportLine::Kind::banner:
                // The fill is taken as it is and not through print_colour: white text stands on
                // it, and the banner should have the window's colour.
                flow.banner(utf8(line.text), QColor(QString::fromStdString(line.colour)), indent);
                flow.skip(6);
                break;
            case ReportLine::Kind::detail:
            case ReportLine::Kind::metadata_row:
                flow.row(utf8(line.text), utf8(line.value), indent, font_of(10), font_of(10, true),
                         print_colour(palette::gray));
                flow.skip(2);
                break;
            case ReportLine::Kind::evidence:
                // Only the first evidence line after the figures gets this gap, because from then
                // on the previous line is evidence too.
                if (previous == ReportLine::Kind::detail) flow.skip(4);  // apart from the details, as on screen
                flow.text(utf8(line.text), font_of(9), colour, indent, inner);
                flow.skip(1);
                break;
            case ReportLine::Kind::count:
                flow.text(utf8(line.text), font_of(10), colour, indent, inner);
                flow.skip(4);
                break;
            case ReportLine::Kind::factor:
            case ReportLine::Kind::recommendation:
            case ReportLine::Kind::all_clear:
                flow.text(utf8(line.text), font_of(11), colour, indent, inner);
                flow.skip(3);
                break;
            case ReportLine::Kind::details_group:
            case ReportLine::Kind::details_row:
            case ReportLine::Kind::details_line: break;  // only in the Details, drawn below
            }
            previous = line.kind;
        }
    }
    // The Details are printed only if the report was saved with them open, the same condition
    // report_text uses.
    if (details_open && !document.details.lines.empty()) draw_details(flow, document.details, indent);
}

// Renders the whole PDF into `device`; false when painting could not start.
bool render_pdf(const SavedReport& report, QIODevice* device, QPageSize::PageSizeId page) {
    QPdfWriter writer(device);
    // Page size, margins and resolution come before the PageFlow, which measures the page when it
    // is made. On A4, margins of 18 mm leave about 493 by 740 points.
    writer.setPageSize(QPageSize(page));
    writer.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
    writer.setResolution(72);  // one unit is one point
    writer.setCreator(QStringLiteral("Quellix %1").arg(QString::fromLatin1(config::version)));
    writer.setTitle(QStringLiteral("Quellix report: %1").arg(QFileInfo(report.image_path).fileName()));
    QPainter painter;
    // Nothing can be drawn unless the painter starts on the writer, so the caller gets false and
    // reports the failure.
    if (!painter.begin(&writer)) return false;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    PageFlow flow(writer, painter);
    draw_header(flow, report);
    draw_document(flow, report_document(report.result, report.service_url), report.details_open);
    // Ending the painter finishes the PDF's output, so it has to happen before the caller checks
    // the file for errors and commits it.
    return painter.end();
}

QString with_path(const QString& path, const QString& reason) {
    return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), reason);
}

}  // namespace

QString default_report_path(const QString& image_path) {
    // Only the last suffix is dropped, and the folder stays the image's: "cat.final.png" gives
    // "cat.final-quellix-report.pdf" beside it.
    const QFileInfo info(image_path);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral("-quellix-report.pdf"));
}

QString sidecar_path(const QString& pdf_path) {
    QString path = pdf_path;
    // The suffix is matched in any case, so "a.PDF" gives "a.json". A name with another ending
    // keeps it, and "a.txt" gives "a.txt.json".
    if (path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) path.chop(4);
    return path + QStringLiteral(".json");
}

// Decides by territory and not by language, so English gives Letter for the United States and A4
// for the United Kingdom.
QPageSize::PageSizeId page_size_for(const QLocale& locale) {
    switch (locale.territory()) {
    case QLocale::UnitedStates:
    case QLocale::Canada:
    case QLocale::Mexico:
    case QLocale::Philippines:
    case QLocale::Chile:
    case QLocale::Colombia:
    case QLocale::Venezuela:
    case QLocale::Guatemala:
    case QLocale::CostaRica:
    case QLocale::Panama:
    case QLocale::PuertoRico:
    case QLocale::DominicanRepublic:
    case QLocale::ElSalvador:
    case QLocale::Nicaragua: return QPageSize::Letter;
    default: return QPageSize::A4;
    }
}

QLocale paper_locale() {
    // LC_ALL is asked first because it overrides the single categories. "C" and "POSIX" name no
    // territory and so say nothing about paper; the search goes on past them.
    for (const char* name : {"LC_ALL", "LC_PAPER"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty() && value != QStringLiteral("C") && value != QStringLiteral("POSIX"))
            return QLocale(value.section(QLatin1Char('.'), 0, 0));
    }
    return QLocale::system();
}

ImageDigest digest_image(const QString& path) {
    // The name is converted to the encoding the file system uses, so that names outside ASCII
    // reach the file they mean.
    const FileDigest read = digest_file(QFile::encodeName(path).toStdString());
    ImageDigest digest;
    // On failure only the error is filled in, so a caller has to check it before using the size or
    // the digest.
    if (!read.ok()) {
        digest.error = with_path(path, QString::fromStdString(read.error));
        return digest;
    }
    digest.size = static_cast<qint64>(read.size);
    digest.sha256 = QString::fromStdString(read.sha256);
    return digest;
}

QSize stored_pixel_size(const QString& path) {
    // libvips reads only the header here, with the preview's loaders.
    if (const QSize size = load_pixel_size(path); size.isValid()) return size;
    // Qt's reader is the second try, for files the first loader gives no size for. If it cannot
    // tell either, the size is invalid, which the PDF prints as "unknown" and the record keeps as
    // null.
    QImageReader reader(path);
    return reader.size();
}

nlohmann::json result_json(const AnalysisResult& result) { return analysis_to_json(result); }

// Can throw while the JSON is built or dumped, so write_report calls it inside its try block.
nlohmann::json sidecar_json(const SavedReport& report) {
    nlohmann::json out = {
        {"quellix_version", config::version},
        {"service_url", report.service_url},
        {"image_file_name", QFileInfo(report.image_path).fileName().toStdString()},
        {"image_size", report.image_size},
        {"image_sha256", report.sha256.toStdString()},
        {"image_width", nullptr},
        {"image_height", nullptr},
        {"run_started", iso_utc(report.run_started)},
        {"run_finished", iso_utc(report.run_finished)},
        {"saved_at", iso_utc(report.saved_at)},
        {"analysis", result_json(report.result)},
        // What Quellix itself concluded, as the window drew it.
        {"quellix", nlohmann::json::parse(assessment_json(assessment_for(report.result)).dump())},
    };
    // Both keys are already there as null and are only overwritten, so a reader of the record
    // finds them even when the size is unknown.
    if (report.pixel_size.isValid()) {
        out["image_width"] = report.pixel_size.width();
        out["image_height"] = report.pixel_size.height();
    }
    return out;
}

// Returns an empty text on success, otherwise the path that failed and why. The path for the JSON
// is derived from the PDF's, so the two always stand side by side.
QString write_report(const SavedReport& report, const QString& pdf_path, QPageSize::PageSizeId page) {
    const QString json_path = sidecar_path(pdf_path);
    // A QSaveFile writes to a temporary file and takes the target name on commit. Each early
    // return below drops both uncommitted files, which leaves earlier reports under these names as
    // they were.
    QSaveFile pdf(pdf_path);
    QSaveFile json(json_path);
    // Nothing reaches the target names until both files are complete.
    if (!pdf.open(QIODevice::WriteOnly)) return with_path(pdf_path, pdf.errorString());
    if (!json.open(QIODevice::WriteOnly)) return with_path(json_path, json.errorString());

    std::string text;
    try {
        // Answers come from outside and may hold broken UTF-8; the replace handler writes the
        // replacement character for it, where the default would throw and lose the whole record.
        text = sidecar_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& e) {
        return with_path(json_path, QString::fromLocal8Bit(e.what()));
    }
    // A short count means that not everything was taken, so anything but the full size is a
    // failure.
    if (json.write(text.data(), qint64(text.size())) != qint64(text.size()))
        return with_path(json_path, json.errorString());
    // The painter can finish although the device failed to take its output, so the file's own
    // error is checked as well and preferred as the reason.
    if (!render_pdf(report, &pdf, page) || pdf.error() != QFileDevice::NoError)
        return with_path(pdf_path, pdf.error() != QFileDevice::NoError ? pdf.errorString()
                                                                          : QStringLiteral("the PDF could not be drawn"));

    // The JSON goes first: if it cannot be put in place, the PDF has not yet replaced anything.
    if (!json.commit()) return with_path(json_path, json.errorString());
    if (!pdf.commit()) {
        // A sidecar without its report would be a half-saved pair.
        QFile::remove(json_path);
        return with_path(pdf_path, pdf.errorString());
    }
    return {};
}

}  // namespace quellix::report
