#pragma once
#include <optional>
#include <string>

namespace tavrin::standins::core {

// Faults that tests switch on through the environment:
//   TAVRIN_CORE_FAULT_EXIT_AT_START=<code>  exit with that code before doing anything else
//   TAVRIN_CORE_FAULT_FAIL_TEST=1           a -t run fails whatever the configuration holds
//   TAVRIN_CORE_FAULT_HANG_CONTROLLER=1     the controller accepts and reads, never answers
//   TAVRIN_CORE_FAULT_REFUSE_RELOAD=<status>  PUT /configs is refused (400 unless a status
//                                           from 400 to 599 is given)
//   TAVRIN_CORE_FAULT_PORT_IN_USE=1         report the mixed port as taken and exit
//   TAVRIN_CORE_FAULT_TUN_ERROR=1           starting TUN fails with a permission error
//   TAVRIN_CORE_FAULT_IGNORE_SIGTERM=1      SIGTERM and SIGINT are logged and ignored
// and one aid: TAVRIN_CORE_RECORD_INVOCATION=<file> writes the arguments and the working
// directory there as JSON at start.
struct CoreFaults {
    std::optional<int> exitAtStart;
    bool failTest = false;
    bool hangController = false;
    std::optional<unsigned> refuseReload;
    bool portInUse = false;
    bool tunError = false;
    bool ignoreSIGTERM = false;
    std::string recordInvocation;

    static CoreFaults fromEnvironment();
};

}  // namespace tavrin::standins::core
