/*
 * Opens the help and about dialogs of a real QuellixApp window and checks their modality,
 * lifetime, texts, layout and links. DialogTest's open() calls the window's own slot, then finds
 * the dialog among the window's children by object name, so the tests work on what the application
 * built. Checks of geometry, real clicks and modality first wait for the dialog to be exposed.
 * Closing only schedules a deletion, so a test that closes a dialog goes through wait_destroyed
 * before it looks at what is left. Behaviour common to both dialogs runs as parameterised tests
 * over kHelp and kAbout.
 */
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "common/build_config.h"
#include "support/qt_wait.h"

using quellix::testing::wait_until;

// Stands in for the browser: records every address handed to QDesktopServices.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // In order of arrival and with repeats kept, so a size of 1 also shows that one click did not
    // open the address twice.
    QList<QUrl> urls;
public slots:
    // Has to be a slot: setUrlHandler is given the name "open" as a string and calls it through
    // the meta-object.
    void open(const QUrl& url) { urls << url; }
};

namespace {

// One test parameter: the member function that opens a dialog, and what the result must look like.
// The names are pointers to string literals, so the copies gtest makes of it stay valid.
struct DialogKind {
    const char* name;
    void (QuellixApp::*open)();
    const char* object_name;
    const char* title;
    QSize size;
};

const DialogKind kHelp{"help", &QuellixApp::show_help, "help_dialog", "Quellix - Help", {600, 500}};
const DialogKind kAbout{"about", &QuellixApp::show_about, "about_dialog", "About Quellix",
                        {550, 600}};

// Found by gtest through argument-dependent lookup. Without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const DialogKind& kind, std::ostream* os) { *os << kind.name; }

// The result becomes part of the test's name, so it has to be unique within the suite and made of
// letters, digits and underscores.
std::string kind_name(const ::testing::TestParamInfo<DialogKind>& info) {
    return info.param.name;
}

// Deferred deletes are not run by a bare processEvents outside an event loop.
bool wait_destroyed(const QPointer<QDialog>& dialog) {
    // The deletes are sent again on every poll, because the close that schedules one may itself be
    // handled only in a later pass. The pointer is taken by reference, so the caller's own
    // QPointer is the one seen turning null. Gives false after five seconds.
    return wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }, std::chrono::seconds(5));
}

// Each test runs in an empty working directory, so there is no icon.png unless it writes one.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test writes icon.png into the directory
        // the run was started from.
        ASSERT_TRUE(dir_.isValid());
        old_cwd_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        window_.show();
    }
    void TearDown() override {
        // A test that fails or simply ends with a dialog open leaves it to this loop, which
        // deletes it while the window that owns it still exists.
        for (QDialog* d : window_.findChildren<QDialog*>()) delete d;
        // Comes before dir_ is destroyed, since some platforms refuse to remove a directory that
        // is still the current one.
        QDir::setCurrent(old_cwd_);
    }

    // Gives null when the dialog is missing and also when there are two of that name, so a second
    // copy fails the caller's assert. A closed dialog still waiting for its delete is a child too
    // and counts.
    QDialog* open(const DialogKind& kind) {
        (window_.*kind.open)();
        const auto found = window_.findChildren<QDialog*>(QString::fromLatin1(kind.object_name));
        return found.size() == 1 ? found.front() : nullptr;
    }

    // Declared before the window so that it is destroyed after it: the directory outlasts
    // everything the window might do on its way out.
    QTemporaryDir dir_;
    QString old_cwd_;
    QuellixApp window_;
};

// The parameter interface is mixed in here, which lets TEST_F(DialogTest, ...) and
// TEST_P(EachDialog, ...) share one fixture.
class EachDialog : public DialogTest, public ::testing::WithParamInterface<DialogKind> {};

