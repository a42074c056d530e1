// The runtime manager's own pieces, without a running service: files, output, texts, the
// administrator script and the verification of the packaged service.
#include "TAVRINMac/runtime/ControllerPaths.hpp"
#include "TAVRINMac/runtime/PackagedService.hpp"
#include "TAVRINMac/runtime/RuntimeManager.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/config/RuntimeNodeChoice.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/lan/LANProxyAuthentication.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "TAVRINMacRoutingCore/yaml/YAMLTape.hpp"
#include "platform/process/Process.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "support/ScopedLanguage.hpp"
#include "support/Spawned.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace tavrin::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixes the language to English, so that the texts compared below do not depend on the machine's
// locale.
RuntimeManagerOptions optionsIn(const fs::path& support) {
    RuntimeManagerOptions options;
    options.supportDirectory = support;
    options.language = [] { return std::string("en"); };
    return options;
}

// Settings that cannot be read; an enable answers as it is told.
class UnreadableSystemProxy final : public RuntimeSystemProxy {
public:
    // The answer is for enable() alone. Disabling succeeds and the state stays unavailable, so a
    // shutdown check can judge only by what the manager remembers of its own enable.
    explicit UnreadableSystemProxy(Status answer) : answer_(std::move(answer)) {}
    Status enable(const fs::path&, std::int64_t) override { return answer_; }
    Status disable(const fs::path&, std::int64_t) override { return {}; }
    State tavrinState(std::int64_t) override { return State::unavailable; }
    void cleanupTAVRINState(const fs::path&, std::int64_t) override {}

private:
    Status answer_;
};

// Runs the administrator's program as the current user: the stand-in for pkexec in tests.
class DirectRunner final : public AdministratorRunner {
public:
    // Keeps the arguments of each call, then waits for the program. A failed wait and an
    // unsuccessful exit give the same error; a failed spawn gives its own.
    Status run(const fs::path& program, const std::vector<std::string>& arguments) override {
        calls.push_back(arguments);
        platform::ProcessOptions options;
        options.executable = program.string();
        options.arguments = arguments;
        auto child = platform::Process::spawn(options);
        if (!child) return child.takeError();
        auto status = child->wait();
        if (!status || !status->success()) return Error("Runtime", 1, "script failed");
        return {};
    }
    std::vector<std::vector<std::string>> calls;
};

