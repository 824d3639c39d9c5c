#pragma once

// FileWalk: the files a scan takes from its command-line paths, one at a time.
//
// Folders are read as they are walked, never listed first: memory grows with the depth of
// the tree, not with the number of files. A folder's files are taken when their names carry
// an image extension (any letter case); with `recursive` its subfolders are walked too, but
// a symbolic link to a folder is never followed inside a walk. A path named on the command
// line is followed even when it is a link, since the user chose it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quellix::scan {

struct WalkItem {
    std::string path;
    std::string error;  // set when the path could not be read as a file or folder
};

class FileWalk {
public:
    // `note` hears about command-line paths that are left out (not an image file name).
    FileWalk(std::vector<std::string> paths, bool recursive,
             std::function<void(const std::string&)> note = {});

    // The next file to screen, or a path that failed; nothing once the walk is over.
    std::optional<WalkItem> next();

private:
    struct Level {
        std::filesystem::directory_iterator it;
    };

    std::optional<WalkItem> next_in_folders();
    void open_folder(const std::filesystem::path& folder);

    std::vector<std::string> paths_;
    std::size_t next_path_ = 0;
    bool recursive_;
    std::function<void(const std::string&)> note_;
    std::vector<Level> levels_;               // open folders, innermost last
    std::optional<WalkItem> pending_error_;   // a subfolder that could not be opened
};

}  // namespace quellix::scan
