// The window as a desktop program, offscreen: files dropped on it, its keyboard shortcuts,
// Tab focus with a visible mark, and what a screen reader is told.

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/appearance.h"
#include "app/quellix_app.h"
#include "app/scroll_frame.h"
#include "support/qt_wait.h"

namespace {

using quellix::testing::wait_until;

// An address on loopback where nothing listens: an analysis fails at once, and never
// reaches a service someone else runs.
QuellixAPI refusing_api() {
    // Used only when no socket can be made or bound below.
    int port = 9;  // discard: closed on a test machine
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, which asks the kernel to pick a free one. getsockname
    // then reads the choice back in network byte order.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // The socket never listened, and closing it gives the port up, so a connection to it is
    // refused at once instead of timing out.
    if (fd >= 0) ::close(fd);
    return QuellixAPI("http://127.0.0.1:" + std::to_string(port));
}

// Runs `action` while a timer closes every message box it opens; returns their titles,
// which `action` may watch as they come.
std::vector<QString> run_closing_boxes(
    const std::function<void(const std::vector<QString>& titles)>& action) {
    std::vector<QString> titles;
    QTimer closer;
    closer.setInterval(5);
    QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
        // A modal box runs its own event loop, in which this timer still fires. Modal widgets of
        // other kinds are left open.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Recorded before the box is closed, so code waiting on the titles sees it as soon as
            // control comes back.
            titles.push_back(box->windowTitle());
            box->done(QMessageBox::Ok);
        }
    });
    closer.start();
    // The timer needs a running event loop, so the action must open a modal box or process events
    // itself, otherwise nothing is closed.
    action(titles);
    closer.stop();
    return titles;
}

bool wait_destroyed(const QPointer<QDialog>& dialog) {
    return wait_until([&] {
        // Objects given to deleteLater go away only when this event is delivered, and processing
        // events by hand does not deliver it, so it is sent explicitly on each poll.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return dialog.isNull();
    }, std::chrono::seconds(5));
}

// The defaults are those of a refused drop.
struct DropOutcome {
    bool enter_accepted = false;
    Qt::DropAction enter_action = Qt::IgnoreAction;
    bool drop_accepted = false;
    Qt::DropAction drop_action = Qt::IgnoreAction;
};

