#include <optional>

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QFrame>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QUrl>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"

// What makes the window behave like a desktop program beyond its layout: a file dropped
// anywhere on it, the keyboard shortcuts, and names a screen reader can say (the captions
// start with emoji, which would be read aloud).

namespace {

// What a drag carries that the window takes: its local files and folders that exist, each
// once. One file is loaded as by Select Image; several, or a folder, go to the queue. Remote
// addresses and data that is not a file are left out; nothing else left, nothing is taken.
struct Dropped {
    QStringList paths;
    bool one_file = false;
};

std::optional<Dropped> dropped_paths(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return std::nullopt;
    Dropped dropped;
    QStringList seen;
    for (const QUrl& url : mime->urls()) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (path.isEmpty() || !(info.isFile() || info.isDir()) || seen.contains(info.absoluteFilePath())) continue;
        seen << info.absoluteFilePath();
        dropped.paths << path;
    }
    if (dropped.paths.isEmpty()) return std::nullopt;
    dropped.one_file = dropped.paths.size() == 1 && QFileInfo(dropped.paths.front()).isFile();
    return dropped;
}

// The file is only read, so the drop is always a copy: a move offered alone is refused,
// lest the source delete the user's file once we accept it.
bool takes(const QDropEvent* event) {
    return (event->possibleActions() & Qt::CopyAction) && dropped_paths(event->mimeData());
}

struct Described {
    QWidget* widget;
    const char* name;
    const char* description;
};

}  // namespace

void QuellixApp::install_desktop_integration() {
    setAcceptDrops(true);

    auto add_shortcut = [this](const QKeySequence& keys, auto action) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [this] { select_image(); });
    add_shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), [this] { add_images(); });
    // Analyze's enabled state is the one rule for when a run may start.
    auto analyze = [this] {
        if (analyze_btn->isEnabled()) analyze_btn->click();
    };
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), analyze);
    add_shortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), analyze);
    add_shortcut(QKeySequence(Qt::Key_F1), [this] { show_help(); });
    add_shortcut(QKeySequence(Qt::Key_Escape), [this] { cancel_analysis(); });

    const Described described[] = {
        {help_btn, "Help", "Open the help: how to use Quellix and read its report (F1)"},
        {about_btn, "About", "About Quellix and its maker"},
        {select_btn, "Select Image", "Choose an image file to analyze (Ctrl+O); an image file "
                                     "dropped on the window is loaded the same way. Several files or a "
                                     "folder go to the queue (Ctrl+Shift+O)"},
        {analyze_btn, "Analyze Image",
         "Send the image to the analysis service and show its report (Ctrl+Enter)"},
        {cancel_btn, "Cancel analysis", "Stop the analysis in flight (Escape)"},
        {image_label, "Image preview", "The chosen image, scaled to fit"},
        {image_frame, "Preview area", "Holds the preview of the chosen image"},
        {results_frame, "Analysis Results",
         "The verdict, metadata summary and risk assessment of the last analysis"},
    };
    for (const Described& d : described) {
        if (!d.widget) continue;
        d.widget->setAccessibleName(QString::fromUtf8(d.name));
        d.widget->setAccessibleDescription(QString::fromUtf8(d.description));
    }
    help_btn->setToolTip(QStringLiteral("Help (F1)"));
    select_btn->setToolTip(QStringLiteral("Select Image (Ctrl+O)"));
    analyze_btn->setToolTip(QStringLiteral("Analyze Image (Ctrl+Enter)"));
    cancel_btn->setToolTip(QStringLiteral("Cancel (Escape)"));
}

void QuellixApp::dragEnterEvent(QDragEnterEvent* event) {
    if (!takes(event)) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    _set_drop_highlight(true);
}

void QuellixApp::dragLeaveEvent(QDragLeaveEvent* event) {
    _set_drop_highlight(false);
    event->accept();
}

void QuellixApp::_set_drop_highlight(bool on) {
    if (image_frame->property("drop_target").toBool() == on) return;
    image_frame->setProperty("drop_target", on);
    // A dynamic property in a style sheet rule is read again only on a new polish.
    image_frame->style()->unpolish(image_frame);
    image_frame->style()->polish(image_frame);
    image_frame->update();
}

void QuellixApp::dropEvent(QDropEvent* event) {
    _set_drop_highlight(false);
    if (!takes(event)) {
        event->ignore();
        return;
    }
    const Dropped dropped = *dropped_paths(event->mimeData());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Taken after the drop has finished, so an error box does not hold the drag source
    // (a file manager) waiting.
    QMetaObject::invokeMethod(
        this,
        [this, dropped] {
            if (dropped.one_file)
                load_image(dropped.paths.front());
            else
                open_queue(dropped.paths);
        },
        Qt::QueuedConnection);
}
