#pragma once

// The window program's command line, decided before any window (or display connection)
// exists: --help, --version, --print-service and bad arguments end the program here. One
// FILE may follow: the image to open, as Select Image would.

#include <QString>
#include <QStringList>

#include "service/service_selection.h"

class QProcessEnvironment;
class QSettings;

namespace quellix {

struct StartupPlan {
    bool open_window = false;
    int exit_code = 0;   // when not opening the window
    QString out;         // for stdout
    QString err;         // for stderr
    ServiceSelection selection;  // when opening the window
    QString image_path;  // the FILE to open once the window is up, absolute; empty when none
};

// `arguments` include the program name first, as in argv. Qt's own display options
// (-platform, -style, ...) are let through for QApplication.
StartupPlan plan_startup(const QStringList& arguments, const QProcessEnvironment& env,
                         QSettings& settings);

}  // namespace quellix
