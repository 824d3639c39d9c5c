#include "common/payload.h"

namespace quellix {

Payload lookup(const Payload& object, std::string_view key, const Payload& fallback) {
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end()) return *it;
    }
    return fallback;
}

Payload lookup(const std::optional<Payload>& object, std::string_view key, const Payload& fallback) {
    return object ? lookup(*object, key, fallback) : fallback;
}

bool is_truthy(const Payload&) { return false; }
bool is_truthy(const std::optional<Payload>& value) { return value && is_truthy(*value); }
std::string text_form(const Payload&) { return {}; }
std::string float_text(double) { return {}; }

}  // namespace quellix
