// A real program placed where the Linux catalogue looks for a meeting app (for example
// a copy of pw-cat at /opt/zoom/zoom), so that identity is tested as it runs on a
// user's machine. Tests run as root here. The file and the directories made for it are
// removed with the object; a file already there (a real install) is never touched: the
// test is skipped instead.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace test_support {

class InstalledApp {
public:
    // Copies `program` to `path`. Holds a lock (a file in /tmp) for its lifetime, so
    // that two test processes never place the same path at once.
    InstalledApp(const std::string& program, const std::string& path);
    ~InstalledApp();
    InstalledApp(const InstalledApp&) = delete;
    InstalledApp& operator=(const InstalledApp&) = delete;

    // False when the path was taken by something else and nothing was placed.
    bool placed() const { return placed_; }
    const std::string& path() const { return path_; }

    // Starts the app with `arguments`; the child is killed and reaped with the object.
    Child& launch(const std::vector<std::string>& arguments);

private:
    std::string path_;
    std::vector<std::string> made_dirs_;  // deepest first
    int lock_fd_ = -1;                    // 0 while this app holds the process's share of the lock
    bool placed_ = false;
    std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace test_support