TEST_P(EachDialog, IsAnApplicationModalWindowOfTheMainWindowWithItsTitleAndSize) {
    QPointer<QDialog> dialog = open(GetParam());
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isWindow());
    EXPECT_EQ(dialog->parentWidget(), &window_);
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(GetParam().title));
    // Placed before the size and modality checks because the native window handle compared below
    // exists only once the dialog has been shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->size(), GetParam().size);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    // Modality is checked at both levels: here for widgets, and two lines on for native windows,
    // which is where clicks from the window system are stopped.
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());
    ASSERT_TRUE(window_.windowHandle());
    EXPECT_EQ(QGuiApplication::modalWindow(), dialog->windowHandle());

    // Resizable both ways.
    dialog->resize(GetParam().size + QSize(200, 150));
    // Help goes from 600x500 to 800x650 and About from 550x600 to 750x750. A fixed or capped size
    // would hold the dialog back.
    EXPECT_EQ(dialog->size(), GetParam().size + QSize(200, 150));
    // The resize above proves only growth; a minimum below the opening width shows the dialog can
    // be made narrower as well.
    EXPECT_LT(dialog->minimumWidth(), GetParam().size.width());
}

TEST_P(EachDialog, ReturnsAtOnceAndQueuedCallsStillRunWhileItIsOpen) {
    // The two flags tell the orders apart: the timer copies the first into the second, so the
    // second ends true only if open() had returned before any event was processed.
    bool returned = false;
    bool returned_before_loop = false;
    // If opening ran a nested event loop, this would fire inside it and end it.
    QTimer::singleShot(0, &window_, [&] {
        returned_before_loop = returned;
        // With a nested loop, open() would not return until the dialog closed. Closing it here
        // turns that hang into an ordinary failure of the last checks.
        if (!returned && QApplication::activeModalWidget()) QApplication::activeModalWidget()->close();
    });
    QPointer<QDialog> dialog = open(GetParam());
    returned = true;
    ASSERT_TRUE(dialog);

    // What a finishing analysis does: queue the report onto the main window.
    ASSERT_TRUE(window_.results_frame);
    // Searches again on each call rather than keeping a pointer to the label, which may be gone
    // once results are displayed.
    auto idle_shown = [&] {
        return window_.results_frame->findChild<QLabel*>(QStringLiteral("idle_message")) != nullptr;
    };
    // The wait below looks for the idle message to disappear, which would prove nothing if it had
    // not been there first.
    ASSERT_TRUE(idle_shown());
    AnalysisResult result;
    result.error = "Connection refused";
    // A queued call runs only when the event loop gets to it, so the report appearing shows that
    // the open dialog does not hold up the main window's events.
    QMetaObject::invokeMethod(
        &window_, [&] { window_._display_results(result); }, Qt::QueuedConnection);
    EXPECT_TRUE(wait_until([&] { return !idle_shown(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(returned_before_loop);
    EXPECT_TRUE(dialog && dialog->isVisible());
}

TEST_F(DialogTest, HeaderButtonsOpenTheDialogsAndAreBlockedWhileOneIsOpen) {
    ASSERT_TRUE(window_.help_btn && window_.about_btn);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // Sent straight to the button widget; with no dialog open there is no modality to respect yet.
    QTest::mouseClick(window_.help_btn, Qt::LeftButton);
    QPointer<QDialog> help = window_.findChild<QDialog*>(QStringLiteral("help_dialog"));
    ASSERT_TRUE(help);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(help));

    // The main window takes no input while the dialog is open. The click goes in through
    // the window system, as a user's would, where modality is enforced.
    auto click_about = [&] {
        // The window-level click needs window coordinates, so the button's centre is translated
        // out of its parent's system.
        const QPoint at = window_.about_btn->mapTo(&window_, window_.about_btn->rect().center());
        QTest::mouseClick(window_.windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
        // Lets a click that did get through open its dialog before the check, so that a null
        // result is not merely an early one.
        QCoreApplication::processEvents();
    };
    click_about();
    EXPECT_EQ(window_.findChild<QDialog*>(QStringLiteral("about_dialog")), nullptr);

    help->close();
    ASSERT_TRUE(wait_destroyed(help));
    click_about();
    // Also validates the blocked click: the same helper at the same point now opens the dialog, so
    // the earlier one failed because of modality and not because it missed the button.
    EXPECT_NE(window_.findChild<QDialog*>(QStringLiteral("about_dialog")), nullptr);
}

// kind_and_close_name uses these values as indexes into its list of names, so a new way to close
// must be added in both places and in the same order.
enum class CloseBy { button, frame, escape };

class EachDialogAndClose
    : public DialogTest,
      public ::testing::WithParamInterface<std::tuple<DialogKind, CloseBy>> {};

TEST_P(EachDialogAndClose, ClosingDestroysTheDialogAndReleasesTheInput) {
    // The tuple comes from Combine: first the dialog, then the way of closing it.
    const auto [kind, how] = GetParam();
    QPointer<QDialog> dialog = open(kind);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    switch (how) {
    case CloseBy::button: {
        auto* close_btn = dialog->findChild<QPushButton*>(QStringLiteral("close_btn"));
        ASSERT_TRUE(close_btn);
        EXPECT_EQ(close_btn->text(), QStringLiteral("Close"));
        // Measured after exposure, when the layout has given the button its final width.
        EXPECT_EQ(close_btn->width(), 150);
        QTest::mouseClick(close_btn, Qt::LeftButton);
        break;
    }
    case CloseBy::frame: {
        // What the window manager's close button delivers.
        QCloseEvent event;
        // Sent to the native window, not the dialog, so the widget receives it by the route a real
        // close request takes. sendEvent is synchronous, which is why an event on the stack will
        // do.
        QCoreApplication::sendEvent(dialog->windowHandle(), &event);
        break;
    }
    case CloseBy::escape:
        // QDialog answers Escape with reject(), a different path from a click on the button or a
        // close request, and it has to end in destruction too.
        QTest::keyClick(dialog, Qt::Key_Escape);
        break;
    }
    EXPECT_TRUE(wait_destroyed(dialog));
    // A dialog that was hidden but still registered as modal would go on blocking the main window.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window_.findChildren<QDialog*>().isEmpty());
}

TEST_P(EachDialog, EachOpeningBuildsAFreshDialogAndNonePileUp) {
    QPointer<QDialog> first = open(GetParam());
    ASSERT_TRUE(first);
    // Any label will do: it is only a witness that the dialog's contents are destroyed along with
    // it.
    QPointer<QLabel> first_label = first->findChild<QLabel*>();
    ASSERT_TRUE(first_label);
    first->close();
    ASSERT_TRUE(wait_destroyed(first));
    EXPECT_TRUE(first_label.isNull());  // its widgets went with it

    for (int round = 0; round < 3; ++round) {
        QPointer<QDialog> again = open(GetParam());
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->isVisible());
        // Exactly one in each round: an old dialog that had merely been hidden would make this
        // two.
        EXPECT_EQ(window_.findChildren<QDialog*>().size(), 1);
        again->close();
        ASSERT_TRUE(wait_destroyed(again));
    }
    EXPECT_TRUE(window_.findChildren<QDialog*>().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, EachDialog, ::testing::Values(kHelp, kAbout), kind_name);

// Joins both parts, so kHelp with CloseBy::escape becomes "helpEscape" and kAbout with
// CloseBy::frame becomes "aboutFrame".
std::string kind_and_close_name(
    const ::testing::TestParamInfo<std::tuple<DialogKind, CloseBy>>& info) {
    static const char* const how[] = {"Button", "Frame", "Escape"};
    return std::string(std::get<0>(info.param).name) + how[int(std::get<1>(info.param))];
}

// Two dialogs times three ways of closing gives six runs.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, EachDialogAndClose,
    ::testing::Combine(::testing::Values(kHelp, kAbout),
                       ::testing::Values(CloseBy::button, CloseBy::frame, CloseBy::escape)),
    kind_and_close_name);

// ---- Help

// The instructions, written out with every non-ASCII character escaped so that a missing
// variation selector or a wrong bullet shows up.
const std::vector<std::u16string> kHelpLines = {
    u"\U0001F4D6 How to Use Quellix",
    u"",
    u"1\uFE0F\u20E3 Upload Image",
    u"   \u2022 Click \"Select Image\" button",
    u"   \u2022 Choose an image file (JPG, PNG, BMP, GIF, WebP)",
    u"   \u2022 Image preview will appear",
    u"",
    u"2\uFE0F\u20E3 Analyze",
    u"   \u2022 Click \"Analyze Image\" button",
    u"   \u2022 Wait for analysis to complete",
    u"   \u2022 Results will display on the right panel",
    u"",
    u"3\uFE0F\u20E3 Interpret Results",
    u"",
    u"\U0001F50D Deepfake Detection:",
    u"   \u2022 GREEN = Authentic image",
    u"   \u2022 ORANGE = Suspicious, needs review",
    u"   \u2022 RED = Deepfake detected",
    u"   \u2022 \u26AA GREY = Inconclusive: the service found no evidence either way",
    u"   ",
    u"   The confidence score shows how certain the AI is about its classification.",
    u"",
    u"\U0001F4CB Metadata Analysis:",
    u"   \u2022 Shows camera information, dates, and image properties",
    u"   \u2022 Missing metadata can be a red flag",
    u"   \u2022 Editing software detection",
    u"",
    u"\U0001F6E1\uFE0F Risk Assessment:",
    u"   \u2022 Combines both analyses",
    u"   \u2022 Identifies potential concerns",
    u"   \u2022 Provides recommendations",
    u"",
    u"\u26A0\uFE0F Important Notes:",
    u"   \u2022 No analysis is 100% accurate",
    u"   \u2022 Use as a screening tool",
    u"   \u2022 Manual verification recommended for critical decisions",
    u"   \u2022 Keep images under 5MB for best performance",
    u"",
    u"\U0001F512 Privacy:",
    u"   \u2022 Images are analyzed securely",
    u"   \u2022 No data is stored permanently",
    u"   \u2022 Results are confidential",
};

TEST_F(DialogTest, HelpShowsTheInstructionsLineByLine) {
    QDialog* dialog = open(kHelp);
    ASSERT_TRUE(dialog);
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("help_text_label"));
    ASSERT_TRUE(label);
    // Plain text keeps the leading spaces of the bullet lines, which rich text would collapse.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);

    const QStringList lines = label->text().split(QLatin1Char('\n'));
    // Fatal, because the loop below indexes up to 41 in both lists and a shorter text would run
    // past its end.
    ASSERT_EQ(lines.size(), 42);
    for (int i = 0; i < 42; ++i) {
        EXPECT_EQ(lines[i], QString::fromStdU16String(kHelpLines[size_t(i)]))
            << "line " << i + 1;
    }
    // The twentieth line holds three spaces, unlike the empty lines between sections. Trimming the
    // text would lose them unnoticed by eye.
    EXPECT_EQ(lines[19], QStringLiteral("   "));
}

TEST_F(DialogTest, HelpTextSitsLeftAlignedInAScrollAreaThatGrowsWithTheDialog) {
    QDialog* dialog = open(kHelp);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* header = dialog->findChild<QLabel*>(QStringLiteral("help_header"));
    auto* scroll = dialog->findChild<QScrollArea*>(QStringLiteral("help_scroll"));
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("help_text_label"));
    auto* close_btn = dialog->findChild<QPushButton*>(QStringLiteral("close_btn"));
    ASSERT_TRUE(header && scroll && label && close_btn);

    EXPECT_EQ(header->text(), QStringLiteral("❓ Help & Instructions"));
    // pixelSize() gives -1 for a font set in points, so this also checks that the size was set in
    // pixels.
    EXPECT_EQ(header->font().pixelSize(), 22);
    EXPECT_TRUE(header->font().bold());
    EXPECT_EQ(label->font().pixelSize(), 13);
    EXPECT_FALSE(label->font().bold());
    EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
    EXPECT_TRUE(scroll->isAncestorOf(label));

    // Padding: 20 either side of the scroll area, 20 between it and the Close row.
    EXPECT_EQ(scroll->x(), 20);
    // 20 on each side: at the opening width of 600 the scroll area is 560 wide.
    EXPECT_EQ(scroll->width(), dialog->width() - 40);
    // 20 below the scroll area plus 10 above the button within its row, 30 in all.
    EXPECT_EQ(close_btn->y() - (scroll->y() + scroll->height()), 20 + 10);
    // The label spans the scrolled width, less its own padding of 10.
    EXPECT_EQ(label->width(), scroll->viewport()->width() - 20);
    EXPECT_EQ(label->x(), 10);

    const int height_before = scroll->height();
    dialog->resize(dialog->width(), dialog->height() + 200);
    // Gives the layout a chance to react to the new size before positions are read.
    QCoreApplication::processEvents();
    // All 200 added pixels go to the scroll area; the next check shows the Close button still 10
    // from the bottom edge.
    EXPECT_EQ(scroll->height(), height_before + 200);
    EXPECT_EQ(dialog->height() - (close_btn->y() + close_btn->height()), 10);
}

// ---- About

// The texts from top to bottom, or the object name where a widget has no text.
QStringList stacked_widgets(QLayout* layout) {
    QStringList out;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        QWidget* w = item->widget();
        if (!w && item->layout()) {
            // An empty row has no item 0, and asking it for a widget would dereference null.
            if (item->layout()->count() == 0) continue;
            w = item->layout()->itemAt(0)->widget();
        }
        if (!w) continue;
        // A label showing only a picture has empty text and falls through to its object name,
        // which is how the logo appears as "about_logo".
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
            out << label->text();
        else if (auto* button = qobject_cast<QPushButton*>(w))
            out << button->text();
        else
            out << w->objectName();
    }
    return out;
}