// Sends what the platform sends for a drag that ends over the window's centre.
DropOutcome drag_and_drop(QuellixApp& window, const QMimeData& mime,
                          Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction,
                          Qt::DropAction proposed = Qt::MoveAction) {
    const QPoint at = window.rect().center();
    DropOutcome outcome;
    QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    // The proposal is a move unless the caller says otherwise, so a copy in the outcome can only
    // be the window's own choice.
    enter.setDropAction(proposed);
    // Cleared before sending, so that acceptance can come only from the window's handler.
    enter.ignore();
    QCoreApplication::sendEvent(&window, &enter);
    outcome.enter_accepted = enter.isAccepted();
    outcome.enter_action = enter.dropAction();

    // Sent even when the enter was refused, which a platform would not do: the drop handler has to
    // refuse by itself too.
    QDropEvent drop(QPointF(at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(proposed);
    drop.ignore();
    QCoreApplication::sendEvent(&window, &drop);
    outcome.drop_accepted = drop.isAccepted();
    outcome.drop_action = drop.dropAction();
    return outcome;
}

// Gives each test a temporary working directory with two images in it. The members outlive
// TearDown, so the directory is removed only after the analyses have ended and the old working
// directory is back.
class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        old_cwd_ = QDir::currentPath();
        // Anything written to a relative path lands in the temporary directory.
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        image_ = make_image(QStringLiteral("photo.png"), QSize(64, 48), Qt::red);
        // Differs from the first image in size and colour, so that a mix-up of the two shows in
        // the caption or the pixels.
        other_image_ = make_image(QStringLiteral("second.png"), QSize(30, 20), Qt::blue);
        ASSERT_FALSE(image_.isEmpty());
        ASSERT_FALSE(other_image_.isEmpty());
    }
    void TearDown() override {
        // The count is static and covers every window. The windows are locals of the test and
        // already gone here, while an analysis they started may still be running.
        ASSERT_TRUE(wait_until([] { return QuellixApp::analyses_in_flight() == 0; }));
        QCoreApplication::processEvents();
        QDir::setCurrent(old_cwd_);
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // Returns the full path, or an empty string when saving fails, so callers must check it before
    // use.
    QString make_image(const QString& name, QSize size, Qt::GlobalColor colour) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        return image.save(path(name)) ? path(name) : QString();
    }

    QString make_file(const QString& name, const QByteArray& bytes) {
        QFile file(path(name));
        // A short write counts as a failure as well, and gives an empty path.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
        return path(name);
    }

    static void show_active(QuellixApp& window) {
        window.show();
        window.activateWindow();
        // Shortcuts act only in the active window, so keys sent earlier would be lost. A failed
        // assertion marks the test as failed but returns only from this helper.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QTemporaryDir dir_;
    QString old_cwd_;
    QString image_;
    QString other_image_;
};

// ---------------------------------------------------------------- drag and drop

TEST_F(DesktopTest, DroppedImageFileLoadsAsACopy) {
    QuellixApp window(refusing_api());
    // The events keep just a pointer to the data, so it must outlive both of them.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(image_)});
    const DropOutcome outcome = drag_and_drop(window, mime);
    EXPECT_TRUE(outcome.enter_accepted);
    EXPECT_EQ(outcome.enter_action, Qt::CopyAction);
    EXPECT_TRUE(outcome.drop_accepted);
    // Never a move: the source must not delete the user's file.
    EXPECT_EQ(outcome.drop_action, Qt::CopyAction);

    // The load may come after the drop event has returned, so it is waited for, not expected at
    // once.
    ASSERT_TRUE(wait_until([&] { return window.image_load_count == 1; }));
    EXPECT_EQ(window.current_image_path, image_);
    EXPECT_TRUE(window.analyze_btn->isEnabled());
    EXPECT_TRUE(window.info_label->text().contains(QStringLiteral("photo.png")));
    EXPECT_TRUE(QFile::exists(image_));
}

// Pixels of the well's outline (its top edge) in the accent colour.
int outlined_pixels(QuellixApp& window) {
    // Grabbing renders the widget afresh, so the result shows its present state without waiting
    // for a paint event.
    const QImage shot = window.image_frame->grab().toImage();
    int n = 0;
    // Counts the top row only, without ten pixels at either end, and only exact matches: a blended
    // colour does not count.
    for (int x = 10; x < shot.width() - 10; ++x)
        n += shot.pixelColor(x, 0) == QColor(QString::fromLatin1(quellix::theme::accent));
    return n;
}

TEST_F(DesktopTest, WellIsOutlinedWhileAFileItTakesIsDraggedOver) {
    QuellixApp window(refusing_api());
    window.show();
    // The window has to be laid out before the size of the well means anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize well = window.image_frame->size();
    const QPoint at = window.rect().center();
    // Sends an enter with no drop after it, so the state during the drag can be looked at.
    auto enter = [&](const QMimeData& mime) {
        QDragEnterEvent event(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        event.ignore();
        QCoreApplication::sendEvent(&window, &event);
        return event.isAccepted();
    };
    auto leave = [&] {
        QDragLeaveEvent event;
        QCoreApplication::sendEvent(&window, &event);
    };
    EXPECT_EQ(outlined_pixels(window), 0);

    // A remote image is refused, and a refused drag must not light the outline either.
    QMimeData remote;
    remote.setUrls({QUrl(QStringLiteral("https://example.com/photo.png"))});
    EXPECT_FALSE(enter(remote));
    EXPECT_EQ(outlined_pixels(window), 0);
    leave();

    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(image_)});
    ASSERT_TRUE(enter(file));
    // A quarter of the width tells an outline from a few stray pixels: a well 400 wide needs more
    // than 100.
    EXPECT_GT(outlined_pixels(window), well.width() / 4);
    EXPECT_EQ(window.image_frame->size(), well);  // the outline moves nothing
    leave();
    EXPECT_EQ(outlined_pixels(window), 0);

    ASSERT_TRUE(enter(file));
    // A drop ends a drag without any leave event, so the drop handler has to clear the outline
    // itself.
    drag_and_drop(window, file);
    EXPECT_EQ(outlined_pixels(window), 0);
    EXPECT_TRUE(wait_until([&] { return window.image_load_count == 1; }));
}

