/*
 * Shows a picture fitted, zoomed or panned, drawing from a small image or from the full one.
 * Wheel, mouse and keys end in zoom_to, show_one_to_one, fit or pan_by, which change the mode,
 * zoom and centre, then call settle and repaint. Positions are kept in file pixels, and the device
 * pixel ratio converts them from widget coordinates. When the small image is too coarse, settle
 * emits full_resolution_wanted once; the owner answers through set_full, and set_pictures or clear
 * allows a new request.
 */
#include "app/zoom_view.h"

#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include "common/palette.h"

namespace {

constexpr double max_zoom = 32.0;   // screen pixels per file pixel
constexpr double wheel_step = 1.25;  // per notch

}  // namespace

ZoomView::ZoomView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setCursor(Qt::OpenHandCursor);
}

void ZoomView::set_pictures(const QImage& fit, const QImage& full, QSize source_px) {
    // The size stands for the file's identity, so another file of the same size also keeps the
    // zoom and position.
    const bool same_file = source_px == source;
    fit_image = fit;
    full_image = full;
    source = source_px;
    asked_for_full = false;
    if (!same_file) {
        fit_mode = true;
        centre_px = QPointF(source.width() / 2.0, source.height() / 2.0);
    }
    settle();
    update();
}

void ZoomView::set_full(const QImage& full) {
    if (full.size() != source) return;  // of another file
    full_image = full;
    update();
}

void ZoomView::clear() {
    fit_image = QImage();
    full_image = QImage();
    source = QSize();
    fit_mode = true;
    asked_for_full = false;
    update();
}

// A 4000 x 3000 file in an 820 x 620 well has 800 x 600 to fill, giving 0.2; at a pixel ratio of 2
// it is 0.4. The floor of 1.0 keeps the zoom positive in a well smaller than the margin.
double ZoomView::fit_zoom() const {
    if (source.isEmpty()) return 1.0;
    const double dpr = devicePixelRatioF();
    // The preview's box: the well less 20, never enlarged.
    const QSize well = parentWidget() != nullptr ? parentWidget()->size() : size();
    const double w = std::max(1.0, (well.width() - 20) * dpr);
    const double h = std::max(1.0, (well.height() - 20) * dpr);
    return std::min({1.0, w / source.width(), h / source.height()});
}

double ZoomView::zoom() const { return fit_mode ? fit_zoom() : zoom_device; }

bool ZoomView::full_is_wanted() const {
    // The 1% slack absorbs rounding in the small picture's width. With 800 pixels for a 4000-wide
    // file the limit is 0.202: fitted at 0.2 is fine, one notch up at 0.25 wants the full picture.
    if (source.isEmpty() || fit_image.isNull()) return false;
    // The small picture holds fit_image.width() pixels across the file's width.
    return zoom() > double(fit_image.width()) / source.width() * 1.01;
}

QPointF ZoomView::widget_to_file(QPointF p) const {
    const double dpr = devicePixelRatioF();
    const double z = zoom();
    const QPointF middle(width() / 2.0, height() / 2.0);
    const QPointF centre = fit_mode ? QPointF(source.width() / 2.0, source.height() / 2.0) : centre_px;
    return centre + (p - middle) * dpr / z;
}

void ZoomView::zoom_to(double z, QPointF about) {
    if (source.isEmpty()) return;
    // Must be taken before the mode, zoom or centre changes, since widget_to_file reads all three.
    const QPointF before = widget_to_file(about);
    if (fit_mode) centre_px = QPointF(source.width() / 2.0, source.height() / 2.0);
    const double lowest = std::min(fit_zoom(), 1.0);
    zoom_device = std::clamp(z, lowest, max_zoom);
    fit_mode = false;
    // The file pixel under the pointer stays under it.
    const double dpr = devicePixelRatioF();
    const QPointF middle(width() / 2.0, height() / 2.0);
    // widget_to_file solved for the centre. Going from 0.5 to 1.0 about a point 100 right of the
    // middle at ratio 1, that point is 200 file pixels from the old centre and must be 100 from
    // the new one, so the centre moves 100 right.
    centre_px = before - (about - middle) * dpr / zoom_device;
    // Zooming out as far as the fit returns to fit mode, so the picture follows later resizes
    // again.
    if (zoom_device <= fit_zoom() * 1.0001) fit_mode = true;
    settle();
    update();
    emit zoom_changed();
}

void ZoomView::show_one_to_one() {
    if (source.isEmpty()) return;
    const QPointF centre = fit_mode ? QPointF(source.width() / 2.0, source.height() / 2.0) : centre_px;
    fit_mode = false;
    // One device pixel per file pixel, so on a screen with ratio 2 the picture takes half its size
    // in widget units.
    zoom_device = 1.0;
    centre_px = centre;
    settle();
    update();
    emit zoom_changed();
}

