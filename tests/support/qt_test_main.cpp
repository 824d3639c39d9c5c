#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// ThreadSanitizer builds: tests start programs (QProcess) while Qt's, libvips' or their
// loopback server's threads run. Each child only execs, but ThreadSanitizer may start its
// own helper thread in it first and would then kill it.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

// Every widget test needs one QApplication for the whole program.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window keeps user settings (the last image folder); tests keep theirs apart from
    // the user's own, in a folder of their own.
    QTemporaryDir config;
    if (config.isValid()) qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