// Built from the configured host, so the expected caption follows a change of that setting.
QString visit_text() {
    return QStringLiteral("🌐 Visit ") + QString::fromUtf8(quellix::config::maker_host);
}

TEST_F(DialogTest, AboutWithoutAnIconStartsWithTheTitle) {
    QDialog* dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("about_logo")), nullptr);

    // The rights line is read back from the dialog, so this checks its place in the stack;
    // AboutWordingIsTheMakersOwn looks at its content.
    const QStringList expected = {
        QStringLiteral("Quellix"),
        QStringLiteral("Version 1.0"),
        QStringLiteral("Advanced AI Deepfake Detection"),
        QStringLiteral("about_separator"),
        QStringLiteral("Powered by"),
        QStringLiteral("Morvane AI"),
        QStringLiteral("about_description_frame"),
        visit_text(),
        dialog->findChild<QLabel*>(QStringLiteral("about_rights"))->text(),
        QStringLiteral("Close"),
    };
    EXPECT_EQ(stacked_widgets(dialog->layout()), expected);

    auto* title = dialog->findChild<QLabel*>(QStringLiteral("about_title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->y(), 10);  // its own padding, nothing above it
}

TEST_F(DialogTest, AboutShowsTheIconResizedToExactly100By100) {
    // Not square: the logo is stretched, not letterboxed.
    QImage icon(300, 150, QImage::Format_RGB32);
    icon.fill(Qt::red);
    // Saved under a relative name, so it lands in the test's own directory, and before the dialog
    // is opened, since that is when the icon is looked for.
    ASSERT_TRUE(icon.save(QStringLiteral("icon.png")));

    QDialog* dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* logo = dialog->findChild<QLabel*>(QStringLiteral("about_logo"));
    ASSERT_TRUE(logo);
    EXPECT_TRUE(logo->text().isEmpty());
    const QPixmap pixmap = logo->pixmap();
    // Compared in device-independent units: on a screen with a ratio of 2 the pixmap may hold
    // 200x200 pixels and still count as 100x100.
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), QSize(100, 100));
    // Keeping the 2:1 proportions would give 100x50, which has no row 99. Red in this corner shows
    // the picture fills the whole square.
    EXPECT_EQ(pixmap.toImage().pixelColor(99, 99), QColor(Qt::red));
    EXPECT_EQ(stacked_widgets(dialog->layout()).value(0), QStringLiteral("about_logo"));
    // 30 above the logo, 10 below it, then the title's own 10.
    EXPECT_EQ(logo->geometry(), QRect((dialog->width() - 100) / 2, 30, 100, 100));
    // 30 + 100 + 10 + 10 puts the title at 150, against 10 when there is no icon.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("about_title"))->y(), 30 + 100 + 10 + 10);
}

