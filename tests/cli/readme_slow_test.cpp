// The README's hand-run section, typed as a person types it: every shell block in order,
// in one bash session, against the built tool and world tool. What the README shows as
// output must appear:
//   # {...}             a JSON line (an event line or a report), exactly
//   # prints: TEXT      a line of TEXT (runs of spaces count as one)
//   # ... press Ctrl-C  the command still running gets SIGINT here, as from a terminal
//   # ... in another shell: CMD   CMD runs here, while the command goes on
//   (exit status N)     the command ends with N; 0 when nothing is said
// A trailing "(...)" after three spaces or more is a note, not output. Comment lines of
// any other form are prose. `make` lines are left out (the tree is built), and the
// world's path /tmp/mac becomes a directory of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/world/world.h"
#include "tests/support/child.h"
#include "tests/support/deadline.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Action {
    enum Kind { expect, run, interrupt } kind;
    std::string text;
};

struct Step {
    std::string command;
    std::vector<Action> actions;
    int status = 0;
    bool background() const {
        for (const auto& action : actions)
            if (action.kind != Action::expect) return true;
        return false;
    }
};

std::string collapse(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The JSON object at the start of `text`, if it closes on this line.
std::optional<std::string> json_object(const std::string& text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return text.substr(0, i + 1);
        }
    }
    return std::nullopt;
}

// One comment's meaning for the step it follows.
void interpret(std::string comment, Step& step) {
    std::smatch status;
    if (std::regex_search(comment, status, std::regex(R"(exit status (\d+))"))) step.status = std::stoi(status[1]);
    comment = std::regex_replace(comment, std::regex(R"(\s{3,}\(.*\)\s*$)"), "");
    if (comment.rfind("... ", 0) == 0) comment.erase(0, 4);
    if (comment.rfind("{", 0) == 0) {
        if (auto object = json_object(comment)) step.actions.push_back({Action::expect, *object});
    } else if (comment.rfind("prints: ", 0) == 0) {
        step.actions.push_back({Action::expect, collapse(comment.substr(8))});
    } else if (comment.find("Ctrl-C") != std::string::npos) {
        step.actions.push_back({Action::interrupt, ""});
    } else if (comment.rfind("in another shell: ", 0) == 0) {
        step.actions.push_back({Action::run, comment.substr(18)});
    }
}

// Splits a line into its code and a trailing comment, given whether it starts inside
// quotes; updates the quote state.
std::pair<std::string, std::optional<std::string>> split_comment(const std::string& line, char& quote) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (quote == '"' && c == '\\')
                ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\') {
            ++i;
        } else if (c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
            std::string comment = line.substr(i + 1);
            if (!comment.empty() && comment[0] == ' ') comment.erase(0, 1);
            return {line.substr(0, i), comment};
        }
    }
    return {line, std::nullopt};
}

std::vector<Step> readme_steps(const std::string& readme) {
    std::vector<Step> steps;
    std::istringstream in(readme);
    std::string line;
    bool in_block = false;
    std::string pending;  // a command whose quotes or line continuation are still open
    char quote = 0;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block && line == "```sh";
            continue;
        }
        if (!in_block) continue;
        const std::size_t first = line.find_first_not_of(' ');
        if (pending.empty() && first != std::string::npos && line[first] == '#') {
            if (!steps.empty())
                interpret(line.substr(first + 1 + (line.size() > first + 1 && line[first + 1] == ' ')), steps.back());
            continue;
        }
        auto [code, comment] = split_comment(line, quote);
        pending += code;
        const bool continued = quote != 0 || (!code.empty() && code.back() == '\\');
        if (continued) {
            pending += "\n";
        } else if (pending.find_first_not_of(" \n") != std::string::npos) {
            steps.push_back({pending, {}, 0});
            pending.clear();
        } else {
            pending.clear();
        }
        if (comment && !steps.empty() && !continued) interpret(*comment, steps.back());
    }
    return steps;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The bash session the README's lines are typed into, and the transcript of everything
// it and its commands write (stderr joined to stdout), line by line.
class Session {
public:
    Session(const fs::path& home, const fs::path& world) : world_(world) {
        // bash reads its script from fd 3 as it is written, so commands run one by one
        // and none of them reads the script as its input.
        const std::string path = fs::path(test_support::tool_path()).parent_path().string() + ":" + std::getenv("PATH");
        shell_ = std::make_unique<test_support::Child>(
            std::vector<std::string>{"/bin/bash", "-c", "exec bash --noprofile --norc /dev/fd/3 3<&0 0</dev/null"},
            std::map<std::string, std::string>{{"MACSIM_ROOT", ""}, {"PATH", path}});
        type("exec 2>&1");
        type("cd '" + home.string() + "'");
        // sox only turns the capture into a WAV file; the demo's packages bring it.
        type("command -v sox >/dev/null || sox() { echo 'readme test: no sox here'; }");
    }

