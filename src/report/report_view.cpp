// The report drawn into results_frame: the error block, or the verdict section, a
// separator, the metadata section, a separator and the risk assessment. The rules live in
// report_rules.h; this file only turns their output into widgets.
//
// A report is built completely inside one parentless widget and swapped into results_frame
// only when finished, so a failure while building leaves no half-drawn report behind.
//
// Object names (for tests and for code that inspects the report):
//   report                     the whole report (the only widget added to results_frame)
//   report_error               the error block label
//   report_separator           each of the two separator frames
//   verdict_section            verdict_title, verdict_failed (and under it failure_sentence),
//                              verdict_unexpected,
//                              verdict_banner (frame) > verdict_label,
//                              verdict_details (frame) > confidence_caption/confidence_value,
//                              score_caption/score_value, threshold_caption/threshold_value,
//                              verdict_evidence (frame) > evidence_item (in order),
//                              evidence_more, evidence_note
//   metadata_section           metadata_title, metadata_failed (and failure_sentence),
//                              metadata_count,
//                              metadata_card (frame) > metadata_row (frames, in order) >
//                              metadata_caption, metadata_value
//   risk_section               risk_title, risk_card (frame) > risk_factor (in order),
//                              risk_recommendation, risk_all_clear
//   details_section            details_toggle (the "🔎 Details" button), details_body (frame,
//                              hidden while folded, built when first opened) >
//                              details_group (labels), details_card (frames) >
//                              details_name/details_value (the two columns), details_line;
//                              details_more when the answer has more lines than are drawn
//
// Every label's text can be selected with the mouse and copied; a failure line and the
// sentence under it carry the raw failure in their tooltips.

#include <algorithm>
#include <memory>
#include <string_view>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QString>
#include <QLabel>
#include <QPalette>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "common/palette.h"
#include "report/report_document.h"
#include "report/report_rules.h"

namespace {

namespace rules = quellix::report;
namespace palette = quellix::palette;

QString utf8(const std::string& text) { return QString::fromStdString(text); }
QString utf8(const char* text) { return QString::fromUtf8(text); }

// Payload texts are shown as plain text: markup in a service answer must never be rendered.
// Mouse selection only: the labels take focus on a click (for Ctrl+C) but stay out of the
// Tab chain, which belongs to the buttons.
QLabel* make_label(const QString& text, const char* name, int pixel_size, bool bold = false,
                   const char* colour = nullptr) {
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setText(text);
    QFont font = label->font();
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    label->setFont(font);
    if (colour) {
        label->setStyleSheet(QStringLiteral("QLabel#%1 { color: %2; }")
                                 .arg(label->objectName(), QString::fromLatin1(colour)));
    }
    return label;
}

// A filled frame; the selector is scoped to the frame so its children keep their own look.
QFrame* make_filled_frame(const char* name, const char* fill, int radius) {
    auto* frame = new QFrame;
    frame->setObjectName(QString::fromLatin1(name));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border-radius: %3px; }")
                             .arg(frame->objectName(), QString::fromLatin1(fill))
                             .arg(radius));
    return frame;
}

QFrame* make_transparent_frame(const char* name) {
    auto* frame = new QFrame;
    frame->setObjectName(QString::fromLatin1(name));
    return frame;
}

