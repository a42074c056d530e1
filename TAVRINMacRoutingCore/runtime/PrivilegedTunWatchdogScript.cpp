#include "TAVRINMacRoutingCore/runtime/PrivilegedTunWatchdogScript.hpp"

namespace tavrin {

std::string PrivilegedTunWatchdogScript::shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string PrivilegedTunWatchdogScript::render(std::string_view pidPath, std::string_view keepPath,
                                                std::string_view stopPath,
                                                std::string_view ownerPath,
                                                std::string_view watchdogPIDPath) {
    const std::string pid = shellQuoted(pidPath);
    const std::string keep = shellQuoted(keepPath);
    const std::string stop = shellQuoted(stopPath);
    const std::string owner = shellQuoted(ownerPath);
    const std::string lock = shellQuoted(std::string(ownerPath) + ".lock");
    const std::string watchdogPID = shellQuoted(watchdogPIDPath);
    // flock(1) takes the place of shlock, which Linux does not have.
    return R"(tavrin_tun_pid_alive() {
  [ -n "$1" ] && [ -n "$2" ] || return 1
  tavrin_state=$(/bin/ps -p "$1" -o stat= 2>/dev/null | tr -d ' ')
  case "$tavrin_state" in ''|Z*) return 1 ;; esac
  tavrin_started=$(/bin/ps -p "$1" -o lstart= 2>/dev/null | sed 's/^[[:space:]]*//;s/[[:space:]]*$//')
  [ -n "$tavrin_started" ] && [ "$tavrin_started" = "$2" ]
}
tavrin_wait_gone() {
  tavrin_i=0
  while [ "$tavrin_i" -lt 20 ]; do
    tavrin_tun_pid_alive "$1" "$2" || return 0
    sleep 0.05
    tavrin_i=$((tavrin_i + 1))
  done
  return 1
}
tavrin_stop_tun_pid() {
  tavrin_tun_pid_alive "$1" "$2" || return 0
  /bin/kill "$1" >/dev/null 2>&1
  tavrin_wait_gone "$1" "$2" && return 0
  /bin/kill -9 "$1" >/dev/null 2>&1
  tavrin_wait_gone "$1" "$2"
}
tavrin_cleanup_owned_tun_state() {
  [ -d )" + lock +
           R"( ] && /bin/rm -rf )" + lock + R"( >/dev/null 2>&1
  tavrin_attempt=0
  while [ "$tavrin_attempt" -lt 50 ]; do
    if ( /usr/bin/flock -n 9 || exit 1
         tavrin_owner=$(tr -d '\n' < )" +
           owner + R"( 2>/dev/null)
         if [ -n "$tavrin_watchdog_generation" ] && [ "$tavrin_watchdog_generation" = "$tavrin_owner" ]; then
           /bin/rm -f )" +
           pid + " " + keep + " " + stop + " " + owner + " " + watchdogPID + R"(
         fi ) 9>>)" +
           lock + R"( 2>/dev/null; then
      /bin/rm -f )" +
           lock + R"(
      return 0
    fi
    tavrin_attempt=$((tavrin_attempt + 1))
    sleep 0.01
  done
  return 1
}
tavrin_watchdog_pid="$tavrin_tun_pid"
tavrin_watchdog_identity="$tavrin_tun_identity"
tavrin_watchdog_generation="$tavrin_tun_generation"
(
  [ -n "$tavrin_watchdog_pid" ] && [ -n "$tavrin_watchdog_identity" ] && [ -n "$tavrin_watchdog_generation" ] || exit 0
  tavrin_unconfirmed=0
  while :; do
    if ! tavrin_tun_pid_alive "$tavrin_watchdog_pid" "$tavrin_watchdog_identity"; then
      tavrin_cleanup_owned_tun_state && exit 0
    elif [ -e )" +
           stop + R"( ]; then
      if tavrin_stop_tun_pid "$tavrin_watchdog_pid" "$tavrin_watchdog_identity"; then
        tavrin_cleanup_owned_tun_state && exit 0
      fi
    elif [ ! -e )" +
           keep + R"( ]; then
      tavrin_unconfirmed=$((tavrin_unconfirmed + 1))
      if [ "$tavrin_unconfirmed" -ge 300 ] && tavrin_stop_tun_pid "$tavrin_watchdog_pid" "$tavrin_watchdog_identity"; then
        tavrin_cleanup_owned_tun_state && exit 0
      fi
    else
      tavrin_unconfirmed=0
    fi
    sleep 0.2
  done
) >/dev/null 2>&1 &
tavrin_watchdog_process_pid=$!
if /bin/kill -0 "$tavrin_watchdog_process_pid" >/dev/null 2>&1; then
  printf '%s\n' "$tavrin_watchdog_process_pid" > )" +
           watchdogPID + R"(
else
  /bin/rm -f )" +
           watchdogPID + R"(
fi
)";
}

}  // namespace tavrin
