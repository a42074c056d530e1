// The stand-in core's command line, exit codes, signals and fault switches.
#include "integration/standins/CoreProcess.hpp"

#include "TAVRINMacRoutingCore/json/JSONParse.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <csignal>

namespace tavrin::testing::core {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Options with two ports of their own and defaults for the rest, so tests that hold a port or run
// a core do not get in each other's way.
ConfigOptions freshPorts() {
    ConfigOptions options;
    options.mixedPort = freeLoopbackPort();
    options.controllerPort = freeLoopbackPort();
    return options;
}

TEST(CoreCommandLine, ValidatesAGoodConfigurationInEveryFlagForm) {
    TempDir dir;
    const auto file = dir / "config.yaml";
    writeFile(file, renderedStyleConfig(freshPorts()));
    // The flags come in either order, with one dash or two, and with the value after a space or an
    // equals sign.
    const std::vector<std::vector<std::string>> forms{
        {"-t", "-f", file.string()},
        {"-f=" + file.string(), "-t"},
        {"--config", file.string(), "-d", dir.path().string(), "-t"},
        {"-t=true", "--f", file.string()},
        {"-d", dir.path().string(), "-t"},  // config.yaml of the home folder
    };
    for (const auto& arguments : forms) {
        const auto [status, output] = runCore(arguments);
        EXPECT_TRUE(status.success()) << arguments[0] << ": " << output;
        // The message has to name the full path, which shows for the last form that the home
        // folder was resolved to its config.yaml.
        EXPECT_NE(output.find("configuration file " + file.string() + " test is successful"),
                  std::string::npos)
            << output;
    }

    // A controller off loopback passes as well: only the service keeps it there.
    std::string open = renderedStyleConfig(freshPorts());
    const std::string loopback = "external-controller: 127.0.0.1:";
    open.replace(open.find(loopback), loopback.size(), "external-controller: 0.0.0.0:");
    writeFile(file, open);
    const auto [status, output] = runCore({"-t", "-f", file.string()});
    EXPECT_TRUE(status.success()) << output;
}

TEST(CoreCommandLine, RefusesABadConfigurationWithStatusOne) {
    const auto good = renderedStyleConfig(freshPorts());
    struct Case {
        const char* name;
        std::string config;
        std::string reason;
    };
    // Changes the first place where the text occurs. A fragment that is no longer in the rendered
    // configuration gives npos, and replace() then throws, so a case cannot quietly test an
    // unchanged text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The fragments are chosen to hit one place: PROXY together with the rules heading is the
    // member of the last group. The port case puts a 9 before the digits, so 45000 becomes 945000,
    // past 65535. The duplicate case appends a second top-level mode to a text that has one.
    const std::vector<Case> cases{
        {"empty file", "", "is empty"},
        {"YAML syntax", "mixed-port: [1\n", ""},
        {"not a mapping", "- 1\n- 2\n", "not a mapping"},
        {"unknown mode", replaced("mode: rule", "mode: sideways"), "invalid mode"},
        {"unknown group member", replaced("      - PROXY\n\nrules:", "      - Missing\n\nrules:"),
         "'Missing' not found"},
        {"unknown rule target", replaced("MATCH,PROXY", "MATCH,Nowhere"),
         "proxy [Nowhere] not found"},
        {"unknown rule type", replaced("MATCH,PROXY", "SIDEWAYS,x,PROXY"), "unsupported rule type"},
        {"proxy without a type", replaced("    type: hysteria2\n", ""), "missing type"},
        {"port out of range", replaced("mixed-port: ", "mixed-port: 9") + "", "out of range"},
        {"REALITY key of the wrong length",
         replaced("Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2",
                  "Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi"),
         "invalid REALITY public key"},
        {"duplicate key", good + "\nmode: global\n", "duplicate"},
        {"bad tun stack", replaced("stack: gvisor", "stack: warp"), "unknown stack"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "config.yaml";
        writeFile(file, c.config);
        const auto [status, output] = runCore({"-t", "-f", file.string()});
        // Status 1 stands for a configuration that was refused or could not be read; a malformed
        // command line ends with 2 instead.
        EXPECT_EQ(status.exitCode(), 1) << c.name << ": " << output;
        EXPECT_NE(output.find("configuration file " + file.string() + " test failed"),
                  std::string::npos)
            << c.name << ": " << output;
        EXPECT_NE(output.find("configuration file test failed: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << c.name << ": " << output;
    }
    TempDir dir;
    const auto [status, output] = runCore({"-t", "-f", (dir / "missing.yaml").string()});
    EXPECT_EQ(status.exitCode(), 1) << output;
}

// A VLESS or VMess id is a UUID in its text form or any other text of 1 to 30 bytes (taken
// as a name-based UUID); the real core refuses the rest, and so must its stand-in.
TEST(CoreCommandLine, TakesAVLESSOrVMessIdOnlyAsTheRealCoreReadsIt) {
    const auto good = renderedStyleConfig(freshPorts());
    const std::string id = "    uuid: 1f7e2c2a-0000-4000-8000-000000000001\n";
    const std::string vmess =
        "  - name: \"M\"\n    type: vmess\n    server: 127.0.0.1\n    port: 9\n"
        "    alterId: 0\n    cipher: auto\n";
    // Each of these characters takes three bytes in UTF-8, 21 in total. With nine x that makes 30
    // bytes in 16 characters, which is taken, and with ten x 31 bytes in 17, which is not. A count
    // of characters would take both.
    const std::string kSevenWide = "\u7528\u6237\u540d\u5bc6\u7801\u5bc6\u94a5";
    struct Case {
        const char* name;
        std::string line;  // the VLESS id line, and the VMess entry's
        bool taken;
    };
    // The lengths next to the limit are covered on both sides. Thirty-two x have the length of a
    // UUID without dashes, and the moved dashes keep the length of 36, so both show that a UUID's
    // length alone is not enough. The unquoted 123 has to be taken as text.
    const std::vector<Case> cases{
        {"a UUID", "uuid: 1f7e2c2a-0000-4000-8000-000000000001\n", true},
        {"a UUID in upper case", "uuid: 1F7E2C2A-0000-4000-8000-00000000000A\n", true},
        {"a UUID without its dashes", "uuid: 1f7e2c2a000040008000000000000001\n", true},
        {"thirty-two bytes, not hex", "uuid: \"" + std::string(32, 'x') + "\"\n", false},
        {"a short id", "uuid: \"u-1\"\n", true},
        {"a number", "uuid: 123\n", true},
        {"thirty bytes", "uuid: \"" + std::string(30, 'x') + "\"\n", true},
        // Bytes count, not characters: seven of three bytes each.
        {"thirty bytes in sixteen characters",
         "uuid: \"" + std::string(9, 'x') + kSevenWide + "\"\n", true},
        {"thirty-one bytes in seventeen characters",
         "uuid: \"" + std::string(10, 'x') + kSevenWide + "\"\n", false},
        {"empty", "uuid: \"\"\n", false},
        {"none", "", false},
        {"thirty-one bytes", "uuid: \"" + std::string(31, 'x') + "\"\n", false},
        {"a UUID's shape with a letter past f", "uuid: 1f7e2c2a-0000-4000-8000-00000000000g\n",
         false},
        {"a UUID with its dashes moved", "uuid: 1f7e2c2a0-000-4000-8000-000000000001\n", false},
    };
    // VLESS and VMess go through the same cases: for VLESS the id line of the rendered proxy is
    // exchanged, for VMess a further proxy is added at the end of the list. No group refers to
    // that proxy, yet its id is checked.
    for (const bool inVMess : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(inVMess ? "vmess: " : "vless: ") + c.name);
            std::string config = good;
            if (inVMess) {
                // The heading is searched for with its line break and written back after the new
                // entry, so the groups stay a section of their own. Without an id line only four
                // spaces remain before it, a blank line to YAML.
                const std::string at = "\nproxy-groups:\n";
                config.replace(config.find(at), at.size(), "\n" + vmess + "    " + c.line + at);
            } else {
                config.replace(config.find(id), id.size(), c.line.empty() ? "" : "    " + c.line);
            }
            TempDir dir;
            const auto file = dir / "config.yaml";
            writeFile(file, config);
            const auto [status, output] = runCore({"-t", "-f", file.string()});
            if (c.taken) {
                EXPECT_TRUE(status.success()) << output;
            } else {
                EXPECT_EQ(status.exitCode(), 1) << output;
                // The reason is checked as well, so a mistake in the spliced text cannot pass for
                // a refused id.
                EXPECT_NE(output.find("invalid UUID"), std::string::npos) << output;
            }
        }
    }
}

TEST(CoreCommandLine, ExitsWithTwoOnAMalformedCommandLine) {
    // A flag without its value, an unknown flag and a value that is no boolean. None of them comes
    // with a configuration, so the refusal is about the command line itself.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"-f"}, {"--no-such-flag"}, {"-t=maybe"}}) {
        const auto [status, output] = runCore(arguments);
        EXPECT_EQ(status.exitCode(), 2) << arguments[0] << ": " << output;
    }
    const auto [status, output] = runCore({"-v"});
    EXPECT_TRUE(status.success());
    EXPECT_NE(output.find("TAVRINCore"), std::string::npos);
}

TEST(CoreFaults, ExitAtStartAndFailedValidation) {
    TempDir dir;
    const auto file = dir / "config.yaml";
    writeFile(file, renderedStyleConfig(freshPorts()));
    // The value of the variable becomes the exit status; 7 is none of the codes 0, 1 and 2 that
    // the core gives by itself in these tests.
    const auto [exited, exitOutput] =
        runCore({"-f", file.string()}, {{"TAVRIN_CORE_FAULT_EXIT_AT_START", "7"}});
    EXPECT_EQ(exited.exitCode(), 7) << exitOutput;
    const auto [failed, failOutput] =
        runCore({"-t", "-f", file.string()}, {{"TAVRIN_CORE_FAULT_FAIL_TEST", "1"}});
    EXPECT_EQ(failed.exitCode(), 1);
    EXPECT_NE(failOutput.find("test failed"), std::string::npos) << failOutput;
}

TEST(CoreFaults, ReportsATakenMixedPortAndExits) {
    // Switched on, and for real: another listener holds the port.
    const auto options = freshPorts();
    {
        // The inner block ends the first core before the port is taken for real, so the two cases
        // do not mix.
        CoreProcess core;
        core.start(renderedStyleConfig(options), {{"TAVRIN_CORE_FAULT_PORT_IN_USE", "1"}});
        const auto status = core.waitForExit();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->exitCode(), 1);
        // Waits even though the process has ended, since the threads that read its pipes may still
        // be behind.
        EXPECT_TRUE(core.waitForOutput("bind: address already in use")) << core.output();
    }
    asio::io_context io;
    // The constructor binds and listens at once, so the port is held though the context is never
    // run. It is declared before the core and therefore outlives it.
    asio::ip::tcp::acceptor holder(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.mixedPort));
    CoreProcess core;
    core.start(renderedStyleConfig(options));
    const auto status = core.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode(), 1);
    EXPECT_TRUE(core.waitForOutput("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                                   std::to_string(options.mixedPort) +
                                   ": bind: address already in use"))
        << core.output();
}