QVBoxLayout* stack_in(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// Adds `widget` to `into` with `padding` around it: stretched to the width when `align` is
// empty, otherwise placed by `align` (left, or centred).
void add_padded(QVBoxLayout* into, QWidget* widget, QMargins padding, Qt::Alignment align = {}) {
    auto* box = new QHBoxLayout;
    box->setContentsMargins(padding);
    box->setSpacing(0);
    into->addLayout(box);
    box->addWidget(widget, 0, align);
}

// A block of the report. Its width follows results_frame and never the other way round, so
// an overlong text is clipped instead of widening the whole area.
std::unique_ptr<QWidget> make_block(const char* name) {
    auto block = std::make_unique<QWidget>();
    block->setObjectName(QString::fromLatin1(name));
    block->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    stack_in(block.get());
    return block;
}

QVBoxLayout* layout_of(QWidget* block) { return static_cast<QVBoxLayout*>(block->layout()); }

void add_section_title(QVBoxLayout* into, const char* text, const char* name) {
    add_padded(into, make_label(utf8(text), name, 16, true), QMargins(20, 10, 20, 5), Qt::AlignLeft);
}

// The raw failure (status and body) as a tooltip. Escaped inside a rich-text wrapper: a
// tooltip that merely looks like markup would otherwise be rendered as markup.
void set_raw_tooltip(QWidget* widget, const std::string& detail) {
    if (detail.empty()) return;
    widget->setToolTip(QStringLiteral("<qt>") + utf8(detail).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
                       QStringLiteral("</qt>"));
}

// A failure line, and under it, in the evidence list's small grey text, why in plain words.
// The raw status and body go to both tooltips, never into the drawn text.
void add_failure_line(QVBoxLayout* into, const char* text, const char* name,
                      const std::optional<EndpointResult>& record = std::nullopt, std::string_view service_url = {}) {
    QLabel* line = make_label(utf8(text), name, 13, false, palette::red);
    const std::string detail = rules::failure_detail(record);
    const std::string sentence = rules::failure_sentence(record, service_url);
    set_raw_tooltip(line, detail);
    line->setAccessibleDescription(utf8(sentence.empty() ? detail : sentence));
    add_padded(into, line, QMargins(40, 5, 40, sentence.empty() ? 5 : 0), Qt::AlignLeft);
    if (sentence.empty()) return;
    QLabel* why = make_label(utf8(sentence), "failure_sentence", 11, false, palette::gray);
    why->setWordWrap(true);
    why->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    set_raw_tooltip(why, detail);
    add_padded(into, why, QMargins(40, 2, 40, 5));
}

// A transparent row: caption at the left side, value at the right side.
QFrame* make_row(const char* name, QLabel* caption, QLabel* value) {
    QFrame* row = make_transparent_frame(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(caption, 0, Qt::AlignLeft);
    layout->addStretch(1);
    layout->addWidget(value, 0, Qt::AlignRight);
    return row;
}

void add_detail_row(QVBoxLayout* into, const char* caption, const std::string& value,
                    const char* caption_name, const char* value_name) {
    QFrame* row = make_row("verdict_row", make_label(utf8(caption), caption_name, 12, false, palette::gray),
                           make_label(utf8(value), value_name, 12, true));
    add_padded(into, row, QMargins(0, 2, 0, 2));
}

// Why the verdict reads as it does: small grey wrapped lines under the details.
void add_evidence(QVBoxLayout* into, const rules::EvidenceList& evidence) {
    if (evidence.empty()) return;
    QFrame* frame = make_transparent_frame("verdict_evidence");
    QVBoxLayout* layout = stack_in(frame);
    auto add_line = [layout](const std::string& text, const char* name, QMargins padding) {
        QLabel* line = make_label(utf8(text), name, 11, false, palette::gray);
        line->setWordWrap(true);
        line->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        add_padded(layout, line, padding);
    };
    for (const std::string& item : evidence.items) add_line(item, "evidence_item", QMargins(0, 1, 0, 1));
    if (!evidence.more.empty()) add_line(evidence.more, "evidence_more", QMargins(0, 1, 0, 1));
    if (!evidence.note.empty()) {
        add_line(evidence.note, "evidence_note", QMargins(0, evidence.items.empty() ? 0 : 6, 0, 0));
    }
    add_padded(into, frame, QMargins(40, 5, 40, 5));
}

std::unique_ptr<QWidget> verdict_section(const std::optional<EndpointResult>& deepfake_result,
                                         std::string_view service_url) {
    auto section = make_block("verdict_section");
    QVBoxLayout* layout = layout_of(section.get());
    add_section_title(layout, "🔍 Deepfake Detection", "verdict_title");

    const rules::Verdict verdict = rules::verdict_for(deepfake_result);
    if (verdict.kind == rules::Verdict::Kind::failed) {
        add_failure_line(layout, rules::deepfake_failed_text, "verdict_failed", deepfake_result, service_url);
        return section;
    }
    const std::optional<rules::BandStyle> banner_style = rules::banner_style(verdict);
    if (!banner_style) {
        add_failure_line(layout, "❌ Deepfake analysis returned an unexpected answer", "verdict_unexpected");
        return section;
    }

    const rules::BandStyle& style = *banner_style;
    QFrame* banner = make_filled_frame("verdict_banner", style.colour, 10);
    QVBoxLayout* banner_layout = stack_in(banner);
    QLabel* verdict_label =
        make_label(utf8(rules::banner_text(style)), "verdict_label", 18, true, palette::white);
    // A screen reader says the verdict, not the glyph.
    verdict_label->setAccessibleName(utf8(style.text));
    banner->setAccessibleName(QStringLiteral("Verdict: ") + utf8(style.text));
    add_padded(banner_layout, verdict_label, QMargins(0, 15, 0, 15), Qt::AlignHCenter);
    add_padded(layout, banner, QMargins(40, 10, 40, 10));

    QFrame* details = make_transparent_frame("verdict_details");
    QVBoxLayout* details_layout = stack_in(details);
    add_detail_row(details_layout, "Confidence:", verdict.confidence, "confidence_caption", "confidence_value");
    add_detail_row(details_layout, "Deepfake Score:", verdict.score, "score_caption", "score_value");
    add_detail_row(details_layout, "Threshold:", verdict.threshold, "threshold_caption", "threshold_value");
    add_padded(layout, details, QMargins(40, 5, 40, 5));
    add_evidence(layout, verdict.evidence);
    return section;
}

std::unique_ptr<QWidget> metadata_section(const std::optional<EndpointResult>& exif_result,
                                          std::string_view service_url) {
    auto section = make_block("metadata_section");
    QVBoxLayout* layout = layout_of(section.get());
    add_section_title(layout, "📋 Metadata Analysis", "metadata_title");

    const rules::MetadataSummary summary = rules::metadata_for(exif_result);
    if (summary.kind == rules::MetadataSummary::Kind::failed) {
        add_failure_line(layout, rules::metadata_failed_text, "metadata_failed", exif_result, service_url);
        return section;
    }
    if (summary.kind == rules::MetadataSummary::Kind::title_only) return section;

    add_padded(layout,
               make_label(utf8("📊 Found ") + QString::number(summary.count) + utf8(" metadata fields"),
                          "metadata_count", 12, false, palette::gray),
               QMargins(40, 5, 40, 5), Qt::AlignLeft);

    QFrame* card = make_filled_frame("metadata_card", palette::card, 8);
    QVBoxLayout* card_layout = stack_in(card);
    for (const rules::MetadataRow& row : summary.rows) {
        add_padded(card_layout,
                   make_row("metadata_row",
                            make_label(utf8(row.caption), "metadata_caption", 11, false, palette::gray),
                            make_label(utf8(row.value), "metadata_value", 11)),
                   QMargins(15, 5, 15, 5));
    }
    add_padded(layout, card, QMargins(40, 10, 40, 10));
    return section;
}

std::unique_ptr<QWidget> risk_section(const AnalysisResult& result) {
    auto section = make_block("risk_section");
    QVBoxLayout* layout = layout_of(section.get());
    add_section_title(layout, "🛡️ Risk Assessment", "risk_title");

    const std::vector<std::string> factors = rules::risk_factors(result);
    QFrame* card = make_filled_frame("risk_card", palette::card, 8);
    QVBoxLayout* card_layout = stack_in(card);
    if (rules::all_clear(factors)) {
        QLabel* all_clear = make_label(utf8(rules::all_clear_text), "risk_all_clear", 13, false, palette::green);
        all_clear->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        add_padded(card_layout, all_clear, QMargins(15, 15, 15, 15), Qt::AlignHCenter);
    } else {
        for (const std::string& factor : factors) {
            QLabel* line = make_label(utf8(factor), "risk_factor", 12);
            line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            add_padded(card_layout, line, QMargins(15, 5, 15, 5), Qt::AlignLeft);
        }
        add_padded(card_layout,
                   make_label(utf8(rules::recommendation_text), "risk_recommendation", 12, false, palette::amber),
                   QMargins(15, 5, 15, 15), Qt::AlignLeft);
    }
    add_padded(layout, card, QMargins(40, 10, 40, 10));
    return section;
}

// ---- Details

// The fold's header. A plain button takes Space; Enter opens it too, as on a tree item.
class DetailsToggle : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
            click();
            return;
        }
        QToolButton::keyPressEvent(event);
    }
};

