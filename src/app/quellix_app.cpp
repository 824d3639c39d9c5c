#include "app/quellix_app.h"

#include <algorithm>
#include <cmath>
#include <future>

#include <QBoxLayout>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "app/appearance.h"
#include "app/elided_label.h"
#include "app/file_dialog.h"
#include "app/evidence_views.h"
#include "app/image_loader.h"
#include "app/logo_image.h"
#include "app/scroll_frame.h"
#include "common/build_config.h"
#include "common/format.h"
#include "common/image_types.h"
#include "service/service_selection.h"

// The window is a column of three bars (header, main area, footer); the main area is two
// equal panels, the image panel on the left and the scrolling results area on the right.
// A "padding" of the layout is the outer margin around a widget: each padded widget sits in
// a layout of its own whose margins are that padding, so neighbouring paddings add up.

namespace {

const QString icon_file = QStringLiteral("icon.png");

QFont font_of(int pixel_size, bool bold = false) {
    QFont font;
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

QLabel* make_label(const QString& text, int pixel_size, bool bold, const QString& name) {
    auto* label = new QLabel;
    // The caption carries a file name, which may look like markup; it is shown as it is.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font_of(pixel_size, bold));
    label->setObjectName(name);
    label->setAccessibleName(text);
    return label;
}

QFrame* make_frame(const QString& name, QWidget* parent = nullptr) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

// Adds `widget` to `layout` with an outer padding of its own, in the returned cell.
QBoxLayout* add_padded(QBoxLayout* layout, QWidget* widget, QMargins padding,
                       Qt::Alignment alignment = {}, int stretch = 0) {
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(padding);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, alignment);
    layout->addLayout(cell, stretch);
    return cell;
}

// What the worker makes of icon.png: its decode, when Qt reads it, and the header's logo.
struct LogoWork {
    QImage decoded;
    quellix::ImageLoadResult header;
};

constexpr const char* last_image_folder_key = "window/last_image_folder";

// Kept across runs; settings that cannot be written cost only this convenience.
void remember_image_folder(const QString& folder) {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       quellix::settings_organization(), quellix::settings_application());
    settings.setValue(QLatin1String(last_image_folder_key), folder);
}

QString file_filters() {
#ifdef Q_OS_WIN
    const QString all = QStringLiteral("All Files (*.*)");
#else
    // "*.*" would hide every file without a dot outside Windows.
    const QString all = QStringLiteral("All Files (*)");
#endif
    QStringList patterns;
    for (std::string_view ext : quellix::preview_extensions)
        patterns << QStringLiteral("*.") + QString::fromLatin1(ext.data(), static_cast<qsizetype>(ext.size()));
    return QStringLiteral("Image Files (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(");;") + all;
}

// One of the main area's two panels, in `column` of its grid; returns the panel's row stack.
QVBoxLayout* add_panel(QWidget* main_area, int column, QMargins padding, const QString& name) {
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(padding);
    auto* panel = make_frame(name);
    // The two panels share the width equally whatever their contents ask for.
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cell->addWidget(panel);
    static_cast<QGridLayout*>(main_area->layout())->addLayout(cell, 0, column);

    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    return rows;
}

}  // namespace

