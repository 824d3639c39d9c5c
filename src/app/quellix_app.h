#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "service/quellix_api.h"

class QBoxLayout;
class QDragEnterEvent;
class QDragLeaveEvent;
class QUrl;
class QDropEvent;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class ScrollFrame;
class EvidenceViews;
namespace quellix {
struct ImageLoadResult;
struct WindowHistory;
namespace history {
struct Entry;
}
namespace scan {
struct ScanRecord;
}
}
class QueuePanel;

// The main window. Construction and the image panel live in quellix_app.cpp, the analysis
// run in analysis_run.cpp, the report's drawing in report/, the dialogs in dialogs/.
// Every member is used on the interface thread only; a worker gets its own copy of `api`.
class QuellixApp : public QMainWindow {
    Q_OBJECT
public:
    explicit QuellixApp(QuellixAPI api = QuellixAPI(), QWidget* parent = nullptr);
    ~QuellixApp() override;

    // --- construction (app/quellix_app.cpp)
    void setup_ui();
    void create_header();
    void create_main_content();
    void create_image_panel(QWidget* parent);
    void create_results_panel(QWidget* parent);
    void create_footer();
    void show_initial_message();

    // --- image selection and preview (app/quellix_app.cpp)
    void select_image();
    void load_image(const QString& file_path);
    // The FILE of the command line: loaded as Select Image would, once the event loop runs,
    // so a file that cannot be read gets its box over the shown window.
    void open_on_start(const QString& file_path);
    // The preview follows the well: each resize resamples the kept decode at once; only
    // when the well has grown past what that decode holds is the file decoded afresh, once
    // the size has settled.
    void _fit_preview_to_well();
    void _refit_preview();

    // --- analysis run (app/analysis_run.cpp)
    void analyze_image();
    // The worker's body. Static: the worker owns its client and path and reaches the window
    // only through calls it queues, each of which checks `window` on the interface thread.
    static void _perform_analysis(QuellixAPI api, std::string image_path,
                                  QPointer<QuellixApp> window, quint64 load_count,
                                  quint64 run_number,
                                  std::shared_ptr<const std::atomic<bool>> cancel);
    // The Cancel button's action (and Escape's): stops every run in flight, puts the
    // button back to idle and keeps the report area as it is; their results are dropped.
    void cancel_analysis();
    void _reset_analyze_button();
    void _show_error(const QString& error_msg);
    // Workers that have not yet queued their last call; lets tests wait for abandoned runs.
    static int analyses_in_flight();

    // --- report (report/report_view.cpp)
    void _display_results(const AnalysisResult& result);
    void _display_deepfake_results(const std::optional<EndpointResult>& deepfake_result);
    void _display_exif_results(const std::optional<EndpointResult>& exif_result);
    void _display_risk_assessment(const AnalysisResult& result);

    // --- saving and copying the report (report/report_actions.cpp)
    void install_report_actions();
    // Called once a report is on screen: keeps what saving it needs, adds its Save button.
    void _remember_report(const AnalysisResult& result);
    void _note_run_started();
    void save_report();
    bool _save_report_to(const QString& pdf_path);  // the report on screen, without the dialog
    void copy_report();

    // --- history of checks (app/window_history.cpp, app/history_dialog.cpp)
    void install_history();
    void show_history();                  // Ctrl+H
    void show_history_entry(qint64 id);   // its report, drawn again from the stored answers
    // Records a finished analysis (unless recording is off); `shown` when its report is
    // the one being drawn, so saving it later adds the report's paths to the entry.
    void _record_check(const QString& image_path, const AnalysisResult& result, bool shown);
    void _look_up_history(const QString& image_path);  // the "checked before" line
    void _note_report_saved(const QString& pdf_path, const QString& json_path);
    // After a save: the button scrolled into view, and under it where the files went with
    // an "Open folder" link; the line stays with its report.
    void _show_save_status(QPushButton* button, const QString& pdf_path, const QString& json_path);
    void _open_saved_folder(const QString& folder);
    void _show_stored_report(const quellix::history::Entry& entry);
    // A report drawn from answers already held (the history, the queue), over that image's
    // preview when it is still there; `origin` says where the answers came from.
    void _show_kept_report(const QString& image_path, const AnalysisResult& result, const QString& origin);
    void _show_image_gone(const QString& image_path);
    // Records the queue's finished files (unless recording is off), in one job of the
    // history thread.
    void _record_queued(const std::vector<const quellix::scan::ScanRecord*>& records);
    void _tell_history_state(const QString& notice, const QString& error);
    bool _report_from_history() const;
    std::shared_ptr<quellix::WindowHistory> history;