void ZoomView::fit() {
    fit_mode = true;
    centre_px = QPointF(source.width() / 2.0, source.height() / 2.0);
    settle();
    update();
    emit zoom_changed();
}

void ZoomView::pan_by(QPointF delta) {
    if (fit_mode || source.isEmpty()) return;
    // Subtracted because dragging right shows what lies to the left: 50 widget pixels at zoom 2
    // and ratio 1 move the centre 25 file pixels left.
    centre_px -= delta * devicePixelRatioF() / zoom_device;
    settle();
    update();
    emit zoom_changed();
}

void ZoomView::settle() {
    if (source.isEmpty()) return;
    if (!fit_mode) {
        // The centre stays within the picture, so some of it is always in view.
        centre_px.setX(std::clamp(centre_px.x(), 0.0, double(source.width())));
        centre_px.setY(std::clamp(centre_px.y(), 0.0, double(source.height())));
    }
    // Asked once, however many zoom steps follow before the picture arrives.
    if (full_image.isNull() && !asked_for_full && full_is_wanted()) {
        asked_for_full = true;
        emit full_resolution_wanted();
    }
}

void ZoomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(QString::fromLatin1(quellix::palette::well)));
    if (source.isEmpty() || fit_image.isNull()) return;
    const double dpr = devicePixelRatioF();
    const double z = zoom();
    const QPointF middle(width() / 2.0, height() / 2.0);
    const QPointF centre = fit_mode ? QPointF(source.width() / 2.0, source.height() / 2.0) : centre_px;
    // The whole file's rectangle in widget coordinates.
    const QRectF target(middle - centre * z / dpr, QSizeF(source) * z / dpr);
    // The same limit as full_is_wanted. Until the full picture arrives, the small one is drawn
    // enlarged.
    const bool enlarging_small = z > double(fit_image.width()) / source.width() * 1.01;
    const QImage& picture = (enlarging_small && !full_image.isNull()) ? full_image : fit_image;
    const double sx = double(picture.width()) / source.width();
    const double sy = double(picture.height()) / source.height();
    // Only the part in view is drawn, so a 24 MP picture costs what the widget shows.
    const QRectF visible = target.intersected(QRectF(rect()));
    if (visible.isEmpty()) return;
    // The visible part mapped back into the chosen picture: dpr / z turns widget units into file
    // pixels, and sx and sy turn those into the picture's own, 0.2 for 800 pixels of 4000.
    const QRectF from((visible.left() - target.left()) * dpr / z * sx,
                      (visible.top() - target.top()) * dpr / z * sy,
                      visible.width() * dpr / z * sx, visible.height() * dpr / z * sy);
    // Enlarged pixels stay sharp squares; reduced ones are filtered.
    const bool pixel_view = &picture == &full_image && z >= 1.0;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, !pixel_view);
    painter.drawImage(visible, picture, from);
    if (hasFocus()) {
        painter.setPen(QPen(QColor(QStringLiteral("#3b8ed0")), 2));
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

void ZoomView::wheelEvent(QWheelEvent* event) {
    // A wheel notch is 120 units; finer devices send less, so 60 is half a notch and zooms by
    // about 1.12.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0.0 || source.isEmpty()) {
        event->ignore();
        return;
    }
    zoom_to(zoom() * std::pow(wheel_step, notches), event->position());
    event->accept();
}

void ZoomView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging = true;
    drag_from = event->position();
    setCursor(Qt::ClosedHandCursor);
    setFocus(Qt::MouseFocusReason);
}

void ZoomView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging) return QWidget::mouseMoveEvent(event);
    pan_by(event->position() - drag_from);
    // Moved along with the pointer, so each event pans by the distance since the last one.
    drag_from = event->position();
}

void ZoomView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    dragging = false;
    setCursor(Qt::OpenHandCursor);
}

void ZoomView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_1: show_one_to_one(); return;
    case Qt::Key_0: fit(); return;
    case Qt::Key_Plus:
    // Equal shares a key with plus on many keyboards, so it zooms in without Shift.
    case Qt::Key_Equal: zoom_to(zoom() * wheel_step, QPointF(width() / 2.0, height() / 2.0)); return;
    case Qt::Key_Minus: zoom_to(zoom() / wheel_step, QPointF(width() / 2.0, height() / 2.0)); return;
    // The arrows pan by an eighth of the view, for those without a mouse.
    case Qt::Key_Left: pan_by(QPointF(width() / 8.0, 0)); return;
    // Negative because pan_by subtracts: the centre moves right, as the key says.
    case Qt::Key_Right: pan_by(QPointF(-width() / 8.0, 0)); return;
    case Qt::Key_Up: pan_by(QPointF(0, height() / 8.0)); return;
    case Qt::Key_Down: pan_by(QPointF(0, -height() / 8.0)); return;
    default: QWidget::keyPressEvent(event);
    }
}

void ZoomView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new size changes the fitted zoom, which may now need the full picture.
    settle();
}
