#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::standins::core {

// Faults that tests switch on through the environment:
//   TAVRIN_CORE_FAULT_EXIT_AT_START=<code>  exit with that code before doing anything else
//   TAVRIN_CORE_FAULT_FAIL_TEST=1           a -t run fails whatever the configuration holds
//   TAVRIN_CORE_FAULT_HANG_CONTROLLER=1     the controller accepts and reads, never answers
//   TAVRIN_CORE_FAULT_REFUSE_RELOAD=<status>  PUT /configs is refused (400 unless a status
//                                           from 400 to 599 is given)
//   TAVRIN_CORE_FAULT_PORT_IN_USE=1         report the mixed port as taken and exit
//   TAVRIN_CORE_FAULT_LISTEN_DELAY_MS=<ms>  wait that long before opening the mixed port
//                                           (a core slow to start; at most 10 s)
//   TAVRIN_CORE_FAULT_TUN_ERROR=1           starting TUN fails with a permission error
//   TAVRIN_CORE_FAULT_IGNORE_SIGTERM=1      SIGTERM and SIGINT are logged and ignored
//   TAVRIN_CORE_FAULT_RELOAD_MATCH=<text>   a PUT /configs whose configuration holds the text
//   TAVRIN_CORE_FAULT_RELOAD_ACTION=die     is refused (400), or with "die" the core exits
//                                           at once
//   TAVRIN_CORE_FAULT_BREAK_MIXED_AFTER_RELOAD=1  after the next accepted PUT /configs the
//                                           mixed port fails every connection, until the
//                                           reload after that one
//   TAVRIN_CORE_FAULT_ANSWER_MODE, TAVRIN_CORE_FAULT_REFUSE_SELECT: see CoreSwitchFaults.hpp
//   TAVRIN_CORE_FAULT_FILE=<file>           read at every controller request: each line
//                                           "<action> <path prefix> [<status>]" applies to the
//                                           requests whose path starts with the prefix, with
//                                           the actions status (answer that status), garbage
//                                           (a body that is not JSON), truncate (the body cut
//                                           off mid-answer), huge (a 100 MB body), hang and die
// and two aids: TAVRIN_CORE_RECORD_INVOCATION=<file> writes the arguments and the working
// directory there as JSON at start; TAVRIN_CORE_EXTRA_RULES=<rule>;<rule>... puts these rules
// (configuration syntax, built-in targets only) before every configuration's own, so that a test
// can send a host to REJECT, which no configuration of the client does.
struct CoreFaults {
    std::optional<int> exitAtStart;
    bool failTest = false;
    bool hangController = false;
    std::optional<unsigned> refuseReload;
    bool portInUse = false;
    int listenDelayMilliseconds = 0;
    bool tunError = false;
    bool ignoreSIGTERM = false;
    bool breakMixedAfterReload = false;
    std::string recordInvocation;
    std::string reloadMatch;
    std::string reloadAction;
    std::string faultFile;
    std::string extraRules;
    // Connection lines a second the core logs on its own (TAVRIN_CORE_LOG_RATE), for the
    // connection log's bench; 0: none.
    long logLinesPerSecond = 0;

    // The fault of the fault file that applies to one request, if any.
    struct RequestFault {
        std::string action;
        unsigned status = 503;
    };
    std::optional<RequestFault> requestFault(std::string_view path) const;

    static CoreFaults fromEnvironment();
};

}  // namespace tavrin::standins::core
