/*
 * Tests LinuxApplicationDiscovery against a made-up machine: two folders of desktop entries, a
 * folder of programs and a directory shaped like /proc. The fixture builds all of it before each
 * test, and a helper creates a discovery object that looks only there, so the expected lists can
 * be written out in full. One test uses the real /proc with a child process instead. The rest
 * cover the icon lookup, the choice of a single path, FIFOs among the entries and the reading of
 * systemd unit names.
 */
#include "platform/apps/LinuxApplicationDiscovery.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <map>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tavrin::platform::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The extra text is added as it is, so it must consist of whole lines that each end in a newline,
// such as "NoDisplay=true\n".
std::string entry(const std::string& name, const std::string& exec, const std::string& extra = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// Desktop entry trees, a folder of programs and a /proc of our own making.
class DiscoveryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Lists are compared in order, so the collation is fixed here and not taken from the
        // machine. A failure in SetUp keeps the test body from running.
        ASSERT_TRUE(text::setCollationLocale("C.UTF-8"));
        // GIO itself looks an entry's program up on PATH before it reads the entry.
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        for (const auto& folder : {home, system, bin, proc}) fs::create_directories(folder);
        // Copies of a real program under different names. "scriptreal" stands for what a script
        // ends up running, "unknown" runs without any entry, and "TAVRINMac" is the program of an
        // entry that must not be listed.
        for (const char* name : {"realapp", "otherapp", "scriptreal", "unknown", "TAVRINMac"})
            program(name);
        tavrin::testing::writeFile(bin / "scriptapp", "#!/bin/sh\nexit 0\n");
        fs::permissions(bin / "scriptapp", fs::perms::owner_all);
        fs::copy_file("/usr/bin/env", bin / "env");
        // The entry in the subfolder starts "linked" but is expected as "otherapp", which shows
        // that links are resolved before a program is named.
        fs::create_symlink(bin / "otherapp", bin / "linked");

        // The same file name exists in both folders. home comes first in the options, so "Real
        // App" must win and "System Copy" must not appear in any list.
        tavrin::testing::writeFile(home / "org.example.Real.desktop",
                                   entry("Real App", "realapp %U"));
        tavrin::testing::writeFile(system / "org.example.Real.desktop",
                                   entry("System Copy", "realapp"));
        tavrin::testing::writeFile(system / "hidden.desktop",
                                   entry("Hidden", "realapp", "NoDisplay=true\n"));
        tavrin::testing::writeFile(system / "script.desktop", entry("Script App", "scriptapp"));
        // Its program is env, which says nothing about the application, so the entry is expected
        // in no list even though realapp exists.
        tavrin::testing::writeFile(system / "wrapped.desktop",
                                   entry("Wrapped", "env FOO=1 realapp"));
        tavrin::testing::writeFile(system / "own.desktop", entry("Ourselves", "TAVRINMac"));
        tavrin::testing::writeFile(system / "broken.desktop",
                                   "this is not a desktop entry\n\x01\x02");
        tavrin::testing::writeFile(system / "missing.desktop",
                                   entry("Missing", "realapp", "TryExec=not-installed-anywhere\n"));
        fs::create_directories(system / "sub");
        // An entry in a subfolder gets an id made from its relative path, with the slash turned
        // into a dash: sub/nested.desktop becomes sub-nested.desktop.
        tavrin::testing::writeFile(system / "sub" / "nested.desktop", entry("Nested", "linked"));
        // A link from the folder to itself. A walk that followed it would meet the same entries
        // again under longer paths, or not end.
        fs::create_directory_symlink(system, system / "loop");

        // Connects a process to an entry through its systemd unit: "app-gnome-script-4242.scope"
        // stands for the ids "gnome-script" and "script", and the second belongs to
        // script.desktop. That entry starts a shell script, so the name "scriptreal" can only come
        // from this process.
        fakeProcess(4242, bin / "scriptreal",
                    "0::/user.slice/app.slice/app-gnome-script-4242.scope", "");
        // The unit names no application here, but the environment names the entry. The path lies
        // outside the two folders, so only its file name can be matched with an id.
        fakeProcess(4343, bin / "realapp", "0::/user.slice/session.scope",
                    "GIO_LAUNCHED_DESKTOP_FILE=/somewhere/org.example.Real.desktop");
        // Neither the unit nor the environment leads to an entry, so this process must not show up
        // in a list.
        fakeProcess(4444, bin / "unknown", "0::/user.slice/session.scope", "");
        fs::create_directories(proc / "4545");  // gone: no executable
        // A folder whose name is not a process number, as the real /proc has too.
        fs::create_directories(proc / "self-ish");
    }

    void TearDown() override { setenv("PATH", savedPath.c_str(), 1); }

    void program(const std::string& name) {
        fs::copy_file("/usr/bin/true", bin / name, fs::copy_options::overwrite_existing);
    }
    // Lays out the three things a process folder has in /proc: exe as a link to the program,
    // cgroup as a line of text and environ as entries that each end in a NUL. The NUL is built as
    // a string of length one, because appending the literal "\0" would add nothing.
    void fakeProcess(int pid, const fs::path& exe, const std::string& cgroup,
                     const std::string& environment) {
        const fs::path folder = proc / std::to_string(pid);
        fs::create_directories(folder);
        fs::create_symlink(exe, folder / "exe");
        tavrin::testing::writeFile(folder / "cgroup", cgroup + "\n");
        tavrin::testing::writeFile(folder / "environ", environment + std::string(1, '\0'));
    }
    // Each call makes a new object, so entries written since the last call are seen. A test that
    // checks what an object remembers must hold on to one.
    LinuxApplicationDiscovery discovery(fs::path procRoot) {
        LinuxApplicationDiscovery::Options options;
        options.folders = {home, system};
        options.searchPath = bin.string();
        options.procRoot = std::move(procRoot);
        options.user = getuid();
        return LinuxApplicationDiscovery(std::move(options));
    }

    std::string savedPath;
    // Declared ahead of the four paths because their initialisers use it.
    tavrin::testing::TempDir dir;
    fs::path home = dir / "home-applications";
    fs::path system = dir / "system-applications";
    fs::path bin = dir / "bin";
    fs::path proc = dir / "proc";
};