    ~Session() {
        shell_.reset();  // kills the shell; what it started ends with its parent
        // The world's apps were launched detached: quit them.
        const char* saved = std::getenv("MACSIM_ROOT");
        const std::string restore = saved ? saved : "";
        ::setenv("MACSIM_ROOT", world_.c_str(), 1);
        std::vector<pid_t> running;
        if (fs::is_directory(world_ / ".macsim"))
            for (const auto& app : world::running_apps())
                if (world::process_alive(app.pid, app.start_time)) running.push_back(app.pid);
        for (pid_t pid : running)
            test_support::run({test_support::macsim_path(), "app", "quit", std::to_string(pid)},
                              {{"MACSIM_ROOT", world_.string()}});
        if (saved)
            ::setenv("MACSIM_ROOT", restore.c_str(), 1);
        else
            ::unsetenv("MACSIM_ROOT");
    }

    void type(const std::string& line) { ASSERT_TRUE(shell_->write_stdin(line + "\n")) << line; }

    // Waits for a line equal to `expected` (runs of spaces counted as one) after the last
    // line matched; false when it does not come within the time.
    bool expect(const std::string& expected, std::chrono::milliseconds timeout = 30s) {
        const test_support::Deadline deadline(timeout);
        const std::string wanted = collapse(expected);
        while (true) {
            for (; next_ < lines_.size(); ++next_) {
                if (collapse(lines_[next_]) == wanted) {
                    ++next_;
                    return true;
                }
            }
            if (deadline.passed()) return false;
            read_more(deadline);
        }
    }

    // Waits for the marker line `name STATUS`; the status, or none when it did not come.
    std::optional<int> marker(const std::string& name, std::chrono::milliseconds timeout = 30s) {
        const test_support::Deadline deadline(timeout);
        while (true) {
            for (; next_ < lines_.size(); ++next_) {
                if (lines_[next_].rfind(name + " ", 0) == 0) return std::stoi(lines_[next_++].substr(name.size() + 1));
            }
            if (deadline.passed()) return std::nullopt;
            read_more(deadline);
        }
    }

    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += "  | " + line + "\n";
        return all + "  | " + partial_;
    }

private:
    void read_more(const test_support::Deadline& deadline) {
        partial_ += shell_->read_out_some(65536, std::chrono::milliseconds(std::min(deadline.left_ms(), 100)));
        for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
    }

    fs::path world_;
    std::unique_ptr<test_support::Child> shell_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
    std::string partial_;
};

TEST(Readme, HandRunSectionWorksAsWritten) {
    std::ifstream file(fs::path(SOURCE_DIR) / "README.md");
    const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t section = readme.find("## Running the tool by hand");
    ASSERT_NE(section, std::string::npos);
    const std::vector<Step> steps = readme_steps(readme.substr(section, readme.find("\n## ", section + 1) - section));
    ASSERT_GT(steps.size(), 15U) << "the section's commands were not found";

    std::string pattern = (fs::temp_directory_path() / "readme-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path home(pattern);
    const fs::path world = home / "mac";
    {
        Session session(home, world);
        int number = 0;
        for (const Step& step : steps) {
            const std::string command = replace_all(step.command, "/tmp/mac", world.string());
            if (command.rfind("make", 0) == 0) continue;
            const std::string done = "@@done-" + std::to_string(++number);
            const std::string where = "\n  at: " + step.command + "\n  transcript:\n";
            if (!step.background()) {
                session.type(command);
                session.type("echo " + done + " $?");
            } else {
                session.type(command + " & readme_job=$!");
            }
            bool waited = false;
            for (const Action& action : step.actions) {
                switch (action.kind) {
                    case Action::expect:
                        ASSERT_TRUE(session.expect(action.text))
                            << "no line " << action.text << where << session.transcript();
                        break;
                    case Action::run: {
                        const std::string ran = done + "-run";
                        session.type(replace_all(action.text, "/tmp/mac", world.string()) + "; echo " + ran + " $?");
                        ASSERT_EQ(session.marker(ran), 0) << action.text << where << session.transcript();
                        break;
                    }
                    case Action::interrupt:
                        session.type("kill -INT $readme_job; wait $readme_job; echo " + done + " $?");
                        waited = true;
                        break;
                }
            }
            if (step.background() && !waited) session.type("wait $readme_job; echo " + done + " $?");
            EXPECT_EQ(session.marker(done), step.status) << where << session.transcript();
        }
    }
    fs::remove_all(home);
}

}  // namespace