QuellixApp::QuellixApp(QuellixAPI api_, QWidget* parent) : QMainWindow(parent), api(std::move(api_)) {
    setWindowTitle(QStringLiteral("Quellix - AI Deepfake Detection"));
    resize(1200, 800);
    setMinimumSize(1000, 700);
    setObjectName(QStringLiteral("quellix_window"));
    setStyleSheet(quellix::window_style_sheet());

    // icon.png is decoded once, for the window icon and the header's logo, and resized on a
    // worker while the widgets are built: it is image work only, which any thread may do.
    const qreal dpr = devicePixelRatioF();
    std::future<LogoWork> logo_work = std::async(std::launch::async, [dpr] {
        LogoWork work;
        work.decoded = quellix::read_logo(icon_file);
        work.header = quellix::resized_logo(work.decoded, QSize(50, 50), dpr);
        return work;
    });

    open_file_dialog = [this](QWidget* owner, const QString& title, const QString& filters) {
        return quellix::open_image_dialog(owner, title, _file_dialog_folder(), filters);
    };
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    setup_ui();
    install_desktop_integration();
    install_report_actions();
    install_history();
    // Keyboard users start on the panel's main action rather than on Help.
    select_btn->setFocus();

    // A missing or unreadable icon leaves the platform's default and no logo, silently. A
    // file Qt does not decode itself still gives both, through the image loader.
    const LogoWork logo = logo_work.get();
    const QImage icon_image = logo.decoded.isNull() ? QImageReader(icon_file).read() : logo.decoded;
    if (!icon_image.isNull()) setWindowIcon(QIcon(QPixmap::fromImage(icon_image)));
    _show_logo(logo.header.ok() ? logo.header : quellix::load_logo(logo.decoded, icon_file, QSize(50, 50), dpr));
}

void QuellixApp::_show_logo(const quellix::ImageLoadResult& logo) {
    if (logo.ok()) {
        logo_label->setPixmap(QPixmap::fromImage(logo.image));
        return;
    }
    // Without a logo the header has neither its label nor its padding.
    delete logo_label;
    logo_label = nullptr;
    if (auto* row = qobject_cast<QBoxLayout*>(logo_cell->parent())) row->removeItem(logo_cell);
    delete logo_cell;
    logo_cell = nullptr;
}

QuellixApp::~QuellixApp() = default;

void QuellixApp::setup_ui() {
    auto* central = new QWidget;
    central->setObjectName(QStringLiteral("central"));
    // One column of three rows: header, main area (all extra height), footer.
    auto* rows = new QVBoxLayout(central);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    setCentralWidget(central);

    create_header();
    create_main_content();
    create_footer();
}

void QuellixApp::create_header() {
    auto* header = make_frame(QStringLiteral("header_frame"));
    header->setFixedHeight(80);
    auto* bar = new QHBoxLayout(header);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);

    auto* left = make_frame(QStringLiteral("header_left"));
    auto* left_row = new QHBoxLayout(left);
    left_row->setContentsMargins(0, 0, 0, 0);
    left_row->setSpacing(0);

    // Its pixmap comes at the end of construction (_show_logo).
    logo_label = new QLabel;
    logo_label->setObjectName(QStringLiteral("logo_label"));
    logo_label->setAccessibleName(QStringLiteral("Quellix logo"));
    logo_label->setFixedSize(50, 50);
    logo_cell = add_padded(left_row, logo_label, QMargins(0, 0, 15, 0), Qt::AlignVCenter);

    auto* titles = make_frame(QStringLiteral("header_title_group"));
    auto* title_column = new QVBoxLayout(titles);
    title_column->setContentsMargins(0, 0, 0, 0);
    title_column->setSpacing(0);
    title_column->addWidget(make_label(QStringLiteral("Quellix"), 28, true,
                                       QStringLiteral("title_label")),
                            0, Qt::AlignLeft);
    title_column->addWidget(make_label(QStringLiteral("Advanced AI Deepfake Detection"), 12,
                                       false, QStringLiteral("subtitle_label")),
                            0, Qt::AlignLeft);
    left_row->addWidget(titles, 0, Qt::AlignVCenter);
    add_padded(bar, left, QMargins(20, 10, 20, 10), Qt::AlignLeft | Qt::AlignVCenter);

    bar->addStretch(1);

    auto* right = make_frame(QStringLiteral("header_right"));
    auto* right_row = new QHBoxLayout(right);
    right_row->setContentsMargins(0, 0, 0, 0);
    right_row->setSpacing(0);
    auto make_header_button = [&](const QString& text, const QString& name) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        button->setAccessibleName(text);
        button->setFixedSize(80, 30);
        button->setCursor(Qt::PointingHandCursor);
        add_padded(right_row, button, QMargins(5, 0, 5, 0), Qt::AlignVCenter);
        return button;
    };
    help_btn = make_header_button(QString::fromUtf8("❓ Help"), QStringLiteral("help_btn"));
    about_btn = make_header_button(QString::fromUtf8("ℹ️ About"), QStringLiteral("about_btn"));
    connect(help_btn, &QPushButton::clicked, this, &QuellixApp::show_help);
    connect(about_btn, &QPushButton::clicked, this, &QuellixApp::show_about);
    add_padded(bar, right, QMargins(20, 10, 20, 10), Qt::AlignRight | Qt::AlignVCenter);

    static_cast<QBoxLayout*>(centralWidget()->layout())->addWidget(header);
}

