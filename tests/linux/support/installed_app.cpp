/*
 * Places a copy of a program at a given path, starts children from it and clears it all away
 * again. Objects in one process share a single flock through a count, while other processes taking
 * it wait. A share is taken before the path is examined and given back only after the children and
 * the placed file are gone.
 */
#include "tests/linux/support/installed_app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace test_support {

namespace {

// The lock between test processes, taken once per process however many apps it places
// (a second flock of the same file from the same process would wait for itself).
std::mutex lock_mutex;
int lock_fd = -1;
int lock_holders = 0;

void take_lock() {
    std::lock_guard<std::mutex> guard(lock_mutex);
    if (lock_holders++ > 0) return;
    // Close-on-exec, or a launched program would inherit the descriptor and keep the lock held
    // after its release.
    lock_fd = open("/tmp/meeting-audio-installed-apps.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0) throw std::runtime_error("cannot take the app lock");
}

void release_lock() {
    std::lock_guard<std::mutex> guard(lock_mutex);
    if (--lock_holders > 0) return;
    close(lock_fd);
    lock_fd = -1;
}

}  // namespace

InstalledApp::InstalledApp(const std::string& program, const std::string& path) : path_(path) {
    take_lock();
    lock_fd_ = 0;
    namespace fs = std::filesystem;
    if (fs::exists(path_)) return;
    // Recorded before creation, while missing directories can still be told from existing ones:
    // with only /opt present, /opt/zoom/zoom records /opt/zoom.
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
        // Not recursive, so a directory that holds anything else stays.
        for (const auto& dir : made_dirs_) std::filesystem::remove(dir, ignored);
    }
    if (lock_fd_ >= 0) release_lock();
}

Child& InstalledApp::launch(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{path_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    children_.push_back(std::make_unique<Child>(argv));
    return *children_.back();
}

}  // namespace test_support
