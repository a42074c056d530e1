/*
 * Keeps named clock readings in memory and writes them out as one line when the object is
 * destroyed, so file access stays outside the marked stretch. The environment switch is resolved
 * separately, and the chosen path is handed to the constructor.
 */
#include "tavrin-service/front/ReloadTimeline.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrin::service::front {

namespace {

std::int64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

}  // namespace

const std::optional<std::filesystem::path>& ReloadTimeline::destination() {
    static const std::optional<std::filesystem::path> file =
        switchedFile(std::getenv("TAVRIN_FRONT_TIMELINE"), ::geteuid() == 0);
    return file;
}

std::optional<std::filesystem::path> ReloadTimeline::switchedFile(const char* value,
                                                                  bool privileged) {
    // The null test must precede the dereference; an empty value fails on its terminator and so
    // counts as off.
    if (privileged || value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

ReloadTimeline::ReloadTimeline(std::filesystem::path file) : file_(std::move(file)) {}

ReloadTimeline::~ReloadTimeline() {
    const std::string text = line() + "\n";
    // One append per reload, never a link to follow; a failed write only loses the marks.
    const int fd =
        ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void ReloadTimeline::mark(const char* name) {
    // Marks beyond kMarks are dropped, which keeps both arrays in bounds.
    if (count_ == kMarks) return;
    // Only the pointer is stored, so the name must outlive this object, as a string literal does.
    names_[count_] = name;
    times_[count_] = monotonicMicroseconds();
    ++count_;
}

std::string ReloadTimeline::line() const {
    std::string out;
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) out += ' ';
        out += names_[i];
        out += '=';
        // Readings 5000000 and 5000250 for a and b give "a=5000000 b=250".
        out += std::to_string(i == 0 ? times_[0] : times_[i] - times_[0]);
    }
    return out;
}

}  // namespace tavrin::service::front
