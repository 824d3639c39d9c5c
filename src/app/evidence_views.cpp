/*
 * Shows one image in the well as itself or as one of three forensic renderings, with a row of
 * buttons, an explanation and a zoom view. set_image() resets everything, choose() picks a view,
 * start_job() computes it on a detached thread, and job_done() stores the result in made back on
 * the interface thread, where show_current() hands it to the zoom view. Only the job numbered
 * running_job may deliver; cancel_flag merely lets an outdated one stop early. Widgets and members
 * are used on the interface thread alone.
 */
#include "app/evidence_views.h"

#include <cmath>
#include <thread>
#include <utility>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>
#include <nlohmann/json.hpp>

#include "app/interface_thread.h"
#include "app/zoom_view.h"

using quellix::ForensicImage;
using quellix::ForensicView;

namespace quellix {

QString view_caption(ForensicView view) {
    switch (view) {
    case ForensicView::image: return QStringLiteral("Image");
    case ForensicView::error_level: return QStringLiteral("Error level");
    case ForensicView::noise: return QStringLiteral("Noise");
    case ForensicView::jpeg_ghost: return QStringLiteral("JPEG ghost");
    }
    return {};
}

// The quality matters to the ghost view only. With 70 and true the text begins "JPEG ghost at
// quality 70 (the earlier quality reported)"; with false it says that none was reported.
QString view_explanation(ForensicView view, int ghost_quality, bool quality_reported) {
    switch (view) {
    case ForensicView::image:
        return QStringLiteral("The picture as the file holds it. Wheel to zoom, drag to pan, "
                              "1 for 1:1, 0 to fit.");
    case ForensicView::error_level: return QStringLiteral("Error level: ") + error_level_caveat();
    case ForensicView::noise:
        return QStringLiteral("Noise: dark blue is smooth, yellow grainy. Smooth areas are dark "
                              "in any image; look for a region whose noise differs from similar "
                              "surroundings.");
    case ForensicView::jpeg_ghost:
        return QStringLiteral("JPEG ghost at quality %1 (%2): dark areas were last saved near it. "
                              "Flat areas are dark at any quality; look for a region unlike its "
                              "surroundings.")
            .arg(ghost_quality)
            .arg(quality_reported ? QStringLiteral("the earlier quality reported")
                                  : QStringLiteral("none was reported"));
    }
    return {};
}

// Starts in lower case because view_explanation() puts "Error level: " in front of it.
QString error_level_caveat() {
    return QStringLiteral("bright areas were compressed differently. Edges and fine texture are "
                          "bright in any image; look for a region that differs from similar "
                          "surroundings.");
}

// The buttons receive this text once, at construction, so the ghost's wording names no number that
// could change later.
QString view_description(ForensicView view) {
    switch (view) {
    case ForensicView::image: return QStringLiteral("The chosen image");
    case ForensicView::error_level:
        return QStringLiteral("Error-level view: brightness shows how much each area changes "
                              "when the image is saved again as JPEG at quality %1")
            .arg(quellix::error_level_quality);
    case ForensicView::noise:
        return QStringLiteral("Noise view: colour shows the local noise level, dark blue for "
                              "smooth, yellow for grainy");
    case ForensicView::jpeg_ghost:
        return QStringLiteral("JPEG ghost view: dark areas match a re-save at the chosen quality");
    }
    return {};
}

bool is_jpeg_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // Judged by content, not by the file's extension. A file shorter than three bytes gives a
    // shorter array and compares unequal, so it counts as no JPEG, as does one that cannot be
    // opened.
    const QByteArray start = file.read(3);
    return start == QByteArray("\xFF\xD8\xFF", 3);
}

