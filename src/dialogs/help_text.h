#pragma once

#include <QString>

namespace quellix {

// The instructions shown by the Help dialog: 42 lines joined by line breaks, with no
// blank line at either end.
QString help_text();

}  // namespace quellix