TEST(RuntimeManagerFiles, TheSupportFolderIsTightenedAndTheSecretIsFresh) {
    testing::TempDir dir;
    fs::create_directory(dir / "TAVRINTesk");
    // Starts out readable for others, so the 0700 expected below has to come from
    // supportDirectory() tightening a folder that already exists.
    fs::permissions(dir / "TAVRINTesk", fs::perms(0755));
    RuntimeManager manager(optionsIn(dir / "TAVRINTesk"));
    ASSERT_TRUE(manager.supportDirectory());
    EXPECT_EQ(testing::modeOf(dir / "TAVRINTesk"), 0700u);
    EXPECT_EQ(manager.servicePIDURL(), dir / "TAVRINTesk" / "TAVRINService.pid");

    RuntimeManager other(optionsIn(dir / "TAVRINTesk"));
    // Both managers use the same folder, so differing secrets show that none is read back from it.
    // The 64 hexadecimal digits make 32 bytes.
    const auto a = manager.snapshot().controllerSecret;
    const auto b = other.snapshot().controllerSecret;
    EXPECT_NE(a, b);
    for (const auto& secret : {a, b}) {
        ASSERT_EQ(secret.size(), 64u);
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(RuntimeManagerShutdown, UnreadableSettingsPassOnlyWhileThisRunNeverSetTheProxy) {
    struct Case {
        const char* name;
        std::optional<Status> enable;  // none: no enable in this run
        bool passes;
    };
    // An enable that was refused before any write leaves the proxy as untouched as no enable at
    // all. One that failed part way may have written something, so it counts like a success and
    // the unreadable state must not pass.
    const Case cases[] = {
        {"never enabled", std::nullopt, true},
        {"refused before any write", Error("SystemProxy", 4, "no settings here"), true},
        {"enabled", Status{}, false},
        {"failed part way", Error("SystemProxy", 9, "write failed"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        RuntimeManagerOptions options = optionsIn(dir.path());
        options.systemProxy = std::make_shared<UnreadableSystemProxy>(c.enable.value_or(Status{}));
        RuntimeManager manager(std::move(options));
        MainActor actor;
        // Polls the main actor on this thread until the coroutine is done, then moves its result
        // out. Without the polling nothing would run the coroutine.
        const auto run = [&](auto awaitable) {
            auto outcome = testing::spawn(actor.executor(), std::move(awaitable));
            while (!outcome->done) actor.poll();
            return std::move(*outcome->value);
        };
        // The result is dropped on purpose: the test is about what the manager keeps in mind after
        // it.
        if (c.enable) (void)run(manager.enableSystemProxyAsync(7890, {}));
        EXPECT_EQ(run(manager.verifyCompleteShutdownAsync(7890, 0ms)).ok(), c.passes);
        // Set exactly when the check passed without having been able to read the settings, so a
        // caller can tell such a pass from a verified one.
        EXPECT_EQ(manager.systemProxyUncheckedAtLastShutdownCheck(), c.passes);
    }
}

TEST(RuntimeManagerOutput, KeepsTheNewestSixtyAndTailsEight) {
    testing::TempDir dir;
    RuntimeManager manager(optionsIn(dir / "s"));
    // With fewer than eight lines the tail is simply all of them.
    for (int i = 1; i <= 3; ++i) manager.appendOutput("line " + std::to_string(i));
    EXPECT_EQ(manager.tail(), "line 1\nline 2\nline 3");
    for (int i = 4; i <= 61; ++i) manager.appendOutput("line " + std::to_string(i));
    const auto all = manager.recentOutput();
    ASSERT_EQ(all.size(), 60u);
    EXPECT_EQ(all.front(), "line 2");
    std::string expected;
    for (int i = 54; i <= 61; ++i) expected += (i > 54 ? "\nline " : "line ") + std::to_string(i);
    EXPECT_EQ(manager.tail(), expected);
}

// The nodes of a manifest are made once and reused only while the same manifest comes in the
// same language; anything else makes them again.
TEST(RuntimeManagerNodes, AreKeptOnlyForTheSameManifestInTheSameLanguage) {
    testing::TempDir dir;
    RuntimeManager manager(optionsIn(dir / "s"));
    // Filled by runtimeNodes with the manifest and nodes it replaces, so that the caller holds
    // them and decides when they are let go.
    RuntimeManager::KeptNodes released;
    const auto nodesOf = [&](const SharedManifest& manifest,
                             const std::optional<ProxyNode>& fallback = std::nullopt) {
        std::shared_ptr<const std::vector<ProxyNode>> nodes;
        // The call is made on the manager's queue, and drain() waits for it; the references
        // captured here stay valid and `nodes` is complete when it is returned.
        manager.queue().post([&] { nodes = manager.runtimeNodes(manifest, fallback, released); });
        manager.queue().drain();
        return nodes;
    };
    const auto namesOf = [](const std::shared_ptr<const std::vector<ProxyNode>>& nodes) {
        std::vector<std::string> names;
        for (const auto& node : *nodes) names.push_back(node.name);
        return names;
    };
    const auto manifestOf = [](boost::json::array list) {
        // Handed out as a shared pointer because sameness is judged by the object and not by its
        // contents, as the equal copy below shows.
        return std::make_shared<const boost::json::object>(
            boost::json::object{{"nodes", std::move(list)}});
    };
    // A repeated name is dropped; a node without one takes the language's default name.
    const auto tokyo = manifestOf({boost::json::object{{"id", "a"}, {"name", "Tokyo 1"}},
                                   boost::json::object{{"id", "b"}, {"name", "Tokyo 1"}},
                                   boost::json::object{{"id", "c"}}});
    // In place before the first call: the nodes are kept per language, and "Unnamed node" is the
    // English default.
    testing::ScopedLanguage english("en");

    const auto first = nodesOf(tokyo);
    EXPECT_EQ(namesOf(first), (std::vector<std::string>{"Tokyo 1", "Unnamed node"}));
    // Compares the pointers, not the names: the very same list has to come back.
    EXPECT_EQ(nodesOf(tokyo), first);
    // A fallback neither replaces the kept nodes nor enters them while the manifest has nodes of
    // its own.
    EXPECT_EQ(nodesOf(tokyo, ProxyNode::from({{"name", "Fallback"}}, "")), first);

    // An equal manifest of its own makes its own nodes; the replaced ones are handed back.
    const auto copy = std::make_shared<const boost::json::object>(*tokyo);
    const auto fromCopy = nodesOf(copy);
    EXPECT_NE(fromCopy, first);
    EXPECT_EQ(namesOf(fromCopy), namesOf(first));
    EXPECT_EQ(released.manifest, tokyo);
    EXPECT_EQ(released.nodes, first);

    {
        testing::ScopedLanguage chinese("zh");
        // The same manifest object as before, so the language alone makes the kept nodes unfit.
        const auto inChinese = nodesOf(copy);
        EXPECT_NE(inChinese, fromCopy);
        ASSERT_EQ(inChinese->size(), 2u);
        EXPECT_EQ(inChinese->back().name, localizedText("zh", UserText::nodeUnnamed));
    }
    // The scope has put English back, so the Chinese nodes must not be given out for the same
    // manifest.
    EXPECT_EQ(namesOf(nodesOf(copy)).back(), "Unnamed node");

    // A manifest without nodes gives the fallback of each act, never one kept from before.
    const auto empty = manifestOf({});
    // Two fallbacks, one after the other, over the same empty manifest: a list kept from the first
    // would answer "Kyoto 3" to the second.
    const auto kyoto = ProxyNode::from({{"name", "Kyoto 3"}}, "");
    const auto nara = ProxyNode::from({{"name", "Nara 4"}}, "");
    EXPECT_EQ(namesOf(nodesOf(empty, kyoto)), std::vector<std::string>{"Kyoto 3"});
    EXPECT_EQ(namesOf(nodesOf(empty, nara)), std::vector<std::string>{"Nara 4"});
    EXPECT_TRUE(nodesOf(empty)->empty());
    // No manifest at all counts as one without nodes.
    EXPECT_EQ(namesOf(nodesOf(nullptr, nara)), std::vector<std::string>{"Nara 4"});
    // Node objects that all lose their names give no node, as the list read at once does: the
    // fallback stands in only for a list without node objects.
    const auto nameless = manifestOf({boost::json::object{{"id", "x"}, {"name", ""}}});
    EXPECT_TRUE(nodesOf(nameless, nara)->empty());
    EXPECT_TRUE(config::RuntimeNodeChoice::manifestNodes(*nameless, nara).empty());
    EXPECT_EQ(namesOf(nodesOf(tokyo)), namesOf(first));
}

// The LAN check judges the bytes the core would load: a text checked ahead answers only for a
// file that holds exactly that text. Refusals come before any request to the controller.
TEST(RuntimeManagerReload, TheLANCheckJudgesTheFileTheCoreWouldLoad) {
    testing::TempDir dir;
    RuntimeManager manager(optionsIn(dir / "s"));
    const fs::path file = dir / "candidate.yaml";
    const std::string open = "mixed-port: 7890\nallow-lan: true\n";
    const std::string closed = "mixed-port: 7890\nallow-lan: false\n";
    EXPECT_FALSE(RuntimeManager::isSafeConfiguration(open));
    EXPECT_TRUE(RuntimeManager::isSafeConfiguration(closed));
    // A kept tape answers as a fresh reading, one text after another, a text outside the
    // tape's form (read by the parser) included.
    yaml::YAMLTape room;
    // Safe and unsafe texts alternate, and the last one is a list that is never closed, so
    // anything the tape keeps from an earlier text would show as a different answer.
    for (const std::string& text :
         {open, closed, std::string("allow-lan: true\nauthentication:\n  - \"tavrin:x\"\n"),
          std::string("{allow-lan: true}"), closed, open, std::string("allow-lan: [\n")}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RuntimeManager::isSafeConfiguration(text, &room),
                  RuntimeManager::isSafeConfiguration(text));
    }
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string> written;  // none: the plain reload
        bool writtenIsSafe;
    };
    // The file is open to the LAN in all three rows, so each must be refused. In the last one the
    // text checked ahead was safe but is not what the file holds: its "safe" must not be carried
    // over, and the file has to be judged itself.
    const Case cases[] = {
        {"read and checked", open, std::nullopt, false},
        {"checked ahead", open, open, false},
        {"other bytes than those checked ahead", open, closed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::writeFile(file, c.file);
        // Answered before the reload is posted, so waiting on the future cannot block the
        // manager's queue.
        std::promise<bool> answer;
        answer.set_value(c.writtenIsSafe);
        auto writtenIsSafe = answer.get_future();
        Status reloaded;
        manager.queue().post([&] {
            reloaded = c.written ? manager.reloadControllerConfig(file, *c.written, writtenIsSafe)
                                 : manager.reloadControllerConfig(file);
        });
        manager.queue().drain();
        ASSERT_FALSE(reloaded);
        // The domain shows that the LAN check refused. No controller runs here, so a reload that
        // got as far as a request would fail with some other error.
        EXPECT_EQ(reloaded.error().domain, LANProxyAuthentication::errorDomain);
    }
}

TEST(RuntimeManagerTexts, StartFailuresAreWordedFromTheOutput) {
    testing::TempDir dir;
    RuntimeManager manager(optionsIn(dir / "s"));
    struct Case {
        ProxyMode mode;
        const char* output;
        std::optional<std::string> message;
    };
    // Permission is a matter for TUN mode alone, and upper or lower case makes no difference. The
    // listening error contains "permission denied" as well but has a text of its own, so it has to
    // be recognised before the general case. Output that explains nothing gives no message.
    const Case cases[] = {
        {ProxyMode::rule, "PERMISSION DENIED", std::nullopt},
        {ProxyMode::tun, "PERMISSION DENIED",
         "Full Traffic (TUN) failed to start because the current user lacks network permission."},
        {ProxyMode::tun, "Start TUN listening error: x, permission denied",
         "Full Traffic (TUN) failed to start. Grant network permission in the system and try "
         "again."},
        {ProxyMode::tun, "listen tcp: bind: address already in use",
         "The proxy port is already in use"},
        {ProxyMode::global, "all fine", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.startupFailureMessage(c.mode, c.output), c.message) << c.output;
    }
    // Asked before any output is added, because the recent output is appended to the text, as the
    // next check shows.
    EXPECT_EQ(manager.startupError(ProxyMode::rule, "Controller port is not ready"),
              "Controller port is not ready. Check the node settings and whether the ports are "
              "in use.");
    manager.appendOutput("first");
    manager.appendOutput("second");
    // The order is the reason, the hint for TUN mode, then the tail of the output, each line on
    // its own.
    EXPECT_EQ(manager.startupError(ProxyMode::tun, "R"),
              "R. Full Traffic (TUN) may require system network permission.\nfirst\nsecond");

    // The message may have been worded in any of these languages before it is examined, so each
    // wording has to be recognised, as well as the raw bind error of the core.
    for (const char* text :
         {"The proxy port is already in use", "代理端口已被占用",
          "El puerto del proxy ya está en uso", "A porta do proxy já está em uso",
          "Port proxy sudah digunakan", "listen: bind: oops"})
        EXPECT_TRUE(manager.isRuntimePortConflict(std::string_view(text))) << text;
    // No text at all is no conflict.
    EXPECT_FALSE(manager.isRuntimePortConflict(std::nullopt));
    EXPECT_FALSE(manager.isRuntimePortConflict(std::string_view("timeout")));
}

TEST(RuntimeManagerTraffic, OnlyTwoReadingsThatGrewShowTunTraffic) {
    using Totals = std::optional<TrafficTotals>;
    // Growth in one direction is enough: 10 to 11 up with 5 to 5 down counts as routed. Equal
    // readings do not, and a missing one on either side cannot prove growth.
    const struct {
        const char* what;
        Totals before;
        Totals after;
        bool routed;
    } cases[] = {
        {"upload grew", TrafficTotals{10, 5}, TrafficTotals{11, 5}, true},
        {"download grew", TrafficTotals{10, 5}, TrafficTotals{10, 6}, true},
        {"nothing grew", TrafficTotals{10, 5}, TrafficTotals{10, 5}, false},
        // A first reading the core did not give is no zero to grow from.
        {"no first reading", std::nullopt, TrafficTotals{10, 5}, false},
        {"no second reading", TrafficTotals{10, 5}, std::nullopt, false},
        {"no reading at all", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto verdict = tunTrafficRouted(c.before, c.after, "en");
        EXPECT_EQ(verdict.ok(), c.routed) << c.what;
        if (!verdict) {
            // Without growth and without a reading the error is the same; callers cannot tell the
            // two apart by its code.
            EXPECT_TRUE(verdict.error().is("Runtime", 41)) << c.what;
        }
    }
}

TEST(RuntimeManagerTexts, ControllerPathsAndCurlStatus) {
    // A slash inside a name would split the path, so it becomes %2F. The middle dot is escaped
    // byte by byte from its UTF-8 form, C2 B7.
    EXPECT_EQ(encodePathSegment("TAVRIN · a/b ?c"), "TAVRIN%20%C2%B7%20a%2Fb%20%3Fc");
    // In a query value the colon and the slashes may stay; "&" and "#" would end the value and are
    // escaped.
    EXPECT_EQ(encodeQueryValue("http://cp.cloudflare.com/generate_204"),
              "http://cp.cloudflare.com/generate_204");
    EXPECT_EQ(encodeQueryValue("a&b#c"), "a%26b%23c");
    // The last marker counts, so 301 followed by 404 gives 404. It needs three digits directly
    // after the colon: " 2a1" and "20" give 0, the same as no marker or curl's own 000.
    const std::pair<const char*, int> statuses[] = {
        {"xHTTPSTATUS:204", 204}, {"HTTPSTATUS:000", 0},  {"HTTPSTATUS:301\nHTTPSTATUS:404", 404},
        {"no marker", 0},         {"HTTPSTATUS: 2a1", 0}, {"HTTPSTATUS:20", 0},
    };
    for (const auto& [output, status] : statuses) EXPECT_EQ(parseCurlHTTPStatus(output), status);
}

TEST(RuntimeManagerTexts, AdministratorErrorsAndCancellation) {
    // pkexec exits with 126 when the user dismisses the prompt. The output is blank here, so the
    // description has to be supplied from elsewhere.
    const Error dismissed = PkexecAdministratorRunner::errorForExit(126, "  ");
    EXPECT_EQ(dismissed.code, -128);
    EXPECT_FALSE(dismissed.localizedDescription.empty());
    EXPECT_TRUE(RuntimeManager::isAdministratorAuthorizationCancellation(dismissed));
    // Any other exit keeps its code, and the output, trimmed of its newline, becomes the text.
    const Error failed = PkexecAdministratorRunner::errorForExit(3, "boom\n");
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.localizedDescription, "boom");
    EXPECT_FALSE(RuntimeManager::isAdministratorAuthorizationCancellation(failed));
    // Neither the domain nor the code says so here: the words alone mark the cancellation,
    // whatever their case.
    EXPECT_TRUE(RuntimeManager::isAdministratorAuthorizationCancellation(
        Error("X", 1, "The User Cancelled the prompt")));
    // The output of pkexec ends up in the text only in part.
    const Error chatty = PkexecAdministratorRunner::errorForExit(1, std::string(100000, 'x'));
    EXPECT_LE(chatty.localizedDescription.size(), 4096u);
}

TEST(RuntimeManagerAdministrator, AMissingPkexecIsNamedAndRootNeedsNone) {
    testing::TempDir dir;
    const fs::path program = dir / "program";
    // Writes its arguments to a file beside itself, so the existence of "ran" shows whether the
    // program was executed.
    testing::writeFile(program, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\n");
    ::chmod(program.c_str(), 0755);
    // The first argument is where pkexec is looked for, here a path that does not exist; the
    // second says whether this process counts as root.
    PkexecAdministratorRunner withoutPkexec((dir / "no-pkexec").string(), false);
    auto refused = withoutPkexec.run(program, {"a b", "c"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().localizedDescription.find("pkexec and polkitd"), std::string::npos)
        << refused.error().localizedDescription;
    EXPECT_FALSE(fs::exists(dir / "ran"));
    // A program that runs as root already runs the program itself, pkexec or not.
    PkexecAdministratorRunner asRoot((dir / "no-pkexec").string(), true);
    ASSERT_TRUE(asRoot.run(program, {"a b", "c"}));
    // echo joins its arguments with spaces, so "a b" and "c" read as one line.
    EXPECT_EQ(testing::readFile(dir / "ran"), "a b c\n");
}

// A stand-in "TAVRINService" in a folder whose name needs quoting.
class AdministratorScript : public ::testing::Test {
protected:
    void SetUp() override {
        // Spaces and both kinds of quotes, so a path that is not passed on as one whole argument
        // breaks the test.
        root = dir.path() / "it's a \"dir\"";
        bin = root / "bin";
        support = root / "Support Folder";
        fs::create_directories(bin);
        fs::create_directories(support);
        // A shell named so: run as "TAVRINService -f <file>" it runs the file, here a loop.
        fs::copy_file("/bin/sh", bin / "TAVRINService");
    }
    testing::TempDir dir;
    fs::path root, bin, support;
};

// Runs the real cleanup script, without pkexec, on two live processes that differ only in their
// configuration file. Both pids are handed over, so it is the script that has to spare the foreign
// one.
TEST_F(AdministratorScript, SignalsOnlyOwnedProcessesOfTheFolder) {
    RuntimeManagerOptions options = optionsIn(support);
    options.executableDirectory = bin;
    auto runner = std::make_shared<DirectRunner>();
    options.administrator = runner;
    options.administratorProgram =
        fs::path(TAVRIN_TEST_SOURCE_DIR) / "resources/polkit/tavrin-runtime-cleanup";
    RuntimeManager manager(options);
    // The owned form: TAVRINService -f <support>/TAVRINService.yaml (a shell that waits).
    platform::ProcessOptions owned;
    owned.executable = (bin / "TAVRINService").string();
    owned.arguments = {"-f", (support / "TAVRINService.yaml").string()};
    // The loop keeps the shell alive until a signal ends it, which makes its end proof that it was
    // signalled.
    testing::writeFile(support / "TAVRINService.yaml", "while :; do sleep 0.1; done\n");
    auto ownedChild = platform::Process::spawn(owned);
    ASSERT_TRUE(ownedChild);
    platform::ProcessOptions foreign = owned;
    foreign.arguments = {"-f", (root / "elsewhere.yaml").string()};
    testing::writeFile(root / "elsewhere.yaml", "while :; do sleep 0.1; done\n");
    auto foreignChild = platform::Process::spawn(foreign);
    ASSERT_TRUE(foreignChild);
    // Gives both children time to become the shell, so that their command lines already show the
    // file they were started with.
    std::this_thread::sleep_for(100ms);

    // A negative pid and 0 would address whole process groups if passed to kill, so they have to
    // be left out, and the repeated pid is to appear once.
    const auto arguments = manager.administratorRuntimePortCleanupArguments(
        {ownedChild->pid(), foreignChild->pid(), -4, 0, ownedChild->pid()});
    ASSERT_TRUE(manager.runAdministratorScript(arguments));
    auto ownedEnd = ownedChild->waitFor(3s);
    ASSERT_TRUE(ownedEnd);
    // An empty result means that the process had not ended within the three seconds.
    EXPECT_TRUE(ownedEnd->has_value()) << "the owned service still runs";
    // Looks without waiting: the script has already finished, so a signal to this process would
    // have been sent by now.
    auto foreignEnd = foreignChild->tryWait();
    ASSERT_TRUE(foreignEnd);
    EXPECT_FALSE(foreignEnd->has_value()) << "a process of another configuration was signalled";
    // The folders go as they are; the pids only when positive, once each.
    EXPECT_EQ(arguments[0], fs::weakly_canonical(support).string());
    const auto separator = std::find(arguments.begin(), arguments.end(), "--");
    ASSERT_NE(separator, arguments.end());
    // The separator itself and two pids are left of the five entries given.
    EXPECT_EQ(std::distance(separator, arguments.end()), 3);
}

// A staged bin/ with a signed manifest, as a build makes it.
class PackagedService : public ::testing::Test {
protected:
    void SetUp() override {
        bin = dir.path() / "bin";
        fs::create_directories(bin);
        testing::writeFile(bin / "TAVRINService", "#!/bin/sh\nexit 0\n");
        testing::writeFile(bin / "TAVRINCore", "#!/bin/sh\nexit 0\n");
        fs::permissions(bin / "TAVRINService", fs::perms(0755));
        fs::permissions(bin / "TAVRINCore", fs::perms(0755));
        signer = *crypto::Ed25519Signer::generate();
        sign(signer);
    }
    // Hashes both files as they are now and signs the result. Called after a change it makes the
    // change legitimate, which is how the tests below put the folder in order again.
    void sign(const crypto::Ed25519Signer& key) {
        BuildManifest manifest;
        for (const char* name : {"TAVRINService", "TAVRINCore"})
            manifest.addExecutable(name, *crypto::sha256HexOfFile(bin / name));
        manifest.signature = *key.sign(manifest.canonicalText());
        testing::writeFile(bin / std::string(platform::ResourceLocator::kManifestName),
                           manifest.toJSON());
    }
    // A fresh manager on each call, trusting just the public key of `signer`. With `packaged`
    // false it stands for a development run, which skips the checks.
    RuntimeManager manager(bool packaged = true) {
        RuntimeManagerOptions options = optionsIn(dir / "support");
        options.executableDirectory = bin;
        options.packaged = packaged;
        options.manifestKeys = {signer.publicKey()};
        return RuntimeManager(options);
    }
    testing::TempDir dir;
    fs::path bin;
    crypto::Ed25519Signer signer = *crypto::Ed25519Signer::generate();
};

TEST_F(PackagedService, TheShippedServiceIsAccepted) {
    auto path = manager().tavrinServicePath();
    ASSERT_TRUE(path) << path.error().localizedDescription;
    // The canonical form is compared because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(*path, fs::canonical(bin / "TAVRINService"));
}

// The start reads the executables ahead; the check must not take a digest of a file that was
// replaced or written since.
TEST_F(PackagedService, DigestsTakenAheadServeOnlyFilesThatAreStillThoseRead) {
    const std::string integrity =
        "TAVRINService failed the integrity check. Reinstall the official client.";
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // Three ways in which a digest goes stale. Appending changes the size; renaming puts another
    // file of equal size under the name; writing in place keeps both the file and its size, so
    // only the times give it away.
    const Case cases[] = {
        {"appended", "TAVRINService",
         [](const fs::path& file) { std::ofstream(file, std::ios::app) << "# changed\n"; }},
        {"renamed over by another of the same size", "TAVRINCore",
         [this](const fs::path& file) {
             // One digit differs, so the length is the same as that of the file it replaces.
             testing::writeFile(bin / "swap", "#!/bin/sh\nexit 1\n");
             fs::permissions(bin / "swap", fs::perms(0755));
             fs::rename(bin / "swap", file);
         }},
        {"written in place, same size", "TAVRINService",
         [](const fs::path& file) {
             std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
             // Two bytes before the end is the last character ahead of the newline. The first case
             // has left "# changed" there, so this turns it into "# change1" without moving the
             // end.
             stream.seekp(-2, std::ios::end);
             stream << "1";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = bin / c.name;
        // Written long ago, as an installed file is: a change now moves its times.
        fs::last_write_time(file, past);
        auto runtime = manager();
        auto ahead = runtime.hashPackagedExecutablesAhead();
        ASSERT_NE(ahead, nullptr);
        // The digest has to be there before the change; otherwise its absence afterwards would
        // prove nothing.
        ASSERT_TRUE(ahead->digestOf(fs::canonical(file)));
        c.change(file);
        EXPECT_FALSE(ahead->digestOf(fs::canonical(file)));
        // Still given the stale digests: the check has to notice, read the file itself and find
        // that it no longer matches the manifest.
        auto refused = runtime.validatePackagedService(bin / "TAVRINService", ahead.get());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().localizedDescription, integrity);
        // Signs the changed file, so that digests taken anew are accepted and the next case starts
        // from a valid folder. The changes themselves stay and add up from case to case.
        sign(signer);
        auto unchanged = manager().hashPackagedExecutablesAhead();
        EXPECT_TRUE(runtime.validatePackagedService(bin / "TAVRINService", unchanged.get()));
    }
    // A development run checks nothing, so it reads nothing ahead.
    EXPECT_EQ(manager(false).hashPackagedExecutablesAhead(), nullptr);
}

// The blocks share one bin/, so each that changes something signs it again or puts it back.
// Otherwise the next would be refused for the wrong reason.
TEST_F(PackagedService, ChangesAreRefusedWithTheirOwnText) {
    const std::string integrity =
        "TAVRINService failed the integrity check. Reinstall the official client.";
    {
        // The temporary stream is closed at the end of the statement, so the added bytes are in
        // the file before the check reads it.
        std::ofstream(bin / "TAVRINService", std::ios::app) << "# changed\n";
        auto refused = manager().validatePackagedService(bin / "TAVRINService");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is("Runtime", 2));
        EXPECT_EQ(refused.error().localizedDescription, integrity);
        // A development run takes it unchecked.
        EXPECT_TRUE(manager(false).validatePackagedService(bin / "TAVRINService"));
        sign(signer);
    }
    {
        std::ofstream(bin / "TAVRINCore", std::ios::app) << "# changed\n";
        auto refused = manager().validatePackagedService(bin / "TAVRINService");
        ASSERT_FALSE(refused);
        // A changed core is reported with the same text, which names the service, although the
        // service itself is intact.
        EXPECT_EQ(refused.error().localizedDescription, integrity);
        sign(signer);
    }
    {
        // The two are hashed side by side: a core that cannot be read still ends the check,
        // with the read's error, even when the service matches.
        fs::rename(bin / "TAVRINCore", bin / "TAVRINCore.away");
        auto refused = manager().validatePackagedService(bin / "TAVRINService");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().domain, "File");
        fs::rename(bin / "TAVRINCore.away", bin / "TAVRINCore");
        EXPECT_TRUE(manager().validatePackagedService(bin / "TAVRINService"));
    }
    {
        // The digests are right and the signature is genuine, but its key is not one the manager
        // trusts. The signature's text has to come, not the integrity one.
        sign(*crypto::Ed25519Signer::generate());
        auto refused = manager().validatePackagedService(bin / "TAVRINService");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().localizedDescription,
                  "The TAVRIN application signature is invalid. Reinstall the official client.");
        sign(signer);
    }
    {
        fs::create_directories(dir / "elsewhere");
        // The copy has the very bytes that the manifest lists, so its folder is the only ground
        // for the refusal.
        fs::copy_file(bin / "TAVRINService", dir / "elsewhere" / "TAVRINService");
        auto refused = manager().validatePackagedService(dir / "elsewhere" / "TAVRINService");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().localizedDescription,
                  "TAVRINService is not in the trusted application resources directory");
    }
    {
        // Comes last because nothing puts the manifest back. Its absence is reported as the file
        // error it is and not as a bad signature.
        fs::remove(bin / std::string(platform::ResourceLocator::kManifestName));
        auto refused = manager().validatePackagedService(bin / "TAVRINService");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().domain, "File");
    }
}

}  // namespace
}  // namespace tavrin::runtime