void QuellixApp::create_main_content() {
    auto* main = make_frame(QStringLiteral("main_frame"));
    auto* grid = new QGridLayout(main);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);
    static_cast<QBoxLayout*>(centralWidget()->layout())->addWidget(main, 1);

    create_image_panel(main);
    create_results_panel(main);
}

void QuellixApp::create_image_panel(QWidget* parent) {
    QVBoxLayout* rows = add_panel(parent, 0, QMargins(10, 10, 5, 10), QStringLiteral("image_panel"));

    add_padded(rows,
               make_label(QString::fromUtf8("📁 Upload Image"), 18, true,
                          QStringLiteral("upload_title")),
               QMargins(10, 10, 10, 5), Qt::AlignLeft);

    image_frame = make_frame(QStringLiteral("image_frame"));
    image_frame->setAccessibleName(QStringLiteral("Image preview"));
    image_frame->installEventFilter(this);
    preview_refit_timer = new QTimer(this);
    preview_refit_timer->setSingleShot(true);
    // Long enough to span the gaps between the events of one drag of the window's edge.
    preview_refit_timer->setInterval(200);
    connect(preview_refit_timer, &QTimer::timeout, this, &QuellixApp::_refit_preview);
    auto* well = new QVBoxLayout(image_frame);
    well->setContentsMargins(0, 0, 0, 0);
    image_label = make_label(
        QString::fromUtf8("🖼️\n\nNo Image Selected\n\nClick 'Select Image' to begin"), 16,
        false, QStringLiteral("image_label"));
    image_label->setAccessibleName(QStringLiteral("Preview"));
    image_label->setAlignment(Qt::AlignCenter);
    // The preview never makes the well grow; it is made to fit the well instead.
    image_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    well->addWidget(image_label);
    evidence_views = new EvidenceViews(image_frame, image_label);
    add_padded(rows, evidence_views, QMargins(10, 5, 10, 0));
    add_padded(rows, image_frame, QMargins(10, 10, 10, 10), {}, 1);
    add_padded(rows, evidence_views->explanation_line(), QMargins(10, 0, 10, 5));

    auto make_wide_button = [](const QString& text, const QString& name) {
        auto* button = new QPushButton(text);
        button->setObjectName(name);
        button->setAccessibleName(text);
        button->setFont(font_of(15, true));
        button->setFixedHeight(45);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    select_btn = make_wide_button(QString::fromUtf8("📂 Select Image"), QStringLiteral("select_btn"));
    connect(select_btn, &QPushButton::clicked, this, &QuellixApp::select_image);
    add_padded(rows, select_btn, QMargins(10, 5, 10, 10));

    analyze_btn = make_wide_button(QString::fromUtf8("🔍 Analyze Image"), QStringLiteral("analyze_btn"));
    analyze_btn->setEnabled(false);
    connect(analyze_btn, &QPushButton::clicked, this, &QuellixApp::analyze_image);
    add_padded(rows, analyze_btn, QMargins(10, 0, 10, 10));

    cancel_btn = make_wide_button(QString::fromUtf8("✖ Cancel (0 s)"), QStringLiteral("cancel_btn"));
    connect(cancel_btn, &QPushButton::clicked, this, &QuellixApp::cancel_analysis);
    cancel_btn->hide();
    // A hidden button leaves its padded cell empty, so the panel shows no gap for it.
    add_padded(rows, cancel_btn, QMargins(10, 0, 10, 10));
    run_clock_timer = new QTimer(this);
    run_clock_timer->setInterval(250);  // the shown second never lags by more than this
    connect(run_clock_timer, &QTimer::timeout, this, &QuellixApp::_update_cancel_caption);

    info_label = new ElidedLabel;
    info_label->setTextFormat(Qt::PlainText);
    info_label->setFont(font_of(11));
    info_label->setObjectName(QStringLiteral("info_label"));
    _set_caption(QStringLiteral("Supported formats: JPG, PNG, BMP, GIF, WebP"));
    info_label->setAlignment(Qt::AlignCenter);
    // A long file name is elided rather than widening the panel.
    info_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    add_padded(rows, info_label, QMargins(10, 0, 10, 10));
}

void QuellixApp::create_results_panel(QWidget* parent) {
    QVBoxLayout* rows = add_panel(parent, 1, QMargins(5, 10, 10, 10), QStringLiteral("results_panel"));
    add_padded(rows,
               make_label(QString::fromUtf8("📊 Analysis Results"), 18, true,
                          QStringLiteral("results_title")),
               QMargins(10, 10, 10, 5), Qt::AlignLeft);

    results_frame = new ScrollFrame;
    results_frame->setObjectName(QStringLiteral("results_frame"));
    results_frame->setAccessibleName(QStringLiteral("Analysis results"));
    add_padded(rows, results_frame, QMargins(10, 10, 10, 10), {}, 1);

    show_initial_message();
}

void QuellixApp::create_footer() {
    auto* footer = make_frame(QStringLiteral("footer_frame"));
    footer->setFixedHeight(80);
    auto* bar = new QVBoxLayout(footer);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);

    auto* content = make_frame(QStringLiteral("footer_content"));
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(make_label(QString::fromUtf8("Powered by Morvane AI  •  ") +
                                  QString::fromUtf8(quellix::config::maker_host),
                              10, false, QStringLiteral("footer_label")),
                   0, Qt::AlignLeft);
    add_padded(bar, content, QMargins(20, 15, 20, 15));
    bar->addStretch(1);
    footer->setToolTip(QStringLiteral("Analysis service: ") + QString::fromStdString(api.base_url()));

    static_cast<QBoxLayout*>(centralWidget()->layout())->addWidget(footer);
}

