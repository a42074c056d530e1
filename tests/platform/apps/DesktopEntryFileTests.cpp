/*
 * Compares readDesktopEntry with GIO, which serves as the reference for how a desktop entry file
 * is understood. A helper turns GIO's view of a file into the same InstalledApplication that
 * readDesktopEntry returns, so a test hands one file to both readers and compares the two results
 * whole. The first test does this for a table of small texts, the second for different locale
 * variables and the last for the entries found on the machine. The answers depend on the process
 * environment, so the fixture sets PATH and LANGUAGE before each test and puts them back after it.
 */
#include "platform/apps/DesktopApplications.hpp"
#include "platform/apps/DesktopEntryFile.hpp"

#include "support/TempDir.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace tavrin::platform::apps {
namespace {

namespace fs = std::filesystem;

// GIO reads the current desktops once per process: set before anything reads them.
const bool desktopsSet = [] {
    // The order of the two names matters, since the desktops are tried from left to right. The
    // cases "shown only on the second desktop" and "first desktop decides" need exactly this list.
    // As the initialiser of a namespace-level constant, this runs before main and so before any
    // test.
    setenv("XDG_CURRENT_DESKTOP", "TestDesktop:Second", 1);
    return true;
}();

// How the desktop's own application list reads an entry, through GDesktopAppInfo, plus the
// Hidden key, which marks an entry as deleted.
std::optional<InstalledApplication> readWithGIO(const fs::path& file, const std::string& id,
                                                const std::string& searchPath) {
    // GIO returns null for a file it will not load, such as one without the right group or with a
    // program that is not installed. The unique_ptr does not call its deleter on null, so the
    // early return below needs no cleanup.
    std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> entry(
        g_desktop_app_info_new_from_filename(file.c_str()), &g_object_unref);
    if (!entry) return std::nullopt;
    GAppInfo* app = G_APP_INFO(entry.get());
    // g_app_info_should_show covers NoDisplay, OnlyShowIn and NotShowIn, but not Hidden, so that
    // key is asked for separately. Without the second condition the case "hidden" would come back
    // as a listed entry.
    if (!g_app_info_should_show(app) || g_desktop_app_info_get_is_hidden(entry.get()))
        return std::nullopt;
    InstalledApplication found;
    found.desktopID = id;
    if (const char* name = g_app_info_get_name(app)) found.name = name;
    std::string program;
    // The returned string is a new allocation that the caller frees, and null when the key is
    // absent. It is copied into program first, so nothing refers to it after g_free.
    if (gchar* tryExec = g_desktop_app_info_get_string(entry.get(), "TryExec")) {
        program = tryExec;
        g_free(tryExec);
    }
    // TryExec takes precedence as the source of the program's name. An absent or empty TryExec
    // falls back to the first word of Exec, so "TryExec=" with "Exec=realapp" gives realapp. An
    // entry with neither leaves program empty, which yields no candidates and an empty
    // processName.
    if (program.empty()) {
        if (const char* executable = g_app_info_get_executable(app)) program = executable;
    }
    // The program's name as the catalogue takes it: an ELF file found on the search path.
    std::vector<fs::path> candidates;
    // An absolute path is its own sole candidate. A name with a slash further in, such as
    // "sub/tool", matches neither this condition nor the next one and gets no candidate.
    if (!program.empty() && program.front() == '/') candidates.emplace_back(program);
    if (!program.empty() && program.find('/') == std::string::npos) {
        std::string_view folders = searchPath;
        // Splits the search path at the colons and keeps its order. For "/a::/b" the first round
        // takes "/a", the second sees an empty folder and skips it, and the third takes "/b".
        // Empty and relative folders are passed over, so the result does not depend on the current
        // directory.
        while (!folders.empty()) {
            const auto colon = folders.find(':');
            const std::string_view folder = folders.substr(0, colon);
            if (!folder.empty() && folder.front() == '/')
                candidates.push_back(fs::path(folder) / program);
            // The last folder has no colon after it. Without this break, npos + 1 would wrap to 0,
            // nothing would be removed and the loop would never end.
            if (colon == std::string_view::npos) break;
            folders.remove_prefix(colon + 1);
        }
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // Links are resolved before the name is taken, so a link reports the name of the file it
        // leads to. A path that does not exist sets ec and the next candidate is tried.
        const fs::path real = fs::canonical(candidate, ec);
        if (ec || !fs::is_regular_file(real) || access(real.c_str(), X_OK) != 0) continue;
        // The first runnable candidate settles the matter, whatever it is. A script or env leaves
        // processName empty and still ends the search, so a program of the same name in a later
        // folder is not considered. The name env is shut out because it starts another program and
        // does not identify the application.
        if (isELFFile(real) && real.filename() != "env") found.processName = real.filename();
        break;
    }
    // The icon belongs to the entry and is not released here, while its text form is a new string
    // that is. That text is null for an icon that cannot be written as a string, in which case
    // iconName stays empty.
    if (GIcon* icon = g_app_info_get_icon(app)) {
        if (gchar* text = g_icon_to_string(icon)) {
            found.iconName = text;
            g_free(text);
        }
    }
    return found;
}

// Used in failure messages only. The desktop id is left out because both readers are given the
// same one and it cannot explain a difference.
std::string describe(const std::optional<InstalledApplication>& entry) {
    if (!entry) return "(not listed)";
    return "name '" + entry->name + "', program '" + entry->processName + "', icon '" +
           entry->iconName + "'";
}

// Gives each test a folder of programs whose kinds are known: two ELF files, a copy of env and a
// shell script. The test bodies pass this folder as the search path too, so program names do not
// depend on what the machine has installed.
class DesktopEntryReading : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        savedPath = path ? path : "";
        const char* language = std::getenv("LANGUAGE");
        // The optional keeps "not set" apart from "set to nothing", so TearDown can remove the
        // variable again instead of leaving an empty one behind.
        savedLanguage = language ? std::optional<std::string>(language) : std::nullopt;
        // GIO looks the programs of Exec and TryExec up on PATH and refuses an entry whose program
        // it does not find. With bin missing from it, an entry with "Exec=realapp" would be
        // refused. The old value stays behind it so that other programs are still found.
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        // A list of languages in order of preference. An entry with Name[pt_BR], Name[pt] and
        // Name[de] gives the first; one with only Name[de] and Name[fr] gives the German name, as
        // French is not on the list.
        setenv("LANGUAGE", "pt_BR:de", 1);
        fs::create_directories(bin);
        // These are copies and not links, because links are resolved before the name is taken: a
        // link called realapp would be reported under the name of its target.
        for (const char* name : {"realapp", "otherapp"}) fs::copy_file("/usr/bin/true", bin / name);
        fs::copy_file("/usr/bin/env", bin / "env");
        // Runnable but not an ELF file, so an entry that starts it is listed with an empty
        // processName.
        tavrin::testing::writeFile(bin / "scriptapp", "#!/bin/sh\nexit 0\n");
        // The execute bit is needed for the script to count as a program at all; without it GIO
        // would refuse the entry and the case "script" would fail.
        fs::permissions(bin / "scriptapp", fs::perms::owner_all);
    }
    // GoogleTest calls this even after a failed assertion in the test body, so changed variables
    // do not reach the tests that follow.
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        if (savedLanguage) {
            setenv("LANGUAGE", savedLanguage->c_str(), 1);
        } else {
            unsetenv("LANGUAGE");
        }
    }

    std::string savedPath;
    std::optional<std::string> savedLanguage;
    // Has to be declared before bin, whose initialiser uses it; members are initialised in the
    // order of their declaration.
    tavrin::testing::TempDir dir;
    fs::path bin = dir / "bin";
};

