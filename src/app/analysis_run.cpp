#include "app/quellix_app.h"

void QuellixApp::analyze_image() {}
void QuellixApp::_reset_analyze_button() {}
void QuellixApp::_show_error(const QString&) {}
