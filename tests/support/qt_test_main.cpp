#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include <gtest/gtest.h>

namespace {

// Each test gets a data folder of its own, so no test sees the checks another one recorded
// (a "checked before" line arriving late would change what it draws).
class DataFolderPerTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        folder = std::make_unique<QTemporaryDir>();
        if (folder->isValid()) qputenv("XDG_DATA_HOME", QFile::encodeName(folder->path()));
    }
    void OnTestEnd(const ::testing::TestInfo&) override { folder.reset(); }

private:
    std::unique_ptr<QTemporaryDir> folder;
};

}  // namespace

// Every widget test needs one QApplication for the whole program.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window keeps user settings (the last image folder); tests keep theirs apart from
    // the user's own, in a folder of their own.
    QTemporaryDir config;
    if (config.isValid()) qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    // Likewise the history of checks, which lives in the user's data folder.
    QTemporaryDir data;
    if (data.isValid()) qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DataFolderPerTest);
    return RUN_ALL_TESTS();
}