TEST_F(DialogTest, AboutIgnoresAnUnreadableIcon) {
    QFile icon(QStringLiteral("icon.png"));
    ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
    // Starts with the PNG signature and continues with text, so the file exists and looks like a
    // PNG but cannot be decoded. Finding the file must not be enough to show a logo.
    icon.write("\x89PNG\r\n\x1a\n this is not an image");
    // Flushes the bytes to disk before the dialog tries to read them.
    icon.close();

    QDialog* dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("about_logo")), nullptr);
    EXPECT_EQ(stacked_widgets(dialog->layout()).value(0), QStringLiteral("Quellix"));
}

TEST_F(DialogTest, AboutTextsHaveTheirSizesWeightsAndColours) {
    QDialog* dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // Taken from the dialog at run time, as the default text colour differs between themes and
    // platforms.
    const QColor theme_text = dialog->palette().color(QPalette::WindowText);
    struct Row {
        QString text;
        int pixel_size;
        bool bold;
        QColor color;  // invalid: the theme's text colour
    };
    const QString rights = dialog->findChild<QLabel*>(QStringLiteral("about_rights"))->text();
    const QString description =
        dialog->findChild<QLabel*>(QStringLiteral("about_description"))->text();
    const Row rows[] = {
        {QStringLiteral("Quellix"), 28, true, {}},
        {QStringLiteral("Version 1.0"), 12, false, QColor(0xbe, 0xbe, 0xbe)},
        {QStringLiteral("Advanced AI Deepfake Detection"), 14, false, {}},
        {QStringLiteral("Powered by"), 12, false, QColor(0xbe, 0xbe, 0xbe)},
        {QStringLiteral("Morvane AI"), 24, true, QColor(0x2e, 0xcc, 0x71)},
        {description, 12, false, {}},
        {rights, 10, false, QColor(0xbe, 0xbe, 0xbe)},
    };
    // Matching is on the whole text, so the description, which also contains "Morvane AI", is not
    // mistaken for the maker's name.
    const auto labels = dialog->findChildren<QLabel*>();
    for (const Row& row : rows) {
        // Adds the row's text to any failure in the loop, which would otherwise not say which
        // label was wrong.
        SCOPED_TRACE(row.text.toStdString());
        QLabel* label = nullptr;
        for (QLabel* l : labels)
            if (l->text() == row.text) label = l;
        ASSERT_TRUE(label);
        EXPECT_EQ(label->font().pixelSize(), row.pixel_size);
        EXPECT_EQ(label->font().bold(), row.bold);
        const QColor shown = label->palette().color(label->foregroundRole());
        // A default-constructed QColor is invalid, which is how a row asks for the theme's colour.
        EXPECT_EQ(shown, row.color.isValid() ? row.color : theme_text);
    }
}