TEST(CoreFaults, ExitsWhenTheControllerPortIsTaken) {
    const auto options = freshPorts();
    asio::io_context io;
    asio::ip::tcp::acceptor holder(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.controllerPort));
    CoreProcess core;
    core.start(renderedStyleConfig(options));
    const auto status = core.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exitCode(), 1);
    EXPECT_TRUE(core.waitForOutput("External controller listen error")) << core.output();
    EXPECT_TRUE(core.waitForOutput("address already in use")) << core.output();
}

TEST(CoreFaults, HangingControllerAcceptsButNeverAnswers) {
    const auto options = freshPorts();
    CoreProcess core;
    core.start(renderedStyleConfig(options), {{"TAVRIN_CORE_FAULT_HANG_CONTROLLER", "1"}});
    // waitUntilReady() cannot be used here: it asks for /version, which this core leaves
    // unanswered, so it would give false at the end of its patience.
    ASSERT_TRUE(core.waitForOutput("RESTful API listening at: 127.0.0.1:" +
                                   std::to_string(options.controllerPort)))
        << core.output();
    RawConnection client;
    ASSERT_TRUE(client.connect(options.controllerPort));
    ASSERT_TRUE(client.send("GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            options.secret + "\r\n\r\n"));
    std::string received;
    // False means the time ran out with the connection still open. A core that closed it without a
    // word would give true.
    EXPECT_FALSE(client.readToEnd(received, 500ms));
    EXPECT_TRUE(received.empty());
}

TEST(CoreFaults, RefusesReloadsWithTheChosenStatus) {
    const auto options = freshPorts();
    CoreProcess core;
    core.start(renderedStyleConfig(options), {{"TAVRIN_CORE_FAULT_REFUSE_RELOAD", "503"}});
    ASSERT_TRUE(core.waitUntilReady(options.controllerPort, options.secret));
    // Names the file the core was started from, which lies in its home folder, so the 503 comes
    // from the switch.
    const auto reply = httpRequest(
        options.controllerPort, "PUT", "/configs?force=true",
        {{"Authorization", "Bearer " + options.secret}, {"Content-Type", "application/json"}},
        json::serialize(json::object{{"path", core.configPath().string()}}));
    EXPECT_EQ(reply.status, 503u);
}

TEST(CoreFaults, TunStartFailureIsLogged) {
    auto options = freshPorts();
    options.tun = true;
    CoreProcess core;
    core.start(renderedStyleConfig(options), {{"TAVRIN_CORE_FAULT_TUN_ERROR", "1"}});
    // The controller answers although the interface could not be set up, so a TUN error does not
    // end the core.
    ASSERT_TRUE(core.waitUntilReady(options.controllerPort, options.secret));
    EXPECT_TRUE(core.waitForOutput(
        "Start TUN listening error: configure tun interface: operation not permitted"))
        << core.output();
    EXPECT_EQ(core.output().find("[TUN] Tun adapter listening at:"), std::string::npos);
}

TEST(CoreSignals, EndsWithStatusZeroOnSigtermAndSigint) {
    for (int number : {SIGTERM, SIGINT}) {
        const auto options = freshPorts();
        CoreProcess core;
        core.start(renderedStyleConfig(options));
        ASSERT_TRUE(core.waitUntilReady(options.controllerPort, options.secret));
        // An open tunnel does not hold the exit up.
        RawConnection client;
        // The tunnel leads through the core to its own controller, a target known to be listening.
        ASSERT_TRUE(client.connect(options.mixedPort));
        ASSERT_TRUE(client.send("CONNECT 127.0.0.1:" + std::to_string(options.controllerPort) +
                                " HTTP/1.1\r\n\r\n"));
        // The 200 shows that the tunnel stands before the signal is sent; without this wait the
        // core could end before it was open.
        ASSERT_NE(client.readUntil("\r\n\r\n").find(" 200 "), std::string::npos);
        core.signal(number);
        const auto status = core.waitForExit();
        ASSERT_TRUE(status) << number;
        EXPECT_TRUE(status->success()) << status->description();
    }
}

TEST(CoreSignals, IgnoresSigtermWhenAskedTo) {
    const auto options = freshPorts();
    CoreProcess core;
    core.start(renderedStyleConfig(options), {{"TAVRIN_CORE_FAULT_IGNORE_SIGTERM", "1"}});
    ASSERT_TRUE(core.waitUntilReady(options.controllerPort, options.secret));
    core.signal(SIGTERM);
    // Waits until the signal has been handled. Without this the request below could be answered
    // before it arrives and prove nothing.
    ASSERT_TRUE(core.waitForOutput("ignoring signal"));
    EXPECT_EQ(httpRequest(options.controllerPort, "GET", "/version",
                          {{"Authorization", "Bearer " + options.secret}})
                  .status,
              200u);
    // SIGKILL cannot be caught or ignored, so it ends the core whatever the switch does, and the
    // status then names the signal instead of an exit code.
    core.signal(SIGKILL);
    const auto status = core.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signalNumber(), SIGKILL);
}

TEST(CoreFaults, RecordsItsInvocation) {
    const auto options = freshPorts();
    TempDir records;
    const auto record = records / "invocation.json";
    CoreProcess core;
    core.start(renderedStyleConfig(options), {{"TAVRIN_CORE_RECORD_INVOCATION", record.string()}});
    ASSERT_TRUE(core.waitUntilReady(options.controllerPort, options.secret));
    const auto parsed = tavrin::json::parseJSON(readFile(record));
    ASSERT_TRUE(parsed.ok());
    // The record leaves out the program's own name and holds the four arguments that start()
    // passes, in their order.
    EXPECT_EQ(parsed->at("arguments"),
              (json::array{json::value("-f"), json::value(core.configPath().string()),
                           json::value("-d"), json::value(core.directory().string())}));
    EXPECT_EQ(parsed->at("pid"), json::value(static_cast<std::int64_t>(core.pid())));
}

}  // namespace
}  // namespace tavrin::testing::core
