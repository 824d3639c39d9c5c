#include "app/quellix_app.h"

#include "app/evidence_views.h"
#include "app/interface_thread.h"
#include "app/scroll_frame.h"

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <QBoxLayout>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

// One detached worker per run. The worker never dereferences the window: everything it hands
// back is a call queued for the interface thread in a mailbox that outlives every window,
// and each such call checks its QPointer on the interface thread before touching anything.
// Posting to the window itself would race with its destruction on the interface thread.

namespace {

std::atomic<int> g_in_flight{0};

QString text_of(const std::exception& e) { return QString::fromLocal8Bit(e.what()); }

}  // namespace

int QuellixApp::analyses_in_flight() { return g_in_flight.load(); }

void QuellixApp::analyze_image() {
    if (current_image_path.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("No Image"),
                             QStringLiteral("Please select an image first."));
        return;
    }

    quellix::prepare_interface_posts();
    analyze_btn->setEnabled(false);
    analyze_btn->setText(QString::fromUtf8("🔄 Analyzing..."));
    run_clock.start();
    _show_analyzing_status(QFileInfo(current_image_path).fileName());
    _update_cancel_caption();
    cancel_btn->show();
    run_clock_timer->start();

    const quint64 run_number = ++analysis_run_count;
    _note_run_started();
    std::string path = QFile::encodeName(current_image_path).toStdString();
    g_in_flight.fetch_add(1);
    try {
        std::thread(&QuellixApp::_perform_analysis, api, std::move(path),
                    QPointer<QuellixApp>(this), image_load_count, run_number,
                    std::shared_ptr<const std::atomic<bool>>(run_cancel))
            .detach();
    } catch (const std::exception& e) {
        // No thread could be started: the run ends here, as if its worker had failed.
        g_in_flight.fetch_sub(1);
        _show_error(text_of(e));
        if (analysis_run_count == run_number) _reset_analyze_button();
    }
}

void QuellixApp::_perform_analysis(QuellixAPI api, std::string image_path,
                                   QPointer<QuellixApp> window, quint64 load_count,
                                   quint64 run_number,
                                   std::shared_ptr<const std::atomic<bool>> cancel) {
    // A report or failure box belongs to the image the run was started for; after another
    // load it would describe the wrong picture, so it is dropped. A cancelled run shows
    // nothing: the flag is set on the interface thread, where these checks run too.
    auto still_showing_run_image = [load_count, cancel](const QPointer<QuellixApp>& w) {
        return w && w->image_load_count == load_count && !cancel->load();
    };

    try {
        AnalysisResult result = api.analyze_image(image_path, 30, cancel.get());
        quellix::post_to_interface_thread([window, result = std::move(result), image_path, cancel, still_showing_run_image] {
            // Every finished analysis goes into the history, also one whose image is no
            // longer on screen; a cancelled one was never a check.
            if (window && !cancel->load())
                window->_record_check(QFile::decodeName(image_path.c_str()), result, still_showing_run_image(window));
            if (!still_showing_run_image(window)) return;
            try {
                window->_display_results(result);
                const bool answered = result.deepfake_analysis && result.deepfake_analysis->data;
                window->evidence_views->set_ghost_quality(
                    answered ? quellix::reported_earlier_quality(*result.deepfake_analysis->data)
                             : std::nullopt);
            } catch (const std::exception& e) {
                window->_show_error(text_of(e));
            } catch (...) {
                window->_show_error(QStringLiteral("The report could not be drawn."));
            }
        });
    } catch (const std::exception& e) {
        QString message = text_of(e);
        try {
            quellix::post_to_interface_thread([window, message, still_showing_run_image] {
                if (still_showing_run_image(window)) window->_show_error(message);
            });
        } catch (...) {
        }
    } catch (...) {
        try {
            quellix::post_to_interface_thread([window, still_showing_run_image] {
                if (still_showing_run_image(window))
                    window->_show_error(QStringLiteral("Unknown failure"));
            });
        } catch (...) {
        }
    }

    // Its own post, so a failure while drawing cannot keep the button busy; only the newest
    // run may put the button back to idle.
    try {
        quellix::post_to_interface_thread([window, run_number, cancel] {
            if (window && window->analysis_run_count == run_number && !cancel->load())
                window->_reset_analyze_button();
        });
    } catch (...) {
    }
    g_in_flight.fetch_sub(1);
}

void QuellixApp::_reset_analyze_button() {
    analyze_btn->setEnabled(true);
    analyze_btn->setText(QString::fromUtf8("🔍 Analyze Image"));
    run_clock_timer->stop();
    // Keyboard focus on a button that goes away would be lost to nowhere.
    if (cancel_btn->hasFocus()) analyze_btn->setFocus();
    cancel_btn->hide();
    _restore_results_area();
}

void QuellixApp::_show_analyzing_status(const QString& file_name) {
    analyzing_file_name = file_name;
    if (!analyzing_label) {
        QVBoxLayout* layout = results_frame->content_layout();
        hidden_while_analyzing.clear();
        for (int i = 0; i < layout->count(); ++i) {
            QWidget* shown = layout->itemAt(i)->widget();
            // A widget just added is hidden until the layout shows it; only one hidden on
            // purpose stays as it is.
            const bool kept_hidden = shown && shown->isHidden() && shown->testAttribute(Qt::WA_WState_ExplicitShowHide);
            if (shown && !kept_hidden) {
                shown->hide();
                hidden_while_analyzing.append(shown);
            }
        }
        analyzing_label = new QLabel;
        analyzing_label->setObjectName(QStringLiteral("analyzing_message"));
        // The name is a file's: shown as it is, never as markup.
        analyzing_label->setTextFormat(Qt::PlainText);
        QFont font = analyzing_label->font();
        font.setPixelSize(16);
        analyzing_label->setFont(font);
        analyzing_label->setAlignment(Qt::AlignCenter);
        analyzing_label->setWordWrap(true);
        analyzing_label->setContentsMargins(0, 50, 0, 50);
        layout->addWidget(analyzing_label, 1);
    }
}

void QuellixApp::_restore_results_area() {
    // Gone already when a report or an image load replaced the area.
    if (!analyzing_label) return;
    delete analyzing_label;
    for (const QPointer<QWidget>& widget : hidden_while_analyzing)
        if (widget) widget->show();
    hidden_while_analyzing.clear();
}

void QuellixApp::cancel_analysis() {
    if (cancel_btn->isHidden()) return;  // no run in flight
    run_cancel->store(true);
    run_cancel = std::make_shared<std::atomic<bool>>(false);
    _reset_analyze_button();
}

void QuellixApp::_update_cancel_caption() {
    const qint64 seconds = run_clock.isValid() ? run_clock.elapsed() / 1000 : 0;
    cancel_btn->setText(QString::fromUtf8("✖ Cancel (%1 s)").arg(seconds));
    if (analyzing_label) {
        const QString text = QString::fromUtf8("🔍 Analyzing %1…\n\n%2 s").arg(analyzing_file_name).arg(seconds);
        analyzing_label->setText(text);
        analyzing_label->setAccessibleName(text);
    }
}

void QuellixApp::_show_error(const QString& error_msg) {
    QMessageBox::critical(this, QStringLiteral("Analysis Error"),
                          QStringLiteral("Failed to analyze image:\n") + error_msg);
}
