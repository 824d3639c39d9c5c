#include "service/quellix_api.h"

QuellixAPI::QuellixAPI(std::string base_url) : base_url_(std::move(base_url)) {}

AnalysisResult QuellixAPI::analyze_image(const std::string&, double) const { return {}; }

EndpointResult QuellixAPI::_test_endpoint(const std::string&, const std::string&, double) const {
    return {};
}
