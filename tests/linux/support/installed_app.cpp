#include "tests/linux/support/installed_app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace test_support {

InstalledApp::InstalledApp(const std::string& program, const std::string& path) : path_(path) {
    lock_fd_ = open("/tmp/meeting-audio-installed-apps.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the app lock");
    namespace fs = std::filesystem;
    if (fs::exists(path_)) return;
    for (fs::path dir = fs::path(path_).parent_path(); !fs::exists(dir); dir = dir.parent_path())
        made_dirs_.push_back(dir.string());
    fs::create_directories(fs::path(path_).parent_path());
    fs::copy_file(program, path_);
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    placed_ = true;
}

InstalledApp::~InstalledApp() {
    children_.clear();  // kills and reaps them
    if (placed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        for (const auto& dir : made_dirs_) std::filesystem::remove(dir, ignored);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
}

Child& InstalledApp::launch(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{path_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    children_.push_back(std::make_unique<Child>(argv));
    return *children_.back();
}

}  // namespace test_support