    // --- the queue (app/queue_panel.cpp, app/window_queue.cpp)
    // Opens the Queue with these files and folders (several dropped, or Add Images…).
    void open_queue(const QStringList& paths);
    void add_images();  // Ctrl+Shift+O
    // The multi-file dialog behind add_images (parent, title, filters); tests replace it.
    std::function<QStringList(QWidget*, const QString&, const QString&)> open_files_dialog;
    QPointer<QueuePanel> queue_panel;

    // --- dialogs (dialogs/)
    void show_help();
    void show_about();
    void _open_website(const QString& url);

    // --- drag and drop, shortcuts, accessible names (app/desktop_integration.cpp)
    void install_desktop_integration();

    // --- state
    const QuellixAPI api;
    QString current_image_path;
    QPixmap current_image;

    QFrame* image_frame = nullptr;
    QLabel* image_label = nullptr;
    QPushButton* analyze_btn = nullptr;
    QPushButton* cancel_btn = nullptr;  // shown only while a run is in flight
    EvidenceViews* evidence_views = nullptr;  // the row of views above the well, and the zoom
    QLabel* info_label = nullptr;  // elided in the middle when too wide; text() stays whole
    ScrollFrame* results_frame = nullptr;

    QPushButton* help_btn = nullptr;
    QPushButton* about_btn = nullptr;
    QPushButton* select_btn = nullptr;
    QLabel* logo_label = nullptr;  // null when icon.png gives no logo
    QBoxLayout* logo_cell = nullptr;  // the logo's padding
    void _show_logo(const quellix::ImageLoadResult& logo);

    // The open-file dialog behind select_image (parent, title, filters; empty when
    // cancelled); tests replace it.
    std::function<QString(QWidget*, const QString&, const QString&)> open_file_dialog;
    // Where the open-file dialog starts: the folder of the last image loaded (kept in the
    // settings across runs), else the user's Pictures folder, else home.
    QString _file_dialog_folder() const;
    // Sets the file caption, and the same text as its tooltip and accessible name.
    void _set_caption(const QString& caption);
    // Asks the platform to open an address in the browser; false when it could not. Tests
    // replace it.
    std::function<bool(const QUrl&)> open_url;

    // The save-file dialog behind save_report (parent, title, proposed path, filters; empty
    // when cancelled); tests replace it.
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> save_file_dialog;
    QPointer<QPushButton> save_report_btn;  // on the report while one is shown
    // Whether the report's Details are open: kept from report to report while the window
    // lives, and followed by Copy and the saved PDF.
    bool details_open = false;

    // The report on screen and its run, for saving and copying; the report widget goes with
    // the next report or image, and with it what is kept here.
    struct ShownReport {
        AnalysisResult result;
        QString image_path;
        QDateTime run_started;
        QDateTime run_finished;
        qint64 image_size = -1;      // when the run started, to see a file changed since
        QDateTime image_modified;
        QImage thumbnail;
        QPointer<QPushButton> save_button;  // gone with its report
    };
    bool _write_report(const ShownReport& shown, const QString& pdf_path);
    std::optional<ShownReport> shown_report;
    QPointer<QWidget> shown_report_widget;
    QDateTime run_started_at;
    qint64 run_image_size = -1;
    QDateTime run_image_modified;
    // The last decode of the previewed file (what resizes resample), and the file's size.
    QImage preview_decoded;
    QSize preview_file_size;
    QTimer* preview_refit_timer = nullptr;
    // Decodes made for the preview, at load and after resizes; lets tests see that a burst
    // of resize events costs one decode.
    quint64 preview_decodes = 0;

    // Bumped by every successful load_image; a run's report is drawn only under the image
    // it was started for.
    quint64 image_load_count = 0;
    // Bumped by every started run; a run's button reset applies only to the newest run.
    quint64 analysis_run_count = 0;
    // Shared by the runs started since the last cancel; setting it stops them all.
    std::shared_ptr<std::atomic<bool>> run_cancel = std::make_shared<std::atomic<bool>>(false);
    // The seconds shown on Cancel, counted from the newest run's start.
    QElapsedTimer run_clock;
    QTimer* run_clock_timer = nullptr;
    void _update_cancel_caption();
    // While a run is in flight the results area says so ("🔍 Analyzing {name}…" and the
    // seconds Cancel shows); what it held before is only hidden, so a run that ends without
    // a report (cancelled, failed outside the client) puts it back as it was.
    QPointer<QLabel> analyzing_label;
    QList<QPointer<QWidget>> hidden_while_analyzing;
    QString analyzing_file_name;
    void _show_analyzing_status(const QString& file_name);
    void _restore_results_area();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The well is outlined while a file it would take is dragged over the window.
    void _set_drop_highlight(bool on);
};
