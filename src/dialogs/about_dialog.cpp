#include "app/quellix_app.h"

void QuellixApp::show_about() {}
void QuellixApp::_open_website(const QString&) {}