TEST_F(DialogTest, AboutWordingIsTheMakersOwn) {
    QDialog* dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    const QString description =
        dialog->findChild<QLabel*>(QStringLiteral("about_description"))->text();
    // Two sentences, each ending in a full stop.
    EXPECT_EQ(description.count(QLatin1Char('.')), 2);
    EXPECT_TRUE(description.endsWith(QLatin1Char('.')));
    EXPECT_TRUE(description.contains(QStringLiteral("Morvane AI")));
    const QString rights = dialog->findChild<QLabel*>(QStringLiteral("about_rights"))->text();
    EXPECT_FALSE(rights.contains(QLatin1Char('\n')));
    EXPECT_TRUE(rights.contains(QStringLiteral("Morvane AI")));
}

TEST_F(DialogTest, AboutWidgetsHaveTheirWidthsAndPaddings) {
    QDialog* dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* separator = dialog->findChild<QWidget*>(QStringLiteral("about_separator"));
    auto* frame = dialog->findChild<QWidget*>(QStringLiteral("about_description_frame"));
    auto* description = dialog->findChild<QLabel*>(QStringLiteral("about_description"));
    auto* website_btn = dialog->findChild<QPushButton*>(QStringLiteral("website_btn"));
    auto* close_btn = dialog->findChild<QPushButton*>(QStringLiteral("close_btn"));
    ASSERT_TRUE(separator && frame && description && website_btn && close_btn);

    EXPECT_EQ(separator->height(), 2);
    EXPECT_EQ(separator->x(), 50);
    // 50 on each side: 450 wide in a dialog of 550.
    EXPECT_EQ(separator->width(), dialog->width() - 100);
    EXPECT_EQ(separator->palette().color(separator->backgroundRole()), QColor(0x4d, 0x4d, 0x4d));
    EXPECT_EQ(frame->x(), 40);
    EXPECT_EQ(frame->width(), dialog->width() - 80);
    EXPECT_TRUE(description->wordWrap());
    EXPECT_LE(description->width(), 400);
    // Wrapped onto several lines, and every line shown.
    const QRect needed = description->fontMetrics().boundingRect(
        QRect(0, 0, description->width(), 10000), Qt::TextWordWrap | Qt::AlignCenter,
        description->text());
    // The 10000-high rectangle leaves the wrapped height unrestricted, so more than two line
    // heights means the text really needed several lines.
    EXPECT_GT(needed.height(), 2 * description->fontMetrics().height());
    EXPECT_GE(description->height(), needed.height());
    EXPECT_EQ(website_btn->width(), 200);
    EXPECT_EQ(close_btn->width(), 150);
    // Everything is centred.
    for (QWidget* w : {static_cast<QWidget*>(description), static_cast<QWidget*>(website_btn),
                       static_cast<QWidget*>(close_btn)}) {
        // The description may sit inside a frame, so its own x() would not be comparable. Mapping
        // puts all three widgets in the dialog's coordinates.
        const QRect r(w->mapTo(dialog, QPoint(0, 0)), w->size());
        EXPECT_NEAR(r.center().x(), dialog->rect().center().x(), 1) << w->objectName().toStdString();
    }
    // The whole stack fits in the opening size.
    EXPECT_LE(close_btn->y() + close_btn->height() + 10, dialog->height());
}