// Two windows take the same file by the two routes, and everything the user sees of the load is
// then compared.
TEST_F(DesktopTest, DropLoadsExactlyAsSelectImageDoes) {
    QuellixApp dropped_on(refusing_api());
    QuellixApp selected_in(refusing_api());
    dropped_on.show();
    selected_in.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dropped_on));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&selected_in));

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(image_)});
    drag_and_drop(dropped_on, mime);
    ASSERT_TRUE(wait_until([&] { return dropped_on.image_load_count == 1; }));

    // Stands in for the native file dialog, which would block the test.
    selected_in.open_file_dialog = [&](QWidget*, const QString&, const QString&) { return image_; };
    selected_in.select_image();

    // Only the drop was waited for: select_image must have finished its load by the time it
    // returns.
    EXPECT_EQ(dropped_on.current_image_path, selected_in.current_image_path);
    EXPECT_EQ(dropped_on.info_label->text(), selected_in.info_label->text());
    EXPECT_EQ(dropped_on.current_image.size(), selected_in.current_image.size());
    EXPECT_EQ(dropped_on.current_image.toImage(), selected_in.current_image.toImage());
    EXPECT_EQ(dropped_on.analyze_btn->isEnabled(), selected_in.analyze_btn->isEnabled());
}

struct RefusedDrop {
    const char* what;
    // Fills the dragged data for one case, given the temporary directory and the path of a valid
    // image. A case changes one thing about an acceptable drop, so the refusal has a single cause.
    std::function<void(QMimeData&, const QTemporaryDir&, const QString& image)> fill;
    Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction;
};