void QuellixApp::show_initial_message() {
    results_frame->clear();
    auto* message = make_label(
        QString::fromUtf8("🔍\n\nReady to Analyze\n\nUpload an image and click 'Analyze' "
                          "to detect deepfakes"),
        16, false, QStringLiteral("idle_message"));
    message->setAlignment(Qt::AlignCenter);
    message->setContentsMargins(0, 50, 0, 50);
    results_frame->content_layout()->addWidget(message, 1);
}

QString QuellixApp::_file_dialog_folder() const {
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                       quellix::settings_organization(), quellix::settings_application());
    const QString last = settings.value(QLatin1String(last_image_folder_key)).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    return QDir::homePath();
}

void QuellixApp::_set_caption(const QString& caption) {
    info_label->setText(caption);
    // The whole caption, for the pointer and for screen readers, when the label elides it.
    info_label->setToolTip(caption);
    info_label->setAccessibleName(caption);
}

void QuellixApp::open_on_start(const QString& file_path) {
    QTimer::singleShot(0, this, [this, file_path] { load_image(file_path); });
}

void QuellixApp::select_image() {
    const QString path = open_file_dialog(this, QStringLiteral("Select Image"), file_filters());
    if (!path.isEmpty()) load_image(path);
}

namespace {

// The box a preview must fit: the well less 20, or 480 x 380 before the well is laid out.
QSize preview_box(const QFrame* well_frame) {
    QSize well = well_frame->size();
    if (!well_frame->isVisible() || well.width() <= 1 || well.height() <= 1) well = QSize(500, 400);
    return well - QSize(20, 20);
}

}  // namespace

