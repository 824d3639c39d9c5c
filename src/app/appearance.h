#pragma once

class QApplication;

namespace quellix {
// Puts the toolkit into the dark appearance with the blue accent, before any window exists.
void apply_dark_appearance(QApplication& app);
}  // namespace quellix