TEST_F(DesktopTest, RefusedDropsChangeNothing) {
    const std::vector<RefusedDrop> cases = {
        {"a remote address",
         [](QMimeData& m, const QTemporaryDir&, const QString&) {
             m.setUrls({QUrl(QStringLiteral("https://example.com/photo.png"))});
         }},
        {"a file that does not exist",
         [](QMimeData& m, const QTemporaryDir& dir, const QString&) {
             m.setUrls({QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.png")))});
         }},
        {"text naming a file",
         [](QMimeData& m, const QTemporaryDir&, const QString& image) { m.setText(image); }},
        {"image data, not a file",
         [](QMimeData& m, const QTemporaryDir&, const QString& image) {
             m.setImageData(QImage(image));
         }},
        {"no URL at all", [](QMimeData& m, const QTemporaryDir&, const QString&) { m.setUrls({}); }},
        {"a file offered for moving only",
         [](QMimeData& m, const QTemporaryDir&, const QString& image) {
             // The file itself is fine and only the offered action is wrong: the window takes
             // copies, and this source allows none.
             m.setUrls({QUrl::fromLocalFile(image)});
         },
         Qt::MoveAction},
    };

    QuellixApp window(refusing_api());
    // Loaded first so there is a state to lose. It is the other image, so a wrongly taken drop of
    // the first would change the path, caption and preview.
    window.load_image(other_image_);
    ASSERT_EQ(window.image_load_count, 1u);
    const QString caption = window.info_label->text();
    const QImage preview = window.current_image.toImage();
    QWidget* idle = window.results_frame->findChild<QLabel*>(QStringLiteral("idle_message"));
    ASSERT_TRUE(idle);
    // Becomes null when the label is destroyed, which tells a results area left alone from one
    // rebuilt with the same look.
    const QPointer<QWidget> idle_message(idle);

    // One window goes through all the cases, so each is also checked against what the earlier ones
    // might have left behind.
    for (const RefusedDrop& c : cases) {
        SCOPED_TRACE(c.what);
        QMimeData mime;
        c.fill(mime, dir_, image_);
        DropOutcome outcome;
        // Should a refusal open a message box, it is closed and its title recorded, so the test
        // fails instead of hanging.
        const std::vector<QString> boxes =
            run_closing_boxes([&](const std::vector<QString>&) {
                outcome = drag_and_drop(window, mime, c.actions);
                // Gives a load queued by the drop a chance to run before the checks.
                for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            });
        EXPECT_FALSE(outcome.enter_accepted);
        EXPECT_FALSE(outcome.drop_accepted);
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(window.image_load_count, 1u);
        EXPECT_EQ(window.current_image_path, other_image_);
        EXPECT_EQ(window.info_label->text(), caption);
        EXPECT_EQ(window.current_image.toImage(), preview);
        // The results area was not rebuilt either.
        EXPECT_TRUE(idle_message);
    }
}

TEST_F(DesktopTest, DroppedFileThatIsNoImageGetsTheLoadErrorAndKeepsThePreview) {
    QuellixApp window(refusing_api());
    window.load_image(image_);
    const QImage preview = window.current_image.toImage();
    // The name has an image suffix, so only reading the contents shows that it is no image.
    const QString not_an_image = make_file(QStringLiteral("notes.png"), "just some text\n");
    ASSERT_FALSE(not_an_image.isEmpty());

    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(not_an_image)});
    DropOutcome outcome;
    const std::vector<QString> boxes = run_closing_boxes([&](const std::vector<QString>& seen) {
        outcome = drag_and_drop(window, mime);
        // Waits inside the action, while the closing timer is still running. The box may open only
        // after the drop has returned.
        wait_until([&] { return !seen.empty(); }, std::chrono::seconds(5));
    });
    // The drop is accepted all the same: the failure belongs to the load and is reported by the
    // box.
    EXPECT_TRUE(outcome.drop_accepted);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.front(), QStringLiteral("Error"));
    EXPECT_EQ(window.current_image.toImage(), preview);
    EXPECT_TRUE(window.info_label->text().contains(QStringLiteral("photo.png")));
}

TEST_F(DesktopTest, NoWidgetInTheWindowTakesADropAwayFromIt) {
    // A drop goes to the innermost widget under the cursor that accepts drops; if only the
    // window does, a drop anywhere on it reaches the window.
    QuellixApp window(refusing_api());
    window.load_image(image_);
    const auto ok = [](const char* json) {
        return EndpointResult{true, 200, Payload::parse(json), std::nullopt};
    };
    // With a preview loaded and two answers shown, the widgets made for results are among the
    // children checked below.
    window._display_results({ok(R"({"raw_score":0.8,"confidence":0.9,"threshold":0.5})"),
                             ok(R"({"exif_data":{"Make":"Canon","Software":"Editor"}})"), {}});
    EXPECT_TRUE(window.acceptDrops());
    // The search covers children at every depth, not only direct ones.
    for (QWidget* child : window.findChildren<QWidget*>())
        EXPECT_FALSE(child->acceptDrops()) << child->metaObject()->className() << " "
                                           << child->objectName().toStdString();
}

// ---------------------------------------------------------------- keyboard