TEST_F(DiscoveryFixture, ListsRunningThenInstalledProgramsOncePerExecutable) {
    auto found = discovery(proc).list();
    // The fields are the name, the desktop id, the program's name and whether it runs. Running
    // programs come first. Of the entries set up, the hidden, wrapped, own, broken and missing
    // ones are absent, and realapp appears once although two entries and a process refer to it.
    const std::vector<MacApplicationInfo> expected{
        {"Real App", "org.example.Real.desktop", "realapp", true},
        {"Script App", "script.desktop", "scriptreal", true},
        {"Nested", "sub-nested.desktop", "otherapp", false},
    };
    EXPECT_EQ(found, expected);
}

TEST_F(DiscoveryFixture, WithoutRunningProgramsLaunchersAndScriptsAreLeftOut) {
    const fs::path empty = dir / "empty-proc";
    fs::create_directories(empty);
    // With nothing running, Script App has no program to be listed by and drops out. Real App
    // stays because its own Exec names an ELF file, but it is no longer marked as running and now
    // follows Nested.
    const std::vector<MacApplicationInfo> expected{
        {"Nested", "sub-nested.desktop", "otherapp", false},
        {"Real App", "org.example.Real.desktop", "realapp", false},
    };
    EXPECT_EQ(discovery(empty).list(), expected);
}

// Icon values by desktop-file id: the folders are read once before the first list, the first
// folder's entry wins, and entries the desktop hides or does not have are left out.
TEST_F(DiscoveryFixture, IconNamesComeFromTheEntriesThatWin) {
    tavrin::testing::writeFile(home / "org.example.Real.desktop",
                               entry("Real App", "realapp %U", "Icon=real-icon\n"));
    tavrin::testing::writeFile(system / "org.example.Real.desktop",
                               entry("System Copy", "realapp", "Icon=system-icon\n"));
    tavrin::testing::writeFile(system / "script.desktop",
                               entry("Script App", "scriptapp", "Icon=/icons/script.png\n"));
    tavrin::testing::writeFile(system / "hidden.desktop",
                               entry("Hidden", "realapp", "NoDisplay=true\nIcon=hidden-icon\n"));
    // Kept in a variable because the checks below depend on what this one object has already read.
    auto found = discovery(proc);
    // Five ids are asked for and two come back: hidden.desktop is not shown, sub-nested.desktop
    // has no Icon line and nope.desktop does not exist. Such ids are missing from the map and do
    // not get an empty value.
    const std::map<std::string, std::string> expected{{"org.example.Real.desktop", "real-icon"},
                                                      {"script.desktop", "/icons/script.png"}};
    const std::vector<std::string> asked{"org.example.Real.desktop", "script.desktop",
                                         "hidden.desktop", "sub-nested.desktop", "nope.desktop"};
    EXPECT_EQ(found.iconNames(asked), expected);
    // A later change shows after the next list.
    tavrin::testing::writeFile(home / "org.example.Real.desktop",
                               entry("Real App", "realapp %U", "Icon=new-icon\n"));
    // The file has changed by now, but the object still answers from its earlier reading; only the
    // call to list below refreshes it.
    EXPECT_EQ(found.iconNames(asked).at("org.example.Real.desktop"), "real-icon");
    (void)found.list();
    EXPECT_EQ(found.iconNames(asked).at("org.example.Real.desktop"), "new-icon");
}

