#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QDateTime>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include "service/quellix_api.h"

class QDragEnterEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QPushButton;
class ScrollFrame;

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

    // --- analysis run (app/analysis_run.cpp)
    void analyze_image();
    // The worker's body. Static: the worker owns its client and path and reaches the window
    // only through calls it queues, each of which checks `window` on the interface thread.
    static void _perform_analysis(QuellixAPI api, std::string image_path,
                                  QPointer<QuellixApp> window, quint64 load_count,
                                  quint64 run_number);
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
    QLabel* info_label = nullptr;
    ScrollFrame* results_frame = nullptr;

    QPushButton* help_btn = nullptr;
    QPushButton* about_btn = nullptr;
    QPushButton* select_btn = nullptr;
    QLabel* logo_label = nullptr;

    // The open-file dialog behind select_image (parent, title, filters; empty when
    // cancelled); tests replace it.
    std::function<QString(QWidget*, const QString&, const QString&)> open_file_dialog;

    // The save-file dialog behind save_report (parent, title, proposed path, filters; empty
    // when cancelled); tests replace it.
    std::function<QString(QWidget*, const QString&, const QString&, const QString&)> save_file_dialog;
    QPointer<QPushButton> save_report_btn;  // on the report while one is shown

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

    // Bumped by every successful load_image; a run's report is drawn only under the image
    // it was started for.
    quint64 image_load_count = 0;
    // Bumped by every started run; a run's button reset applies only to the newest run.
    quint64 analysis_run_count = 0;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};