// The usual start of a case. Cases about the group line, the Type key, the encoding or line
// endings write these lines out themselves.
const std::string head = "[Desktop Entry]\nType=Application\n";

// Each file is read both ways; where a case names what it must give, that is checked too, so
// the table cannot pass by both readers refusing everything.
TEST_F(DesktopEntryReading, ReadsWhatTheDesktopsOwnListReads) {
    // A case with neither a name nor the refused flag would check only that the two readers agree,
    // so a new case should set one of them.
    struct Case {
        std::string label;
        std::string text;
        std::optional<std::string> name = std::nullopt;  // the name it must be listed with
        bool refused = false;
    };
    using namespace std::string_literals;
    // The texts with a NUL carry the s suffix, because a plain literal would end at the NUL and
    // the bytes after it would never reach the file. In "first desktop decides", TestDesktop is
    // tried first and matches NotShowIn, so the entry is refused although Second is in OnlyShowIn.
    // The icon cases state just the name "I"; their icon values are checked through the comparison
    // with GIO alone.
    const std::vector<Case> cases{
        {"plain", head + "Name=Real\nExec=realapp %U\nIcon=real\n", "Real"},
        {"translated",
         head + "Name=Real\nName[de]=Echt\nName[pt]=Pt\nName[pt_BR]=Brasil\n"
                "Name[fr]=Vrai\nExec=realapp\n",
         "Brasil"},
        {"second language", head + "Name=Real\nName[de]=Echt\nName[fr]=Vrai\nExec=realapp\n",
         "Echt"},
        {"translation of bad UTF-8 passed over",
         head + "Name=Real\nName[pt_BR]=\xff\xfe\nName[de]=Echt\nExec=realapp\n", "Echt"},
        {"translation key in other case", head + "Name=Real\nName[DE]=Echt\nExec=realapp\n",
         "Real"},
        {"escapes", head + "Name=A\\sB\\tC\\\\D\\nE\\rF\nExec=realapp\n", "A B\tC\\D\nE\rF"},
        {"unknown escape", head + "Name=A\\xB\nExec=realapp\n", "A\\xB"},
        {"backslash at the end", head + "Name=AB\\\nExec=realapp\n", "AB"},
        {"no name", head + "Exec=realapp\n", "Unnamed"},
        {"empty name", head + "Name=\nExec=realapp\n", ""},
        {"blanks around the equals sign", head + "Name \t=  Spaced  \nExec=realapp\n", "Spaced  "},
        {"indented lines and tabs",
         "  [Desktop Entry]\n\tType=Application\n  Name=Indented\n"
         "Exec=realapp\n",
         "Indented"},
        {"carriage returns",
         "[Desktop Entry]\r\nType=Application\r\nName=Windows\r\n"
         "Exec=realapp\r\n",
         "Windows"},
        {"carriage return on the last line", head + "Exec=realapp\nName=Last\r", "Last\r"},
        {"carriage return ends the group line", "[Desktop Entry]\r", std::nullopt, true},
        {"blanks after the group", "[Desktop Entry] \t\nType=Application\nName=G\nExec=realapp\n",
         "G"},
        {"continuation byte after the group", "[Desktop Entry]\x80\nType=Application\nName=C\n",
         "C"},
        {"other byte after the group", "[Desktop Entry]\xff\nType=Application\nName=C\n",
         std::nullopt, true},
        {"key given twice", head + "Name=First\nExec=realapp\nName=Second\n", "Second"},
        {"group given twice",
         head + "Name=First\n[Other]\nName=Other\n[Desktop Entry]\n"
                "Name=Again\nExec=realapp\n",
         "Again"},
        {"comments and blank lines",
         "# leading comment\n\n   \n[Desktop Entry]\n# inside\n"
         "Type=Application\nName=Commented\n\nExec=realapp\n",
         "Commented"},
        {"bad UTF-8 in a comment", "# \xff\xfe\n" + head + "Name=Fine\nExec=realapp\n", "Fine"},
        {"bad UTF-8 in the name", head + "Name=Bad\xc3\x28\nExec=realapp\n", "Unnamed"},
        {"bad UTF-8 in the exec line", head + "Name=E\nExec=realapp\xff\n", "E"},
        {"no group", "Type=Application\nName=None\nExec=realapp\n", std::nullopt, true},
        {"no desktop entry group", "[Other]\nType=Application\nName=None\n", std::nullopt, true},
        {"desktop entry not first", "[Other]\nA=b\n" + head + "Name=Late\nExec=realapp\n",
         std::nullopt, true},
        {"empty file", "", std::nullopt, true},
        {"not a key file", "this is not a desktop entry\n", std::nullopt, true},
        {"bad line in another group",
         head + "Name=X\nExec=realapp\n[Desktop Action new]\n"
                "garbage\n",
         std::nullopt, true},
        {"bad group name", head + "Name=X\n[Bad[Name]\n", std::nullopt, true},
        {"control character in a group name", head + "Name=X\n[Bad\x01]\n", std::nullopt, true},
        {"empty group name", head + "Name=X\n[]\n", std::nullopt, true},
        {"key starting with equals", head + "Name=X\n=value\n", std::nullopt, true},
        {"space before a locale", head + "Name=X\nName [de]=Y\n", std::nullopt, true},
        {"bracket in a key", head + "Name=X\nNa]me=Y\n", std::nullopt, true},
        {"blank in a locale", head + "Name=X\nName[d e]=Y\n", std::nullopt, true},
        {"text after a locale", head + "Name=X\nName[de]x=Y\n", std::nullopt, true},
        {"empty locale", head + "Name=X\nName[]=Y\nExec=realapp\n", "X"},
        {"locale with modifiers",
         head + "Name=X\nName[sr@latin]=Y\nName[zh_CN.UTF-8]=Z\n"
                "Exec=realapp\n",
         "X"},
        {"non-ASCII letters in a locale", head + "Name=X\nName[d\xc3\xa9]=Y\nExec=realapp\n", "X"},
        {"blank inside a key", head + "Name=X\nX Key=Y\nExec=realapp\n", "X"},
        {"encoding UTF-8", "[Desktop Entry]\nEncoding=utf-8\nType=Application\nName=U\n", "U"},
        {"encoding legacy", "[Desktop Entry]\nEncoding=Legacy-Mixed\nType=Application\nName=L\n",
         std::nullopt, true},
        {"encoding with a trailing blank", "[Desktop Entry]\nEncoding=UTF-8 \nType=Application\n",
         std::nullopt, true},
        {"encoding in another group", head + "Name=O\n[Other]\nEncoding=Legacy-Mixed\n", "O"},
        {"NUL inside a value", head + "Name=Be\0fore\nExec=realapp\n"s, "Be"},
        {"NUL starts a line", head + "Name=N\n\0garbage\nExec=realapp\n"s, "N"},
        {"no type", "[Desktop Entry]\nName=T\nExec=realapp\n", std::nullopt, true},
        {"link type", "[Desktop Entry]\nType=Link\nName=T\nURL=x\n", std::nullopt, true},
        {"type with a trailing blank", "[Desktop Entry]\nType=Application \nName=T\n", std::nullopt,
         true},
        {"no display", head + "Name=N\nExec=realapp\nNoDisplay=true\n", std::nullopt, true},
        {"no display as 1", head + "Name=N\nExec=realapp\nNoDisplay=1\n", std::nullopt, true},
        {"no display with blanks", head + "Name=N\nExec=realapp\nNoDisplay=true  \n", std::nullopt,
         true},
        {"no display not a boolean", head + "Name=N\nExec=realapp\nNoDisplay=True\n", "N"},
        {"no display false", head + "Name=N\nExec=realapp\nNoDisplay=false\n", "N"},
        {"hidden", head + "Name=H\nExec=realapp\nHidden=true\n", std::nullopt, true},
        {"hidden false", head + "Name=H\nExec=realapp\nHidden=false\n", "H"},
        {"try exec found", head + "Name=T\nTryExec=otherapp\nExec=realapp\n", "T"},
        {"try exec missing", head + "Name=T\nTryExec=not-installed\nExec=realapp\n", std::nullopt,
         true},
        {"try exec empty", head + "Name=T\nTryExec=\nExec=realapp\n", "T"},
        {"try exec absolute",
         head + "Name=T\nTryExec=" + (bin / "otherapp").string() + "\nExec=realapp\n", "T"},
        {"try exec a folder", head + "Name=T\nTryExec=" + bin.string() + "\nExec=realapp\n",
         std::nullopt, true},
        {"exec missing", head + "Name=M\nExec=not-installed %U\n", std::nullopt, true},
        {"no exec", head + "Name=M\n", "M"},
        {"empty exec", head + "Name=M\nExec=\n", "M"},
        {"blanks only after the equals sign", head + "Name=M\nExec=   \n", "M"},
        {"blank exec", head + "Name=M\nExec=\\s\\t\n", std::nullopt, true},
        {"quoted exec", head + "Name=Q\nExec=\"realapp\" --flag\n", "Q"},
        {"quoted exec with a blank", head + "Name=Q\nExec=\"real app\" --flag\n", std::nullopt,
         true},
        {"unmatched quote", head + "Name=Q\nExec=realapp \"--flag\n", std::nullopt, true},
        {"unknown escape in exec", head + "Name=Q\nExec=real\\qapp\n", std::nullopt, true},
        {"escaped blank in exec", head + "Name=Q\nExec=realapp\\s--flag\n", "Q"},
        {"absolute exec", head + "Name=A\nExec=" + (bin / "realapp").string() + " %F\n", "A"},
        {"exec through a launcher", head + "Name=L\nExec=env FOO=1 realapp\n", "L"},
        {"script", head + "Name=S\nExec=scriptapp\n", "S"},
        {"shown only on this desktop", head + "Name=O\nExec=realapp\nOnlyShowIn=TestDesktop;\n",
         "O"},
        {"shown only on the second desktop", head + "Name=O\nExec=realapp\nOnlyShowIn=X;Second\n",
         "O"},
        {"shown only elsewhere", head + "Name=O\nExec=realapp\nOnlyShowIn=KDE;\n", std::nullopt,
         true},
        {"shown nowhere", head + "Name=O\nExec=realapp\nOnlyShowIn=\n", std::nullopt, true},
        {"escaped separator", head + "Name=O\nExec=realapp\nOnlyShowIn=Test\\;Desktop;\n",
         std::nullopt, true},
        {"bad list", head + "Name=O\nExec=realapp\nOnlyShowIn=Test\\x;\n", "O"},
        {"not shown here", head + "Name=O\nExec=realapp\nNotShowIn=GNOME;TestDesktop;\n",
         std::nullopt, true},
        {"not shown elsewhere", head + "Name=O\nExec=realapp\nNotShowIn=KDE;\n", "O"},
        {"first desktop decides",
         head + "Name=O\nExec=realapp\nOnlyShowIn=Second;\n"
                "NotShowIn=TestDesktop;\n",
         std::nullopt, true},
        {"picture suffix", head + "Name=I\nExec=realapp\nIcon=real.png\n", "I"},
        {"other suffix", head + "Name=I\nExec=realapp\nIcon=real.PNG\n", "I"},
        {"only a suffix", head + "Name=I\nExec=realapp\nIcon=.svg\n", "I"},
        {"picture path", head + "Name=I\nExec=realapp\nIcon=/usr/share/../share//icons/x.png\n",
         "I"},
        {"icon name with a dot first", head + "Name=I\nExec=realapp\nIcon=.hidden\n", "I"},
        {"translated icon", head + "Name=I\nExec=realapp\nIcon=real\nIcon[de]=echt\n", "I"},
        {"icon with escapes", head + "Name=I\nExec=realapp\nIcon=a\\sb\n", "I"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "entry.desktop";
        tavrin::testing::writeFile(file, c.text);
        // Both readers get the same path, id and search folders, so a difference points to how the
        // contents were read.
        const auto ours = readDesktopEntry(file, "entry.desktop", bin.string());
        const auto gio = readWithGIO(file, "entry.desktop", bin.string());
        // An EXPECT, so that one disagreement does not keep the rest of the table from running.
        // The label is the only clue to which case failed, as each case uses the same file name.
        EXPECT_EQ(ours, gio) << c.label << ": ours " << describe(ours) << ", GIO " << describe(gio);
        // Looks at one reader only; together with the comparison above it also shows that GIO
        // refused the entry.
        if (c.refused) {
            EXPECT_FALSE(ours) << c.label;
        }
        // An expected empty name still counts as a name here: "empty name" holds "" and is
        // checked, while a case with nullopt is not. The ASSERT guards the dereference after it
        // and ends the whole test when it fails.
        if (c.name) {
            ASSERT_TRUE(ours) << c.label;
            EXPECT_EQ(ours->name, *c.name) << c.label;
        }
    }
}

// Without LANGUAGE the locale variables name the language, most specific variant first.
TEST_F(DesktopEntryReading, TranslationsFollowTheLocaleVariables) {
    const fs::path file = dir / "entry.desktop";
    tavrin::testing::writeFile(file, head +
                                         "Name=Plain\nName[de]=Deutsch\nName[de_AT]=Austria\n"
                                         "Name[de_AT@euro]=Euro\nName[fr]=Francais\n"
                                         "Exec=realapp\n");
    struct Case {
        // The locale variables to set for the case. Those of LANG, LC_ALL and LC_MESSAGES that are
        // not named here are unset while it runs.
        std::map<std::string, std::string> variables;
        std::string name;
    };
    // LC_ALL outranks LC_MESSAGES, which outranks LANG. Within one value the search goes from
    // specific to general: de_AT with @euro finds Name[de_AT@euro], de_AT alone finds Name[de_AT],
    // and de_CH has no key of its own and falls back to Name[de]. The C locale takes the
    // untranslated name.
    const std::vector<Case> cases{
        {{{"LANG", "de_AT.UTF-8@euro"}}, "Euro"},
        {{{"LANG", "de_AT.UTF-8"}}, "Austria"},
        {{{"LANG", "de_CH.UTF-8"}}, "Deutsch"},
        {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, "Deutsch"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, "Francais"},
        {{{"LANG", "C"}}, "Plain"},
    };
    // SetUp has set this to "pt_BR:de", which outranks the other variables. Left in place, it
    // would give "Deutsch" in each case, since the file has no Portuguese name.
    unsetenv("LANGUAGE");
    for (const auto& c : cases) {
        std::map<std::string, std::optional<std::string>> saved;
        // All three are cleared, not just those the case sets; otherwise an LC_ALL from the
        // machine would override the LANG under test.
        for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
            const char* value = std::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        for (const auto& [name, value] : c.variables) setenv(name.c_str(), value.c_str(), 1);
        const auto ours = readDesktopEntry(file, "entry.desktop", bin.string());
        const auto gio = readWithGIO(file, "entry.desktop", bin.string());
        EXPECT_EQ(ours, gio) << c.name;
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->name, c.name);
        // Variables that were unset before are unset again, because the map holds nullopt for
        // them.
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
}

// The entries this machine has, as they come.
TEST_F(DesktopEntryReading, ReadsTheInstalledEntriesAsTheDesktopDoes) {
    // Counts the compared entries, so that a run that compared nothing is reported as skipped and
    // not as passed.
    int read = 0;
    for (const auto& folder : applicationFolders()) {
        std::error_code ec;
        // A folder that is missing or cannot be read sets ec and is passed over without an
        // exception. The error is declared inside the loop, so one bad folder does not affect the
        // next.
        fs::recursive_directory_iterator walk(folder, ec);
        // increment(ec) reports errors through ec as well, and the first one ends the walk of this
        // folder. Links to directories are not followed by default, so a link back to a parent
        // cannot trap the walk.
        for (auto it = walk; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().extension() != ".desktop") continue;
            // The fixed id is enough because only agreement is checked. With bin as the sole
            // search folder, readWithGIO finds no file for a bare name that is not in bin and
            // leaves processName empty, while an absolute path is still resolved.
            const auto ours = readDesktopEntry(it->path(), "entry.desktop", bin.string());
            const auto gio = readWithGIO(it->path(), "entry.desktop", bin.string());
            EXPECT_EQ(ours, gio) << it->path() << ": ours " << describe(ours) << ", GIO "
                                 << describe(gio);
            ++read;
        }
    }
    if (read == 0) GTEST_SKIP() << "this machine has no desktop entries";
}

}  // namespace
}  // namespace tavrin::platform::apps
