#include "app/quellix_app.h"

void QuellixApp::_display_results(const AnalysisResult&) {}
void QuellixApp::_display_deepfake_results(const std::optional<EndpointResult>&) {}
void QuellixApp::_display_exif_results(const std::optional<EndpointResult>&) {}
void QuellixApp::_display_risk_assessment(const AnalysisResult&) {}