constexpr int details_indent = 18;  // per step of a tree
constexpr std::size_t details_window_lines = 400;

// A label wraps only where a line may break, and names such as double_compressed.detected
// or a long hash have no such place, so they would be clipped: zero-width spaces after dots
// and underscores, and every 32 characters of an unbroken run, let them wrap. Only between
// ASCII characters, so no character is split; the label's spoken name keeps the plain text,
// and Copy (Ctrl+Shift+C) copies the document, not the labels.
QString breakable(const QString& text) {
    constexpr QChar zwsp(0x200B);
    // Short texts fit their column; left alone, they copy by mouse exactly as sent.
    if (text.size() <= 16) return text;
    QString out;
    out.reserve(text.size() + text.size() / 16);
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        out += c;
        run = c.isSpace() || c == u'/' || c == u'-' ? 0 : run + 1;
        const bool next_ascii = i + 1 < text.size() && text[i + 1].unicode() < 0x80 && !text[i + 1].isSpace();
        if (c.unicode() < 0x80 && next_ascii && (c == u'.' || c == u'_' || run >= 32)) {
            out += zwsp;
            run = 0;
        }
    }
    return out;
}

// The Details can hold hundreds of labels, so each is made cheaply: its colour from the
// palette rather than a style sheet of its own, and word wrap (which makes every layout pass
// measure its height) only for a text that may need it.
QLabel* details_label(const std::string& text, const char* name, const char* colour = nullptr) {
    const QString plain = utf8(text);
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setText(breakable(plain));
    label->setAccessibleName(plain);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    if (colour) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(QString::fromLatin1(colour)));
        label->setPalette(palette);
    }
    label->setWordWrap(plain.size() > 24 || plain.contains(QLatin1Char('\n')));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Long values without spaces (hashes, addresses) must wrap rather than widen the report.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(40);
    return label;
}

