#pragma once

// What the analysers of one deepfake request hand back: signals that the verdict weighs,
// and members of their own for the answer ("compression", ...). Each analyser is a
// function from the container index (and, where it must, decoded samples) to Findings; the
// service merges them in a fixed order and knows nothing else about them.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provenance.h"

namespace quellix::server {

struct Findings {
    std::vector<Signal> signals;
    nlohmann::json members = nlohmann::json::object();

    void add(std::vector<Signal> more) {
        for (auto& s : more) signals.push_back(std::move(s));
    }
    void add(Findings more) {
        add(std::move(more.signals));
        for (auto& [key, value] : more.members.items()) members[key] = std::move(value);
    }
};

}  // namespace quellix::server
