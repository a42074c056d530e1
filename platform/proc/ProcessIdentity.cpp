/*
 * Builds a comparable record of a live process from /proc, and later tests that record by
 * capturing the same pid again and comparing the two for equality. The capture reads stat first,
 * then the executable link, then the boot id, and returns nothing at the first piece it cannot
 * get, so a returned identity is always whole. The start time separates a reused pid from the
 * earlier process, and the boot id keeps start times counted from different boots apart.
 */
#include "platform/proc/ProcessIdentity.hpp"

#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "platform/proc/ProcProcesses.hpp"

#include <unistd.h>

#include <charconv>

namespace tavrin::platform::proc {

std::optional<std::string> currentBootID(const std::filesystem::path& procRoot) {
    auto text = files::readFile(procRoot / "sys" / "kernel" / "random" / "boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty() || text->size() > 64) return std::nullopt;
    return std::move(*text);
}

std::optional<AppUpdateProcessIdentity> captureProcessIdentity(
    pid_t pid, const std::filesystem::path& procRoot) {
    // Zero and negative pids name no process, so they are turned away before a path is built from
    // them.
    if (pid <= 0) return std::nullopt;
    auto stat = files::readFile(procRoot / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    // The name in parentheses may hold anything, spaces and ")" included: fields follow the
    // last ")".
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "12 (a) b) S 1 ..." the last ")" is the one after "b", which leaves " S 1 ...". The
    // views below point into *stat, so that string must outlive them.
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // Field 3 (state) is the first after the name; the start time is field 22.
    std::string_view fields[20];
    std::size_t count = 0;
    std::size_t pos = 0;
    // Field n of stat lands in fields[n - 3], so the start time, field 22, is fields[19]. Fewer
    // than 20 fields means a cut or foreign text and gives no identity.
    while (count < 20 && pos < rest.size()) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < rest.size() && rest[pos] != ' ') ++pos;
        if (pos > start) fields[count++] = rest.substr(start, pos - start);
    }
    if (count < 20) return std::nullopt;
    // A zombie (Z) or dead (X) process can still have a stat entry although it no longer runs.
    if (fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    std::uint64_t ticks = 0;
    const auto [end, error] =
        std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), ticks);
    // The whole field must be digits within 64 bits; a partly parsed number is refused.
    if (error != std::errc() || end != fields[19].data() + fields[19].size()) return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (perSecond <= 0) return std::nullopt;
    auto exe = executablePath(pid, procRoot);
    if (!exe) return std::nullopt;
    auto boot = currentBootID(procRoot);
    if (!boot) return std::nullopt;
    AppUpdateProcessIdentity identity;
    identity.processID = static_cast<std::int32_t>(pid);
    identity.executablePath = std::move(*exe);
    identity.startSeconds = ticks / static_cast<std::uint64_t>(perSecond);
    // With 100 ticks per second, 12345 ticks give 123 s and 45 * 1000000 / 100 = 450000
    // microseconds. Multiplying before dividing keeps the fraction that integer division would
    // drop.
    identity.startMicroseconds = (ticks % static_cast<std::uint64_t>(perSecond)) * 1000000 /
                                 static_cast<std::uint64_t>(perSecond);
    identity.bootID = std::move(*boot);
    return identity;
}

bool matchesRunningProcess(const AppUpdateProcessIdentity& identity,
                           const std::filesystem::path& procRoot) {
    // A failed capture counts as no match, so false can also mean that the process could not be
    // examined.
    const auto current = captureProcessIdentity(identity.processID, procRoot);
    return current && *current == identity;
}

}  // namespace tavrin::platform::proc
