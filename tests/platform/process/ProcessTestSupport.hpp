#pragma once
#include "platform/process/LineReader.hpp"
#include "platform/process/Process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform::testing {

inline ProcessOptions optionsOf(std::string executable, std::vector<std::string> arguments = {}) {
    ProcessOptions options;
    options.executable = std::move(executable);
    options.arguments = std::move(arguments);
    return options;
}

// A /bin/sh script as the child (only tests script children through a shell).
inline ProcessOptions shell(std::string script) {
    return optionsOf("/bin/sh", {"-c", std::move(script)});
}

// A /proc file's text; empty when the process is gone (even while reading it).
inline std::string readProcFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// The pids whose parent is this process, zombies included.
inline std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = readProcFile((entry.path() / "stat").string());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

// The state letter of a process (R, S, Z, ...), or 0 when there is no such process.
inline char processState(pid_t pid) {
    const auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// Waits (generously) until pid has died: gone, or a zombie left to whoever reaps orphans.
inline bool diesWithin(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const char state = processState(pid);
        if (state == 0 || state == 'Z' || state == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The next line of a child's pipe, or "<end>" at end of input.
inline std::string nextLine(LineReader& reader) {
    auto line = reader.next();
    if (!line) return "<error: " + line.error().localizedDescription + ">";
    return *line ? **line : "<end>";
}

inline std::vector<std::string> allLines(int fd) {
    std::vector<std::string> lines;
    const LineCallback collect = [&lines](std::string_view line) { lines.emplace_back(line); };
    const auto status = readLines(fd, collect);
    EXPECT_TRUE(status.ok()) << (status ? "" : status.error().localizedDescription);
    return lines;
}

// Every test leaves no child behind, running or as an unreaped zombie.
class ProcessTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(childrenOfThisProcess().empty()) << "a child process was left behind";
    }
};

}  // namespace tavrin::platform::testing
