#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <nlohmann/json_fwd.hpp>

#include "app/forensic_views.h"

class QButtonGroup;
class QFrame;
class QLabel;
class QPushButton;
class ZoomView;

namespace quellix {

// The views' own words: the button, the line under the well (what to look for and its
// caveat) and what a screen reader hears.
QString view_caption(ForensicView view);
QString view_explanation(ForensicView view, int ghost_quality, bool quality_reported);
QString view_description(ForensicView view);
// What the error-level view shows and what misleads, for the saved report too.
QString error_level_caveat();

// Whether the file starts as a JPEG does (its first bytes, not its name).
bool is_jpeg_file(const QString& path);

// The earlier JPEG quality a deepfake answer reports (compression.double_compressed), if
// it reports one from 1 to 100.
std::optional<int> reported_earlier_quality(const nlohmann::json& deepfake_payload);

}  // namespace quellix

// The row of views above the preview (Image, Error level, Noise, JPEG ghost) and what they
// put in the well: the preview label while the image is shown fitted, else a ZoomView
// that keeps its zoom and position across views. Each view is made on a worker thread
// when it is first chosen; choosing another view or image cancels the one being made.
// Only the view on screen keeps its full-resolution picture.
class EvidenceViews : public QWidget {
    Q_OBJECT
public:
    // `well` holds `preview_label`; the zoom view is added beside it.
    EvidenceViews(QFrame* well, QLabel* preview_label, QWidget* parent = nullptr);
    ~EvidenceViews() override;

    // The line under the well, with the noise view's legend.
    QWidget* explanation_line() const { return line; }

    // A newly loaded image: the Image view, fitted; what was made for the last one goes.
    // `source` is the file's size as shown, which `preview` stands for.
    void set_image(const QString& path, bool is_jpeg, const QImage& preview, QSize source);
    // The analysis' earlier JPEG quality, for the ghost view (none: the default).
    void set_ghost_quality(std::optional<int> quality);
    void choose(quellix::ForensicView view);

    quellix::ForensicView current() const { return shown; }
    QPushButton* button(quellix::ForensicView view) const;
    ZoomView* zoom_view() const { return zoom; }
    QLabel* explanation_label() const { return explanation; }
    int ghost_quality() const;
    // The error-level view of `image_path` for a saved report: the one made for the well
    // when it is of that file, else made now; null when it cannot be made.
    QImage picture_for_report(const QString& image_path) const;
    // Views being made; lets tests wait for them.
    static int jobs_in_flight();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Made {
        QImage fit;
        QImage full;
        QSize source;
        int quality = 0;
    };
    void start_job(quellix::ForensicView view, bool for_zoom);
    void job_done(quint64 job, quellix::ForensicView view, int quality, quellix::ForensicImage made);
    void show_current();
    void update_texts();
    void use_zoom_view(bool on);
    void zoom_changed();

    QFrame* well;
    QLabel* preview_label;
    ZoomView* zoom;
    QWidget* line;
    QLabel* explanation;
    QWidget* legend;
    QButtonGroup* group;
    std::array<QPushButton*, 4> buttons{};

    QString path;
    bool jpeg = false;
    QImage preview;
    QSize preview_source;
    quellix::ForensicView shown = quellix::ForensicView::image;
    std::optional<int> reported_quality;
    std::map<quellix::ForensicView, Made> made;
    quint64 job_count = 0;
    quint64 running_job = 0;  // 0: none
    quellix::ForensicView running_view = quellix::ForensicView::image;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    QString failure;
};
