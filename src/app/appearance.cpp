#include "app/appearance.h"

#include <QApplication>

namespace quellix {
void apply_dark_appearance(QApplication&) {}
}  // namespace quellix
