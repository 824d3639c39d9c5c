#include "app/file_dialog.h"

#include <algorithm>
#include <string_view>

#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QListView>
#include <QLocale>
#include <QMimeDatabase>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>

#include "common/image_types.h"

namespace quellix {

namespace {

// The widest of `texts` in `metrics`, plus room for the view's cell padding.
int widest(const QFontMetrics& metrics, const QStringList& texts) {
    int width = 0;
    for (const QString& text : texts) width = std::max(width, metrics.horizontalAdvance(text));
    return width + metrics.horizontalAdvance(QStringLiteral("MM"));
}

}  // namespace

void fit_file_dialog(QFileDialog& dialog) {
    auto* files = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!files) return;  // a platform dialog
    dialog.setViewMode(QFileDialog::Detail);
    const QFontMetrics metrics(files->font());
    QHeaderView* header = files->header();

    // What each column shows at its widest: a size up to four digits before the unit, the
    // type names of every listed image type (and of folders and other files), a date and
    // time in the locale's short form.
    QStringList types{QStringLiteral("Folder"), QStringLiteral("File")};
    const QMimeDatabase mime;
    for (std::string_view ext : preview_extensions)
        types << mime.mimeTypeForFile(QStringLiteral("x.") + QString::fromLatin1(ext.data(), qsizetype(ext.size())),
                                      QMimeDatabase::MatchExtension)
                     .comment();
    const QDateTime late(QDate(2026, 12, 28), QTime(23, 58, 58));
    const int columns[] = {
        metrics.horizontalAdvance(QLatin1Char('x')) * 40,
        widest(metrics, {QStringLiteral("1023.99 KiB"), QStringLiteral("1023 bytes"), header->model()
                                                                                          ? header->model()->headerData(1, Qt::Horizontal).toString()
                                                                                          : QString()}),
        widest(metrics, types),
        widest(metrics, {QLocale().toString(late, QLocale::ShortFormat), QLocale::system().toString(late, QLocale::ShortFormat)}),
    };
    header->setStretchLastSection(false);
    int sections = 0;
    for (int c = 0; c < 4 && c < header->count(); ++c) {
        header->resizeSection(c, std::max(columns[c], header->sectionSizeHint(c)));
        sections += header->sectionSize(c);
    }

    // The folder list beside the files, the frames and the buttons' side of the dialog.
    const auto* sidebar = dialog.findChild<QListView*>(QStringLiteral("sidebar"));
    const int side = sidebar ? std::max(sidebar->sizeHint().width(), metrics.horizontalAdvance(QLatin1Char('x')) * 16) : 0;
    const int chrome = metrics.horizontalAdvance(QLatin1Char('x')) * 8 + files->verticalScrollBar()->sizeHint().width();
    QSize size(side + sections + chrome, metrics.height() * 32);
    const QScreen* screen = dialog.parentWidget() ? dialog.parentWidget()->screen() : dialog.screen();
    if (screen) size = size.boundedTo(screen->availableGeometry().size() * 0.95);
    dialog.resize(size.expandedTo(dialog.minimumSizeHint()));
}

QString open_image_dialog(QWidget* owner, const QString& title, const QString& folder, const QString& filters) {
    QFileDialog dialog(owner, title, folder, filters);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    fit_file_dialog(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.front();
}

}  // namespace quellix