TEST_F(DesktopTest, CtrlOOpensSelectImageAndLoadsTheChoice) {
    QuellixApp window(refusing_api());
    show_active(window);
    int asked = 0;
    QString title;
    // Left empty at first, which is what a cancelled dialog returns. The callback reads it by
    // reference, so setting it later changes the next answer.
    QString answer;
    window.open_file_dialog = [&](QWidget*, const QString& t, const QString&) {
        ++asked;
        title = t;
        return answer;
    };

    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(title, QStringLiteral("Select Image"));
    EXPECT_EQ(window.image_load_count, 0u);  // cancelled

    answer = image_;
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(window.current_image_path, image_);

    // A plain O is not the shortcut.
    QTest::keyClick(&window, Qt::Key_O);
    // Still two: the last key press did not ask again.
    EXPECT_EQ(asked, 2);
}

struct AnalyzeKey {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};

TEST_F(DesktopTest, CtrlEnterPressesAnalyzeOnlyWhenItIsEnabled) {
    // Qt has separate key codes for Return and Enter, and the keypad adds a modifier that is part
    // of the key combination, so each way of pressing it needs its own row.
    const AnalyzeKey keys[] = {
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier},
        {"Ctrl+Enter", Qt::Key_Enter, Qt::ControlModifier},
        {"Ctrl+Enter on the keypad", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier},
    };
    for (const AnalyzeKey& k : keys) {
        SCOPED_TRACE(k.name);
        // A new window for each key, so the run count starts at zero.
        QuellixApp window(refusing_api());
        show_active(window);
        QTest::keyClick(&window, k.key, k.modifiers);
        EXPECT_EQ(window.analysis_run_count, 0u) << "no image yet";

        window.load_image(image_);
        QTest::keyClick(&window, k.key, k.modifiers);
        // The run is counted and the button disabled within the key press itself, so neither is
        // waited for.
        EXPECT_EQ(window.analysis_run_count, 1u);
        EXPECT_FALSE(window.analyze_btn->isEnabled());
        // A second press while the run is under way starts nothing.
        QTest::keyClick(&window, k.key, k.modifiers);
        EXPECT_EQ(window.analysis_run_count, 1u);
        // The analysis fails against the refusing address, and a failed run must enable the button
        // again. Waiting also lets the run end before the window is destroyed.
        ASSERT_TRUE(wait_until([&] { return window.analyze_btn->isEnabled(); }));
    }

    // Return without Ctrl is not the shortcut.
    QuellixApp window(refusing_api());
    show_active(window);
    window.load_image(image_);
    // Keeps the focus off the buttons, so the key is not delivered to one of them.
    window.results_frame->setFocus();
    QTest::keyClick(&window, Qt::Key_Return);
    EXPECT_EQ(window.analysis_run_count, 0u);
}

TEST_F(DesktopTest, F1OpensHelpEscapeClosesItAndTheWindowKeysWaitMeanwhile) {
    QuellixApp window(refusing_api());
    show_active(window);
    window.load_image(image_);
    int asked = 0;
    window.open_file_dialog = [&](QWidget*, const QString&, const QString&) {
        ++asked;
        return QString();
    };

    QTest::keyClick(&window, Qt::Key_F1);
    const auto dialogs = window.findChildren<QDialog*>(QStringLiteral("help_dialog"));
    ASSERT_EQ(dialogs.size(), 1);
    // The dialog is destroyed when it closes, and a plain pointer would then dangle.
    QPointer<QDialog> help = dialogs.front();
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));

    // While Help is open the window's shortcuts do nothing.
    QTest::keyClick(help, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(help, Qt::Key_Return, Qt::ControlModifier);
    // F1 would otherwise open a second Help over the first, which the count of dialogs below rules
    // out.
    QTest::keyClick(help, Qt::Key_F1);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(window.analysis_run_count, 0u);
    // Counts dialogs of any kind, so a message box from a blocked shortcut would show up as well.
    EXPECT_EQ(window.findChildren<QDialog*>().size(), 1);

    QTest::keyClick(help, Qt::Key_Escape);
    // Closing must destroy the dialog: one that is merely hidden would pile up as a child of the
    // window.
    EXPECT_TRUE(wait_destroyed(help));
}

