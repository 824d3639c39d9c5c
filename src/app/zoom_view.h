#pragma once

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QWidget>

// A picture with zoom and pan: the wheel zooms about the pointer, dragging (or the arrow
// keys) pans, 1 shows one file pixel on one screen pixel, 0 fits the picture to the widget. It is given a small
// picture to fit and, when asked for (full_resolution_wanted), the picture at the file's own
// resolution, which is drawn whenever the small one would be enlarged. Zoom and position
// are in file pixels, so they stay put when another picture of the same file is shown.
class ZoomView : public QWidget {
    Q_OBJECT
public:
    explicit ZoomView(QWidget* parent = nullptr);

    // A new picture of a `source`-sized file. Zoom and position are kept when the file's
    // size is the same as before; otherwise the view fits.
    void set_pictures(const QImage& fit, const QImage& full, QSize source);
    void set_full(const QImage& full);
    void clear();

    bool fitted() const { return fit_mode; }
    // Screen (device) pixels per file pixel.
    double zoom() const;
    double fit_zoom() const;
    // The file pixel at the middle of the widget.
    QPointF centre() const { return centre_px; }
    bool has_full() const { return !full_image.isNull(); }
    bool full_is_wanted() const;
    QSize source_size() const { return source; }

    void zoom_to(double device_pixels_per_file_pixel, QPointF about_widget_point);
    void show_one_to_one();
    void fit();
    void pan_by(QPointF widget_delta);

signals:
    // The zoom passed what the small picture holds and no full one is at hand.
    void full_resolution_wanted();
    void zoom_changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void settle();  // keeps the picture in view, and asks for the full picture when needed
    QPointF widget_to_file(QPointF widget_point) const;

    QImage fit_image;
    QImage full_image;
    QSize source;
    bool fit_mode = true;
    double zoom_device = 1.0;  // device pixels per file pixel, when not fitted
    QPointF centre_px;
    bool dragging = false;
    QPointF drag_from;
    bool asked_for_full = false;
};