TEST_F(DiscoveryFixture, ARealProcessLaunchedFromAnEntryIsListedUnderItsOwnName) {
    program("discoveryprobe");
    // The entry starts the script, so the name "discoveryprobe" can be learnt only from the
    // running process.
    tavrin::testing::writeFile(system / "probe.desktop", entry("Probe", "scriptapp --probe"));
    platform::ProcessOptions options;
    options.executable = (bin / "discoveryprobe").string();
    // /usr/bin/true exits at once; a copy of sleep stays long enough to be seen.
    fs::copy_file("/usr/bin/sleep", bin / "discoveryprobe", fs::copy_options::overwrite_existing);
    // The child would end by itself after 30 seconds, well beyond the roughly two seconds of
    // waiting below.
    options.arguments = {"30"};
    // The real unit of this child depends on where the tests run, so the entry is named through
    // the environment.
    options.environment.set("GIO_LAUNCHED_DESKTOP_FILE", (system / "probe.desktop").string());
    auto child = platform::Process::spawn(options);
    ASSERT_TRUE(child.ok());
    bool listed = false;
    // The process may not show its new program and environment right after the spawn, so the list
    // is asked for up to 100 times with 20 ms between tries.
    for (int attempt = 0; attempt < 100 && !listed; ++attempt) {
        for (const auto& entry : discovery("/proc").list()) {
            if (entry == MacApplicationInfo{"Probe", "probe.desktop", "discoveryprobe", true})
                listed = true;
        }
        if (!listed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(listed);
    // The chooser takes its entry too while it runs, by the process's name.
    const auto chosen = discovery("/proc").applicationAtPath((system / "probe.desktop").string());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->processName, "discoveryprobe");
    // Must come after the chooser check, which needs the process alive. The wait that follows
    // collects the killed child so that it does not remain as a zombie.
    kill(child->pid(), SIGKILL);
    (void)child->wait();
}

TEST_F(DiscoveryFixture, TheChooserTakesEntriesAndProgramsOnly) {
    // This folder is never created, so the chooser also has to cope with a process root that does
    // not exist.
    auto chooser = discovery(dir / "empty");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::optional<MacApplicationInfo> expected;
    };
    // A program chosen directly is named after its file and has an empty id, while an entry brings
    // its own name and id. script.desktop is turned down because its program is a script and no
    // process of it is found. The FIFO, the folder and the device show that existing is not
    // enough: the path must be a regular file.
    const std::vector<Case> cases{
        {bin / "realapp", MacApplicationInfo{"realapp", "", "realapp", false}},
        {home / "org.example.Real.desktop",
         MacApplicationInfo{"Real App", "org.example.Real.desktop", "realapp", false}},
        {bin / "scriptapp", std::nullopt},
        {system / "script.desktop", std::nullopt},
        {dir / "pipe", std::nullopt},
        {bin, std::nullopt},
        {"/dev/null", std::nullopt},
        {dir / "absent", std::nullopt},
        {system / "broken.desktop", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooser.applicationAtPath(c.path.string()), c.expected) << c.path;
    }
}

// A FIFO among the entries, or a link to one, is never opened (opening its read end would let
// a waiting writer through); inotify sees every open of it.
TEST_F(DiscoveryFixture, FIFOsAmongTheEntriesAreNeverOpened) {
    const fs::path pipe = system / "pipe.desktop";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // The link sits in the other folder, so both ways of reaching the FIFO are tried in one list.
    fs::create_symlink(pipe, home / "linked-pipe.desktop");
    // Non-blocking, because the expected outcome is that no event arrives; a blocking read further
    // down would then wait forever.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch must be in place before the list is made, as earlier opens are not reported. It
    // follows the file and not the path, so an open through the link counts too.
    ASSERT_GE(inotify_add_watch(watch, pipe.c_str(), IN_OPEN), 0);
    const fs::path empty = dir / "empty-proc";
    fs::create_directories(empty);
    const auto found = discovery(empty).list();
    std::array<char, 4096> events{};
    // Without events the read returns -1. A single open would give at least the size of one
    // inotify event, which is a positive number.
    EXPECT_LE(read(watch, events.data(), events.size()), 0) << "the FIFO was opened";
    close(watch);
    // The search for "pipe" covers both possible ids, pipe.desktop and linked-pipe.desktop.
    for (const auto& entry : found)
        EXPECT_EQ(entry.bundleIdentifier.find("pipe"), std::string::npos);
}

TEST(UnitApplicationIDs, ReadsTheSystemdAppUnitForms) {
    struct Case {
        std::string unit;
        std::vector<std::string> ids;
    };
    // The ids go from the longest to the shortest. "app-gnome-org.gnome.Terminal-1234.scope" loses
    // "app-", the suffix and the number, which leaves "gnome-org.gnome.Terminal"; the second id
    // also drops the launcher's part up to the first dash. In a service the name ends at the @.
    // systemd writes a dash inside a name as \x2d, which is turned back into a dash. Units without
    // the app- prefix or without a name give no ids.
    const std::vector<Case> cases{
        {"app-gnome-org.gnome.Terminal-1234.scope",
         {"gnome-org.gnome.Terminal", "org.gnome.Terminal"}},
        {"app-firefox@abc.service", {"firefox"}},
        {"app-flatpak-org.example.App-77.scope", {"flatpak-org.example.App", "org.example.App"}},
        {"app-gnome-my\\x2dtool-5.scope", {"gnome-my-tool", "my-tool"}},
        {"session-2.scope", {}},
        {"app-.scope", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(unitApplicationIDs(c.unit), c.ids) << c.unit;
}

}  // namespace
}  // namespace tavrin::platform::apps
