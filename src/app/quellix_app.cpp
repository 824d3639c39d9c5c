#include "app/quellix_app.h"

#include "app/scroll_frame.h"

QuellixApp::QuellixApp(QuellixAPI api_, QWidget* parent) : QMainWindow(parent), api(std::move(api_)) {
    setup_ui();
}

QuellixApp::~QuellixApp() = default;

void QuellixApp::setup_ui() {}
void QuellixApp::create_header() {}
void QuellixApp::create_main_content() {}
void QuellixApp::create_image_panel(QWidget*) {}
void QuellixApp::create_results_panel(QWidget*) {}
void QuellixApp::create_footer() {}
void QuellixApp::show_initial_message() {}
void QuellixApp::select_image() {}
void QuellixApp::load_image(const QString&) {}