TEST_F(DialogTest, WebsiteButtonOpensTheMakersSiteAndLeavesTheDialogOpen) {
    UrlCatcher catcher;
    // Handlers belong to the whole process, not to this window, and this one keeps a real browser
    // from starting.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QPointer<QDialog> dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* website_btn = dialog->findChild<QPushButton*>(QStringLiteral("website_btn"));
    ASSERT_TRUE(website_btn);
    EXPECT_EQ(website_btn->text(), visit_text());

    QTest::mouseClick(website_btn, Qt::LeftButton);
    QCoreApplication::processEvents();
    // If the click had closed the dialog, its pending delete would run here and the QPointer
    // checked below would be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Taken off before the asserts that follow, since a failing one leaves the function and the
    // handler would stay for later tests.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(),
              QUrl(QStringLiteral("https://") + QString::fromUtf8(quellix::config::maker_host)));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());
}

TEST_F(DialogTest, WebsiteThatCannotBeOpenedShowsItsAddressToCopy) {
    QList<QUrl> asked;
    // Returning false reports that the address could not be opened. Replacing the window's
    // function makes that happen without touching the desktop.
    window_.open_url = [&](const QUrl& url) {
        asked << url;
        return false;
    };
    QPointer<QDialog> dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* website_btn = dialog->findChild<QPushButton*>(QStringLiteral("website_btn"));
    ASSERT_TRUE(website_btn);
    QTest::mouseClick(website_btn, Qt::LeftButton);

    const QString address = QStringLiteral("https://") + QString::fromUtf8(quellix::config::maker_host);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.front(), QUrl(address));
    // The click has already returned while the box is up, so the box does not run a loop of its
    // own, and being the active modal widget it now lies on top of About.
    QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Error"));
    EXPECT_TRUE(box->text().endsWith(QLatin1Char('\n') + address)) << box->text().toStdString();
    EXPECT_TRUE(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The label that shows it lets the address be selected and copied.
    bool selectable = false;
    // The flag on the box is only a setting; this finds the label that displays the text and
    // checks that the flag reached it.
    for (QLabel* label : box->findChildren<QLabel*>())
        if (label->text() == box->text())
            selectable = label->textInteractionFlags() & Qt::TextSelectableByMouse;
    EXPECT_TRUE(selectable);

    box->done(QMessageBox::Ok);
    // Same polling as wait_destroyed, which takes a QPointer<QDialog> and so cannot watch this
    // pointer.
    EXPECT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return box.isNull();
    }));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    // Modality goes back to About once the box is gone, rather than to the main window.
    EXPECT_EQ(QApplication::activeModalWidget(), dialog.data());
}

TEST_F(DialogTest, EnterClosesAboutRatherThanOpeningTheBrowser) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QPointer<QDialog> dialog = open(kAbout);
    ASSERT_TRUE(dialog);
    // Active and not just exposed: only the active window has a focus widget, and the key is sent
    // to that widget.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), QStringLiteral("close_btn"));
    QTest::keyClick(focused, Qt::Key_Return);
    // Stored rather than asserted, so the handler is removed whatever the outcome.
    const bool destroyed = wait_destroyed(dialog);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(catcher.urls.isEmpty());
}

}  // namespace

#include "dialogs_test.moc"
