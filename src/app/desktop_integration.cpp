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

// The one local, existing, regular file a drag carries; nothing for several files, a
// folder, a remote address or data that is not a file.
std::optional<QString> single_local_file(const QMimeData* mime) {
    if (!mime || !mime->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
    const QString path = urls.front().toLocalFile();
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile()) return std::nullopt;
    return path;
}

// The file is only read, so the drop is always a copy: a move offered alone is refused,
// lest the source delete the user's file once we accept it.
bool takes(const QDropEvent* event) {
    return (event->possibleActions() & Qt::CopyAction) && single_local_file(event->mimeData());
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
                                     "dropped on the window is loaded the same way"},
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
    const QString path = *single_local_file(event->mimeData());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Loaded after the drop has finished, so an error box does not hold the drag source
    // (a file manager) waiting.
    QMetaObject::invokeMethod(this, [this, path] { load_image(path); }, Qt::QueuedConnection);
}