TEST_F(DesktopTest, EscapeClosesAbout) {
    QuellixApp window(refusing_api());
    show_active(window);
    window.show_about();
    const auto dialogs = window.findChildren<QDialog*>(QStringLiteral("about_dialog"));
    ASSERT_EQ(dialogs.size(), 1);
    QPointer<QDialog> about = dialogs.front();
    ASSERT_TRUE(QTest::qWaitForWindowActive(about));
    QTest::keyClick(about, Qt::Key_Escape);
    EXPECT_TRUE(wait_destroyed(about));
}

// ---------------------------------------------------------------- focus

TEST_F(DesktopTest, TabReachesEveryButtonAndFocusIsVisible) {
    QuellixApp window(refusing_api());
    show_active(window);
    window.load_image(image_);
    const std::vector<QPushButton*> buttons = {window.help_btn, window.about_btn,
                                               window.select_btn, window.analyze_btn};

    // Each button drawn without and then with the focus.
    std::vector<QImage> unfocused;
    // Takes the focus away from all four buttons, so the reference pictures show none of them
    // focused.
    window.results_frame->setFocus();
    for (QPushButton* b : buttons) unfocused.push_back(b->grab().toImage());

    std::vector<QWidget*> reached;
    // Given as if by Tab, since a style may draw the focus differently after a mouse click.
    window.help_btn->setFocus(Qt::TabFocusReason);
    // Twelve presses leave room for other widgets in the Tab chain, yet end the loop if a button
    // can never be reached.
    for (int i = 0; i < 12 && reached.size() < buttons.size(); ++i) {
        QWidget* focused = QApplication::focusWidget();
        for (std::size_t b = 0; b < buttons.size(); ++b) {
            // Skips buttons that are not focused and those already checked, as the chain may wrap
            // round.
            if (focused != buttons[b] || std::count(reached.begin(), reached.end(), focused)) continue;
            reached.push_back(focused);
            const QImage with_focus = buttons[b]->grab().toImage();
            // The pixel comparison below needs pictures of equal size, and a focus mark must not
            // resize the button.
            ASSERT_EQ(with_focus.size(), unfocused[b].size());
            // A mark all round: a good share of the edge pixels change.
            int changed = 0;
            for (int x = 0; x < with_focus.width(); ++x)
                for (int y : {1, with_focus.height() - 2})
                    changed += with_focus.pixel(x, y) != unfocused[b].pixel(x, y);
            // Two rows are compared, one near the top and one near the bottom, so a button 120
            // wide has 240 pixels and more than 120 must change. A mark along one edge alone
            // cannot reach that.
            EXPECT_GT(changed, with_focus.width()) << buttons[b]->objectName().toStdString();
        }
        // Sent to whatever has the focus now, so the walk follows the real Tab order.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(reached.size(), buttons.size());
}

// ---------------------------------------------------------------- accessibility

// What a screen reader says: no emoji, no variation selectors.
bool speakable(const QString& text) {
    if (text.trimmed().isEmpty()) return false;
    // Read as whole code points: in UTF-16 an emoji above U+FFFF would come apart into two
    // surrogates, whose category says nothing about it.
    for (const uint c : text.toUcs4()) {
        const QChar::Category cat = QChar::category(char32_t(c));
        // Most emoji are in the category of other symbols. Refusing non-spacing marks also refuses
        // a letter with a separate combining accent, while a composed one passes.
        if (cat == QChar::Symbol_Other || cat == QChar::Mark_NonSpacing || c == 0xFE0F) return false;
    }
    return true;
}

QString spoken_name(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    // A widget without an accessible interface gives an empty name, which then fails the speakable
    // check.
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString spoken_description(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Description) : QString();
}

TEST_F(DesktopTest, ButtonsPreviewAndResultsHaveSpeakableNamesAndDescriptions) {
    QuellixApp window(refusing_api());
    window.show();
    EXPECT_EQ(spoken_name(window.analyze_btn), QStringLiteral("Analyze Image"));
    EXPECT_EQ(spoken_name(window.select_btn), QStringLiteral("Select Image"));
    EXPECT_EQ(spoken_name(window.help_btn), QStringLiteral("Help"));
    EXPECT_EQ(spoken_name(window.about_btn), QStringLiteral("About"));

    // The preview and the results area are no buttons, so they are added by hand. The buttons are
    // searched for, so one added to the window later is covered too.
    std::vector<QWidget*> described = {window.image_label, window.results_frame};
    for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) described.push_back(b);
    for (QWidget* w : described) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_TRUE(speakable(spoken_name(w))) << spoken_name(w).toStdString();
        // A description only has to exist, while a name must be speakable as well.
        EXPECT_FALSE(spoken_description(w).isEmpty());
    }
    // The name stays after the preview replaces the placeholder text.
    window.load_image(image_);
    EXPECT_TRUE(speakable(spoken_name(window.image_label)));
}

