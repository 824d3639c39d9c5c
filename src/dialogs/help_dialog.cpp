#include "app/quellix_app.h"

void QuellixApp::show_help() {}
