/*
 * Walks the command-line paths depth first and hands back one image file, or one path that failed,
 * per call. next() uses up the open folders before it takes the next path; next_in_folders() reads
 * the innermost level and, when recursive, has open_folder() push another on top. A folder that
 * cannot be opened waits in pending_error_ until it is returned as an item.
 */
#include "cli/file_walk.h"

#include <system_error>
#include <utility>

#include "common/image_types.h"

namespace fs = std::filesystem;

namespace quellix::scan {

namespace {

bool image_name(const fs::path& path) { return has_image_extension(path.filename().native()); }

}  // namespace

FileWalk::FileWalk(std::vector<std::string> paths, bool recursive,
                   std::function<void(const std::string&)> note)
    : paths_(std::move(paths)), recursive_(recursive), note_(std::move(note)) {}

void FileWalk::open_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        pending_error_ = WalkItem{folder.string(), "Cannot read folder: " + ec.message()};
        return;
    }
    levels_.push_back({std::move(it)});
}

std::optional<WalkItem> FileWalk::next_in_folders() {
    while (!levels_.empty()) {
        if (pending_error_) return std::exchange(pending_error_, std::nullopt);
        auto& it = levels_.back().it;
        if (it == fs::directory_iterator()) {
            levels_.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        std::error_code ec;
        // The iterator moves on before the entry is looked at: open_folder() may grow levels_ and
        // leave `it` dangling.
        it.increment(ec);
        if (ec) {
            // The folder cannot be read any further; what it gave so far stands.
            pending_error_ = WalkItem{entry.path().parent_path().string(), "Cannot read folder: " + ec.message()};
            levels_.pop_back();
        }

        std::error_code type_ec;
        // symlink_status() describes the link itself, so a linked folder does not pass for a real
        // one here.
        const fs::file_status own = entry.symlink_status(type_ec);
        if (!type_ec && fs::is_directory(own)) {
            if (recursive_) open_folder(entry.path());
            continue;
        }
        if (!type_ec && fs::is_symlink(own)) {
            // Links to folders are never followed: no loops, no walking out of the tree.
            const fs::file_status target = entry.status(type_ec);
            if (!type_ec && fs::is_directory(target)) continue;
        }
        if (image_name(entry.path())) return WalkItem{entry.path().string(), {}};
    }
    // When a command-line folder fails to open, levels_ is empty and the loop is not entered; its
    // error comes out here.
    if (pending_error_) return std::exchange(pending_error_, std::nullopt);
    return std::nullopt;
}

std::optional<WalkItem> FileWalk::next() {
    for (;;) {
        if (auto item = next_in_folders()) return item;
        if (next_path_ == paths_.size()) return std::nullopt;

        const fs::path path = paths_[next_path_++];
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (!ec && fs::is_directory(status)) {
            open_folder(path);
            continue;
        }
        // The name is tested before `ec`, so a missing path without an image ending is noted and
        // left out, not returned as a failure.
        if (!image_name(path)) {
            if (note_) note_("skipping " + path.string() + ": not an image file name");
            continue;
        }
        if (ec && ec != std::errc::no_such_file_or_directory) return WalkItem{path.string(), ec.message()};
        // A missing file, and anything else with an image name, is screened and reports its
        // own failure.
        return WalkItem{path.string(), {}};
    }
}

}  // namespace quellix::scan
