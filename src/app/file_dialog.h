#pragma once

// The open-file dialog behind Select Image. Where the platform has a dialog of its own,
// that one is used and sizes itself; Qt's own dialog is made wide enough for its columns
// (name, size, type, date) at the screen's scale.

#include <QString>

class QFileDialog;
class QWidget;

namespace quellix {

// The chosen file, or empty when the dialog was cancelled.
QString open_image_dialog(QWidget* owner, const QString& title, const QString& folder, const QString& filters);

// Sizes Qt's own file dialog and its detail columns from the font and the types it lists,
// within the screen it opens on. Leaves a platform dialog alone.
void fit_file_dialog(QFileDialog& dialog);

}  // namespace quellix