// Every group of the Details: its heading, then a card with its rows in two columns and its
// lines, indented as deep as they sit in their tree.
void fill_details(QWidget* body, const rules::ReportSection& details) {
    QVBoxLayout* layout = stack_in(body);
    QGridLayout* grid = nullptr;
    int row = 0;
    // Each laid-out label costs about a millisecond, on every layout pass of the report: past
    // this many lines the window would stall for seconds, so the rest is left to the copied
    // text and the PDF, which hold every line. An answer from the local service has a few
    // dozen.
    const std::size_t shown = std::min(details.lines.size(), details_window_lines);
    for (std::size_t i = 0; i < shown; ++i) {
        const rules::ReportLine& line = details.lines[i];
        switch (line.kind) {
        case rules::ReportLine::Kind::details_group: {
            add_padded(layout, make_label(utf8(line.text), "details_group", 13, true), QMargins(40, 10, 40, 4),
                       Qt::AlignLeft);
            QFrame* card = make_filled_frame("details_card", palette::card, 8);
            grid = new QGridLayout(card);
            grid->setContentsMargins(15, 8, 15, 8);
            grid->setHorizontalSpacing(16);
            grid->setVerticalSpacing(3);
            grid->setColumnStretch(0, 2);
            grid->setColumnStretch(1, 5);
            row = 0;
            add_padded(layout, card, QMargins(40, 0, 40, 4));
            break;
        }
        case rules::ReportLine::Kind::details_row: {
            if (!grid) break;
            QLabel* name = details_label(line.text, "details_name", palette::gray);
            name->setContentsMargins(line.depth * details_indent, 0, 0, 0);
            grid->addWidget(name, row, 0);
            grid->addWidget(details_label(line.value, "details_value"), row, 1);
            ++row;
            break;
        }
        case rules::ReportLine::Kind::details_line: {
            if (!grid) break;
            QLabel* text =
                details_label(line.text, "details_line", line.colour.empty() ? nullptr : line.colour.c_str());
            text->setContentsMargins(line.depth * details_indent, 0, 0, 0);
            grid->addWidget(text, row, 0, 1, 2);
            ++row;
            break;
        }
        default: break;
        }
    }
    if (shown < details.lines.size()) {
        QLabel* more = details_label("… and " + std::to_string(details.lines.size() - shown) +
                                         " more lines: the copied report (Ctrl+Shift+C) and the saved PDF hold them all",
                                     "details_more", palette::amber);
        add_padded(layout, more, QMargins(40, 6, 40, 4));
    }
}

void show_fold(DetailsToggle* toggle, QWidget* body, bool open) {
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setAccessibleDescription(open ? QStringLiteral("Expanded: everything the service sent, below")
                                          : QStringLiteral("Collapsed: press Enter to show everything the service sent"));
    body->setVisible(open);
}