void QuellixApp::load_image(const QString& file_path) {
    const QSize box = preview_box(image_frame);
    ++preview_decodes;
    const quellix::ImageLoadResult preview =
        quellix::load_preview(file_path, box, image_frame->devicePixelRatioF());
    if (!preview.ok()) {
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("Failed to load image:\n") + preview.error);
        return;
    }

    // The path changes only with the preview, so Analyze always sends the image on screen.
    current_image_path = file_path;
    ++image_load_count;
    preview_refit_timer->stop();
    preview_decoded = preview.image;
    preview_file_size = preview.source_size;
    current_image = QPixmap::fromImage(preview.image);
    image_label->setText(QString());
    image_label->setPixmap(current_image);
    evidence_views->set_image(file_path, quellix::is_jpeg_file(file_path), preview_decoded, preview_file_size);
    analyze_btn->setEnabled(true);

    const QFileInfo info(file_path);
    const std::string kilobytes = quellix::fixed_decimals(double(info.size()) / 1024.0, 1);
    _set_caption(QString::fromUtf8("📁 ") + info.fileName() + QStringLiteral(" (") +
                 QString::fromStdString(kilobytes) + QStringLiteral(" KB)"));
    remember_image_folder(info.absolutePath());
    show_initial_message();
    _look_up_history(file_path);
}

bool QuellixApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == image_frame && event->type() == QEvent::Resize) _fit_preview_to_well();
    return QMainWindow::eventFilter(watched, event);
}

namespace {

// The device pixels a preview of `logical` size takes: the screen's, never more than the
// file has.
QSize preview_pixels(QSize file, QSize logical, qreal dpr) {
    const QSize device_box(std::max(1, int(std::floor(logical.width() * dpr))),
                           std::max(1, int(std::floor(logical.height() * dpr))));
    return quellix::preview_size(file, device_box);
}

}  // namespace

void QuellixApp::_fit_preview_to_well() {
    if (preview_decoded.isNull() || !image_frame->isVisible()) return;
    const QSize logical = quellix::preview_size(preview_file_size, preview_box(image_frame));
    if (logical.isEmpty() || logical == current_image.deviceIndependentSize().toSize()) return;
    // The kept decode, resampled: quick enough for every step of a drag. Where it has
    // pixels enough (the well got smaller, or came back) that is the preview; where it has
    // too few, a sharp decode follows once the size has settled.
    const QSize pixels = preview_pixels(preview_file_size, logical, image_frame->devicePixelRatioF());
    QImage resampled = pixels == preview_decoded.size()
                           ? preview_decoded
                           : preview_decoded.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const double ratio = double(pixels.width()) / logical.width();
    resampled.setDevicePixelRatio(ratio < 1.01 ? 1.0 : ratio);
    current_image = QPixmap::fromImage(resampled);
    image_label->setPixmap(current_image);
    const bool enough = pixels.width() <= preview_decoded.width() && pixels.height() <= preview_decoded.height();
    if (enough)
        preview_refit_timer->stop();
    else
        preview_refit_timer->start();
}

void QuellixApp::_refit_preview() {
    if (preview_decoded.isNull() || current_image_path.isEmpty()) return;
    const QSize box = preview_box(image_frame);
    const QSize logical = quellix::preview_size(preview_file_size, box);
    const QSize pixels = preview_pixels(preview_file_size, logical, image_frame->devicePixelRatioF());
    if (pixels.width() <= preview_decoded.width() && pixels.height() <= preview_decoded.height()) return;
    ++preview_decodes;
    const quellix::ImageLoadResult again =
        quellix::load_preview(current_image_path, box, image_frame->devicePixelRatioF());
    // A file changed or gone since it was loaded keeps the resampled preview.
    if (!again.ok() || again.source_size != preview_file_size) return;
    preview_decoded = again.image;
    current_image = QPixmap::fromImage(preview_decoded);
    image_label->setPixmap(current_image);
}
