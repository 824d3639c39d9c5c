/*
 * Opens the queue panel on demand and feeds it image paths, either given by a caller or picked in
 * a multi-file dialog.
 */
#include <QFileDialog>
#include <QKeySequence>
#include <QShortcut>

#include "app/quellix_app.h"
#include "app/queue_panel.h"
#include "common/image_types.h"

// The window's side of the queue: opening the panel, and the multi-file dialog.

void QuellixApp::open_queue(const QStringList& paths) {
    if (!queue_panel) queue_panel = new QueuePanel(this);
    queue_panel->show();
    queue_panel->raise();
    queue_panel->activateWindow();
    queue_panel->add_paths(paths);
}

void QuellixApp::add_images() {
    // Installs the system dialog unless another chooser was set beforehand.
    if (!open_files_dialog) {
        open_files_dialog = [this](QWidget* owner, const QString& title, const QString& filters) {
            return QFileDialog::getOpenFileNames(owner, title, _file_dialog_folder(), filters);
        };
    }
    QStringList patterns;
    for (std::string_view ext : quellix::image_extensions)
        patterns << QStringLiteral("*.") + QString::fromLatin1(ext.data(), qsizetype(ext.size()));
    const QString filters = QStringLiteral("Image Files (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")");
    // An existing panel owns the dialog, so it opens over the panel; the cast gives both branches
    // one type.
    QWidget* owner = queue_panel ? static_cast<QWidget*>(queue_panel.data()) : this;
    const QStringList chosen = open_files_dialog(owner, QStringLiteral("Add Images"), filters);
    // Cancelling gives an empty list, and the panel is left as it is.
    if (!chosen.isEmpty()) open_queue(chosen);
}