std::unique_ptr<QWidget> details_section(const rules::ReportSection& details, QuellixApp* app) {
    auto section = make_block("details_section");
    QVBoxLayout* layout = layout_of(section.get());

    auto* toggle = new DetailsToggle;
    toggle->setObjectName(QStringLiteral("details_toggle"));
    toggle->setText(utf8(rules::details_title_text));
    toggle->setAccessibleName(QStringLiteral("Details"));
    toggle->setToolTip(QStringLiteral("Show or hide every metadata member, the Content Credentials and every signal"));
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setFocusPolicy(Qt::StrongFocus);
    toggle->setCursor(Qt::PointingHandCursor);
    QFont font = toggle->font();
    font.setPixelSize(16);
    font.setBold(true);
    toggle->setFont(font);
    toggle->setStyleSheet(QStringLiteral("QToolButton#details_toggle { border: 2px solid transparent;"
                                         " border-radius: 6px; padding: 2px 6px; }"
                                         "QToolButton#details_toggle:focus { border: 2px solid %1; }")
                              .arg(QLatin1String(palette::gray)));
    // Aligned with the other section titles, whose text starts 20 in.
    add_padded(layout, toggle, QMargins(12, 6, 20, 5), Qt::AlignLeft);

    QFrame* body = make_transparent_frame("details_body");
    layout->addWidget(body);

    const bool open = app && app->details_open;
    toggle->setChecked(open);
    // Built on first opening: an answer with hundreds of members costs nothing folded.
    auto build = [body, lines = details]() {
        if (!body->layout()) fill_details(body, lines);
    };
    if (open) build();
    show_fold(toggle, body, open);
    QPointer<QuellixApp> window(app);
    QObject::connect(toggle, &QToolButton::toggled, body, [toggle, body, build, window](bool checked) {
        if (checked) build();
        show_fold(toggle, body, checked);
        if (window) window->details_open = checked;
        if (checked && window && window->results_frame) {
            // Once laid out, bring the opened Details into view below their header.
            QPointer<QWidget> target(body);
            QTimer::singleShot(0, window->results_frame, [target, frame = window->results_frame] {
                if (target) frame->ensureWidgetVisible(target, 0, 0);
            });
        }
    });
    return section;
}

void add_separator(QVBoxLayout* into) {
    QFrame* separator = make_filled_frame("report_separator", palette::gray30, 0);
    separator->setFixedHeight(2);
    add_padded(into, separator, QMargins(20, 15, 20, 15));
}

std::unique_ptr<QWidget> error_block(const QString& message) {
    auto report = make_block("report");
    QLabel* label = make_label(utf8("❌ Error\n\n") + message, "report_error", 14, false, palette::red);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    add_padded(layout_of(report.get()), label, QMargins(20, 20, 20, 20), Qt::AlignHCenter);
    layout_of(report.get())->addStretch(1);
    return report;
}

std::unique_ptr<QWidget> full_report(const AnalysisResult& result, QuellixApp* app) {
    const std::string_view service_url = app->api.base_url();
    if (!result.error.empty()) return error_block(utf8(result.error));

    auto report = make_block("report");
    QVBoxLayout* layout = layout_of(report.get());
    layout->addWidget(verdict_section(result.deepfake_analysis, service_url).release());
    add_separator(layout);
    layout->addWidget(metadata_section(result.exif_analysis, service_url).release());
    add_separator(layout);
    layout->addWidget(risk_section(result).release());
    const rules::ReportDocument document = rules::report_document(result, service_url);
    if (!document.details.lines.empty()) {
        add_separator(layout);
        layout->addWidget(details_section(document.details, app).release());
    }
    layout->addStretch(1);
    return report;
}

// Appends a finished block below whatever results_frame holds.
void append(ScrollFrame* results_frame, std::unique_ptr<QWidget> block) {
    if (results_frame) results_frame->content_layout()->addWidget(block.release());
}

// Replaces everything results_frame holds by a finished block, read from its top.
void replace(ScrollFrame* results_frame, std::unique_ptr<QWidget> block) {
    if (!results_frame) return;
    results_frame->clear();
    append(results_frame, std::move(block));
    results_frame->verticalScrollBar()->setValue(0);
}

}  // namespace

void QuellixApp::_display_results(const AnalysisResult& result) {
    try {
        replace(results_frame, full_report(result, this));
        _remember_report(result);
        return;
    } catch (...) {
        // Whatever the answer held, the user gets a message instead of a stale or partial report.
    }
    try {
        replace(results_frame, error_block(QStringLiteral("The analysis results could not be displayed.")));
    } catch (...) {
    }
}

void QuellixApp::_display_deepfake_results(const std::optional<EndpointResult>& deepfake_result) {
    try {
        append(results_frame, verdict_section(deepfake_result, api.base_url()));
    } catch (...) {
    }
}

void QuellixApp::_display_exif_results(const std::optional<EndpointResult>& exif_result) {
    try {
        append(results_frame, metadata_section(exif_result, api.base_url()));
    } catch (...) {
    }
}

void QuellixApp::_display_risk_assessment(const AnalysisResult& result) {
    try {
        append(results_frame, risk_section(result));
    } catch (...) {
    }
}