TEST_F(DesktopTest, EveryDialogButtonHasASpeakableName) {
    QuellixApp window(refusing_api());
    window.show();
    // Neither call blocks, so both dialogs are open together when they are looked up.
    window.show_help();
    window.show_about();
    const auto dialogs = window.findChildren<QDialog*>();
    ASSERT_EQ(dialogs.size(), 2);
    int buttons = 0;
    for (QDialog* dialog : dialogs) {
        for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>()) {
            ++buttons;
            EXPECT_TRUE(speakable(spoken_name(b)))
                << dialog->objectName().toStdString() << ": " << spoken_name(b).toStdString();
        }
        // Deleted only after its buttons have been checked. The list being walked is a copy, so
        // removing a child from the window does not disturb the loop.
        delete dialog;
    }
    EXPECT_GE(buttons, 3);  // Close twice and the website button
}

}  // namespace

namespace {

TEST_F(DesktopTest, VerdictBannerSpeaksItsVerdict) {
    // One score for each band, 0.1, 0.3, 0.5 and 0.7, with no threshold in the answers.
    const struct {
        const char* answer;
        const char* verdict;
    } bands[] = {
        {R"({"raw_score":0.1,"confidence":0.9})", "AUTHENTIC"},
        {R"({"raw_score":0.3,"confidence":0.6})", "LIKELY AUTHENTIC"},
        {R"({"raw_score":0.5,"confidence":0.6})", "SUSPICIOUS"},
        {R"({"raw_score":0.7,"confidence":0.9})", "DEEPFAKE DETECTED"},
    };
    QuellixApp window(refusing_api());
    window.show();
    for (const auto& band : bands) {
        SCOPED_TRACE(band.verdict);
        // The same window shows each answer in turn, without metadata, so every call has to
        // replace the banner before it.
        window._display_results(
            {EndpointResult{true, 200, Payload::parse(band.answer), std::nullopt}, std::nullopt, {}});
        // Finds the first child of that name, so an old banner still in place would give the
        // previous verdict and fail the check.
        auto* banner = window.results_frame->findChild<QWidget*>(QStringLiteral("verdict_banner"));
        auto* label = window.results_frame->findChild<QLabel*>(QStringLiteral("verdict_label"));
        ASSERT_TRUE(banner);
        ASSERT_TRUE(label);
        // The banner adds a prefix that the label inside it does not have, so the two names are
        // checked apart.
        EXPECT_EQ(spoken_name(banner), QStringLiteral("Verdict: ") + QLatin1String(band.verdict));
        EXPECT_EQ(spoken_name(label), QLatin1String(band.verdict));
        // What is shown keeps its glyph.
        EXPECT_TRUE(label->text().endsWith(QLatin1Char(' ') + QLatin1String(band.verdict)));
        // The glyph makes the visible text unfit for speech, which shows that the spoken name was
        // set separately and not taken from the label.
        EXPECT_FALSE(speakable(label->text()));
    }
}

}  // namespace