// The payload may have any shape, so each level is looked up and its type checked before use; a
// missing or mistyped field gives no value instead of an exception. An earlier_quality of 75
// counts only when detected is true, and 75.0 is refused because it is not an integer.
std::optional<int> reported_earlier_quality(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto compression = payload.find("compression");
    if (compression == payload.end() || !compression->is_object()) return std::nullopt;
    const auto twice = compression->find("double_compressed");
    if (twice == compression->end() || !twice->is_object()) return std::nullopt;
    const auto detected = twice->find("detected");
    if (detected == twice->end() || !detected->is_boolean() || !detected->get<bool>()) return std::nullopt;
    const auto quality = twice->find("earlier_quality");
    if (quality == twice->end() || !quality->is_number_integer()) return std::nullopt;
    // Read as 64 bits so that the range check sees the real number. Narrowed to int first,
    // 4294967371 would typically wrap to 75 and pass.
    const auto q = quality->get<std::int64_t>();
    if (q < 1 || q > 100) return std::nullopt;
    return int(q);
}

}  // namespace quellix

namespace {

std::atomic<int> g_jobs{0};

constexpr std::array<ForensicView, 4> all_views{ForensicView::image, ForensicView::error_level,
                                                ForensicView::noise, ForensicView::jpeg_ghost};

// The noise view's ramp, with its two ends named.
class NoiseLegend : public QWidget {
public:
    NoiseLegend() {
        setFixedSize(150, 30);
        setAccessibleName(QStringLiteral("Noise legend"));
        setAccessibleDescription(QStringLiteral("From dark blue, smooth, to yellow, grainy"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QLinearGradient ramp(0, 0, width(), 0);
        // 255 is 15 times 17, so the loop sets 16 stops and reaches both ends, 0.0 and 1.0,
        // exactly.
        for (int level = 0; level <= 255; level += 17)
            ramp.setColorAt(level / 255.0, QColor::fromRgb(QRgb(quellix::noise_colour(level))));
        painter.fillRect(QRect(0, 0, width(), 10), ramp);
        QFont small = font();
        small.setPixelSize(10);
        painter.setFont(small);
        painter.setPen(QColor(QStringLiteral("#bebebe")));
        painter.drawText(QRect(0, 12, width(), 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("smooth"));
        painter.drawText(QRect(0, 12, width(), 16), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("grainy"));
    }
};

}  // namespace

// Counts the jobs of all instances. A job is taken off after its result has been posted, so zero
// means that no worker is computing, not that job_done() has already run.
int EvidenceViews::jobs_in_flight() { return g_jobs.load(); }

// The well and the label belong to the caller. The zoom view is put into the same well, and
// use_zoom_view() shows one of the two at a time.
EvidenceViews::EvidenceViews(QFrame* well_frame, QLabel* label, QWidget* parent)
    : QWidget(parent), well(well_frame), preview_label(label) {
    setObjectName(QStringLiteral("view_row"));
    setAccessibleName(QStringLiteral("Views of the image"));
    setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #333333; color: #dce4ee; border: 2px solid #333333;"
        " border-radius: 6px; padding: 3px 10px; }"
        "QPushButton:hover { background-color: #444444; border-color: #444444; }"
        "QPushButton:checked { background-color: #1f6aa5; border-color: #1f6aa5; }"
        "QPushButton:focus { border: 2px solid #dce4ee; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    group = new QButtonGroup(this);
    group->setExclusive(true);
    for (ForensicView view : all_views) {
        auto* b = new QPushButton(quellix::view_caption(view));
        b->setCheckable(true);
        b->setObjectName(QStringLiteral("view_btn_%1").arg(int(view)));
        b->setAccessibleName(quellix::view_caption(view) + QStringLiteral(" view"));
        b->setAccessibleDescription(quellix::view_description(view));
        b->setCursor(Qt::PointingHandCursor);
        // Lets eventFilter() see the zoom keys while a button has the focus.
        b->installEventFilter(this);
        // The enum value serves as button id and as index into buttons, and buttons[0] is used as
        // the Image button. Renumbering ForensicView would break both.
        group->addButton(b, int(view));
        row->addWidget(b);
        buttons[std::size_t(view)] = b;
    }
    row->addStretch(1);
    buttons[0]->setChecked(true);
    // idClicked comes from clicks and not from setChecked(), so choose() can check a button
    // without calling itself again.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { choose(ForensicView(id)); });

    zoom = new ZoomView(well);
    zoom->setObjectName(QStringLiteral("zoom_view"));
    zoom->setAccessibleName(QStringLiteral("Image view"));
    zoom->hide();
    if (auto* layout = well->layout()) layout->addWidget(zoom);
    // This is where the Image view gets its first job: choose() shows the preview for it and
    // starts none.
    connect(zoom, &ZoomView::full_resolution_wanted, this, [this] { start_job(shown, true); });
    connect(zoom, &ZoomView::zoom_changed, this, &EvidenceViews::zoom_changed);
    preview_label->installEventFilter(this);

    line = new QWidget;
    auto* under = new QHBoxLayout(line);
    under->setContentsMargins(0, 0, 0, 0);
    under->setSpacing(10);
    explanation = new QLabel;
    explanation->setObjectName(QStringLiteral("view_explanation"));
    explanation->setWordWrap(true);
    explanation->setTextFormat(Qt::PlainText);
    QFont small = explanation->font();
    small.setPixelSize(11);
    explanation->setFont(small);
    explanation->setStyleSheet(QStringLiteral("color: #bebebe;"));
    under->addWidget(explanation, 1);
    legend = new NoiseLegend;
    legend->hide();
    under->addWidget(legend, 0, Qt::AlignTop);

    // Always laid out, so the well keeps its size when an image loads or a view changes:
    // the buttons wait for an image, and the line holds two lines of text.
    for (QPushButton* b : buttons) b->setEnabled(false);
    buttons[std::size_t(ForensicView::jpeg_ghost)]->hide();
    const QFontMetrics metrics(small);
    explanation->setFixedHeight(2 * metrics.lineSpacing() + 2);
    explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// Does not wait for the worker. The thread holds its own share of the flag, and its QPointer turns
// null, so a late result is dropped.
EvidenceViews::~EvidenceViews() {
    if (cancel_flag) cancel_flag->store(true);
}

QPushButton* EvidenceViews::button(ForensicView view) const { return buttons[std::size_t(view)]; }

// The one place for the fallback, so the job, the check of a stored ghost and the explanation
// agree on the number.
int EvidenceViews::ghost_quality() const { return reported_quality.value_or(quellix::default_ghost_quality); }

// Reuses the error-level picture when it was already made for this very path. Otherwise it
// computes one on the calling thread and returns only when that is done.
QImage EvidenceViews::picture_for_report(const QString& image_path) const {
    if (image_path == path) {
        const auto found = made.find(ForensicView::error_level);
        if (found != made.end()) return found->second.fit;
    }
    return quellix::compute_forensic_view(image_path, ForensicView::error_level, 0, QSize(560, 560)).fit;
}

void EvidenceViews::set_image(const QString& image_path, bool is_jpeg, const QImage& shown_preview,
                              QSize source) {
    if (cancel_flag) cancel_flag->store(true);
    cancel_flag.reset();
    // Zero means no job. A worker that finishes despite its flag then fails the number check in
    // job_done(), so a picture of the previous image cannot turn up under the new one.
    running_job = 0;
    path = image_path;
    jpeg = is_jpeg;
    preview = shown_preview;
    preview_source = source;
    // The quality was reported for the previous image. set_ghost_quality() therefore has to follow
    // set_image(), or its value is lost here.
    reported_quality.reset();
    made.clear();
    failure.clear();
    // Set before the zoom view is hidden below, because use_zoom_view() gives the focus to the
    // button of the view named by shown.
    shown = ForensicView::image;
    buttons[0]->setChecked(true);
    buttons[std::size_t(ForensicView::jpeg_ghost)]->setVisible(jpeg);
    zoom->clear();
    use_zoom_view(false);
    for (QPushButton* b : buttons) b->setEnabled(true);
    update_texts();
}

void EvidenceViews::set_ghost_quality(std::optional<int> quality) {
    if (quality == reported_quality) return;
    reported_quality = quality;
    // A ghost picture is good for one quality only. With the entry gone, choose() below finds
    // nothing stored and asks for a job; when another view is on screen, that waits until the
    // ghost is next chosen.
    made.erase(ForensicView::jpeg_ghost);
    if (shown == ForensicView::jpeg_ghost) choose(ForensicView::jpeg_ghost);
}

void EvidenceViews::choose(ForensicView view) {
    if (path.isEmpty()) return;
    if (view == ForensicView::jpeg_ghost && !jpeg) view = ForensicView::image;
    // Needed although a click has already checked a button: choose() is also called from code, and
    // the line above may have turned a ghost request into Image.
    buttons[std::size_t(view)]->setChecked(true);
    // Only the view on screen keeps its full-resolution picture.
    for (auto& [kind, m] : made)
        if (kind != view) m.full = QImage();
    shown = view;
    failure.clear();
    const auto found = made.find(view);
    if (found == made.end() || (view == ForensicView::jpeg_ghost && found->second.quality != ghost_quality())) {
        if (view == ForensicView::image) {
            // The preview serves until a zoom asks for more.
            if (cancel_flag) cancel_flag->store(true);
            // Going back to Image abandons whatever is being made, so a late result is ignored.
            running_job = 0;
            show_current();
        } else {
            start_job(view, false);
        }
    } else {
        show_current();
        // The zoom may still be deep from the previous view while this one's full picture was
        // dropped when it left the screen. The stored fitted picture shows until the new one
        // arrives.
        if (zoom->full_is_wanted() && found->second.full.isNull()) start_job(view, true);
    }
    update_texts();
}

void EvidenceViews::start_job(ForensicView view, bool for_zoom) {
    if (path.isEmpty()) return;
    // Repeated requests, such as further zoom steps, let the running job finish instead of
    // restarting it. A job for a different view is cancelled and replaced below.
    if (running_job != 0 && running_view == view) return;  // already being made
    if (cancel_flag) cancel_flag->store(true);
    // A new flag for each job: clearing the old one would also revive the worker that was just
    // told to stop.
    cancel_flag = std::make_shared<std::atomic<bool>>(false);
    const quint64 job = ++job_count;
    running_job = job;
    running_view = view;
    // Quality and size are read here and copied into the thread, because the worker must not touch
    // widgets.
    const int quality = ghost_quality();
    const qreal dpr = well->devicePixelRatioF();
    // The box is in device pixels, less a 10 pixel margin on each side: a 580 by 420 well at ratio
    // 2 gives 1120 by 800. A well smaller than its margins still gives at least 1 by 1.
    const QSize box = ((well->size() - QSize(20, 20)) * dpr).expandedTo(QSize(1, 1));
    quellix::prepare_interface_posts();
    // Counted before the thread starts, so the worker's decrement cannot come first; the catch
    // takes it back when no thread could be started.
    g_jobs.fetch_add(1);
    QPointer<EvidenceViews> self(this);
    try {
        std::thread([self, job, view, quality, box, file = path, cancel = cancel_flag] {
            ForensicImage result = quellix::compute_forensic_view(file, view, quality, box, cancel.get());
            quellix::post_to_interface_thread([self, job, view, quality, result = std::move(result)] {
                // Checked on the interface thread, where the widget is also destroyed, so it
                // cannot vanish between the test and the call.
                if (self) self->job_done(job, view, quality, result);
            });
            g_jobs.fetch_sub(1);
        }).detach();
    } catch (const std::exception& e) {
        g_jobs.fetch_sub(1);
        // Without this the next request for the same view would be refused as already being made.
        running_job = 0;
        failure = QStringLiteral("The view could not be started: %1").arg(QString::fromLocal8Bit(e.what()));
    }
    (void)for_zoom;
    update_texts();
}

void EvidenceViews::job_done(quint64 job, ForensicView view, int quality, ForensicImage result) {
    if (job != running_job) return;  // cancelled, or for another image
    // Cleared before the texts are updated and before any return below, so that the view can be
    // requested again after a failure.
    running_job = 0;
    if (result.cancelled) return;
    if (!result.ok()) {
        failure = result.error;
        update_texts();
        return;
    }
    // The view may have changed meanwhile: a noise job keeps running when the user switches to a
    // stored error-level picture. Its fitted picture is then kept for later and its full one
    // dropped, as choose() does for views off screen.
    Made m{result.fit, view == shown ? result.full : QImage(), result.source_size, quality};
    made[view] = std::move(m);
    if (view == shown) show_current();
    update_texts();
}

// For Image, a picture made by a job is preferred to the preview. While the zoom is fitted, the
// plain label shows the image; the other views exist only in the zoom view.
void EvidenceViews::show_current() {
    const auto found = made.find(shown);
    if (shown == ForensicView::image) {
        if (found != made.end()) {
            zoom->set_pictures(found->second.fit, found->second.full, found->second.source);
        } else if (!preview.isNull()) {
            zoom->set_pictures(preview, QImage(), preview_source);
        }
        use_zoom_view(!zoom->fitted());
        return;
    }
    if (found == made.end()) return;  // still being made: the well keeps what it shows
    zoom->set_pictures(found->second.fit, found->second.full, found->second.source);
    use_zoom_view(true);
}

void EvidenceViews::use_zoom_view(bool on) {
    // Asked first, since hiding a widget takes its focus away. The focus then goes to the view's
    // button, where the zoom keys still work through eventFilter().
    const bool had_focus = zoom->hasFocus();
    zoom->setVisible(on);
    preview_label->setVisible(!on);
    if (on) zoom->setAccessibleDescription(quellix::view_description(shown));
    if (had_focus && !on) buttons[std::size_t(shown)]->setFocus();
}

void EvidenceViews::zoom_changed() {
    // The other views stay in the zoom view at any scale, because the label holds nothing but the
    // image.
    if (shown == ForensicView::image) use_zoom_view(!zoom->fitted());
}

void EvidenceViews::update_texts() {
    // A failure outranks the progress text, and that outranks the explanation. Progress shows only
    // while nothing is stored for the view, so a job that just adds full resolution to a stored
    // picture leaves the explanation in place.
    QString text = quellix::view_explanation(shown, ghost_quality(), reported_quality.has_value());
    if (!failure.isEmpty())
        text = QStringLiteral("The %1 view could not be made: %2").arg(quellix::view_caption(shown).toLower(), failure);
    else if (running_job != 0 && running_view == shown && made.find(shown) == made.end())
        text = QStringLiteral("Making the %1 view…").arg(quellix::view_caption(shown).toLower());
    explanation->setText(text);
    explanation->setAccessibleName(text);
    legend->setVisible(shown == ForensicView::noise && failure.isEmpty());
}

bool EvidenceViews::eventFilter(QObject* watched, QEvent* event) {
    // A wheel over the fitted preview, or 1, + or - on a view's button, starts zooming.
    if (watched == preview_label && event->type() == QEvent::Wheel && !path.isEmpty()) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Gives the zoom view its picture before its scale is read and changed.
        if (made.find(shown) == made.end() && shown == ForensicView::image) show_current();
        // A hidden widget is not kept in place by its layout. With the label's geometry, the
        // pointer position taken from the label is also right for the zoom view.
        zoom->setGeometry(preview_label->geometry());
        const QPointF at = wheel->position();
        // One ordinary wheel notch is 120 units and zooms by 1.25, so 240 units give 1.25 squared,
        // about 1.56. Wheeling down does nothing here, as the picture is already fitted, but the
        // event is still consumed.
        const double notches = wheel->angleDelta().y() / 120.0;
        if (notches > 0) {
            zoom->zoom_to(zoom->zoom() * std::pow(1.25, notches), at);
            zoom->setFocus(Qt::MouseFocusReason);
        }
        return true;
    }
    if (event->type() == QEvent::KeyPress && !path.isEmpty()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // On many keyboards plus is the shifted equals key, so the unshifted key works too.
        if (key == Qt::Key_1 || key == Qt::Key_Plus || key == Qt::Key_Equal) {
            if (shown == ForensicView::image && made.find(shown) == made.end()) show_current();
            zoom->setGeometry(preview_label->geometry());
            if (key == Qt::Key_1)
                zoom->show_one_to_one();
            else
                zoom->zoom_to(zoom->zoom() * 1.25, QPointF(zoom->width() / 2.0, zoom->height() / 2.0));
            zoom->setFocus(Qt::OtherFocusReason);
            return true;
        }
        if (key == Qt::Key_0) {
            zoom->fit();
            return true;
        }
    }
    // Keys not handled above, such as Space and the arrows, go on to the buttons.
    return QWidget::eventFilter(watched, event);
}
