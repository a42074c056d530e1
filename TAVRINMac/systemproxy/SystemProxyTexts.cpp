#include "TAVRINMac/systemproxy/SystemProxyTexts.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"

#include <boost/json/object.hpp>

namespace tavrin::systemproxy {

Error preferencesUnreadableError(std::int64_t code, const std::string& detail) {
    return Error("SystemProxy", code,
                 localizedText(currentLanguage(), UserText::systemProxyNotRead),
                 boost::json::object{{"detail", detail}});
}

Error endpointMissingError() {
    return Error("MacSystemProxy.NetworkSetup", 22,
                 localizedText(currentLanguage(), UserText::systemProxyIncomplete));
}

Error watchdogStartError() {
    return Error("SystemProxyWatchdog", 1,
                 localizedText(currentLanguage(), UserText::systemProxyWatchdogNotStarted));
}

Error notAppliedError() {
    return Error("SystemProxy", 2,
                 localizedText(currentLanguage(), UserText::systemProxyNotApplied));
}

Error settingsUnavailableError(std::int64_t port) {
    const std::string p = std::to_string(port);
    return Error(
        "SystemProxy", 4,
        localizedText(currentLanguage(),
                      "此桌面没有 TAVRIN 可以更改的代理设置。请手动将系统代理的 HTTP 和 SOCKS 设为 "
                      "127.0.0.1，端口 " +
                          p + "。",
                      "This desktop has no proxy settings that TAVRIN can change. Set the system "
                      "proxy by hand: HTTP and SOCKS on 127.0.0.1, port " +
                          p + ".",
                      "Este escritorio no tiene ajustes de proxy que TAVRIN pueda cambiar. "
                      "Configure a mano el proxy del sistema: HTTP y SOCKS en 127.0.0.1, puerto " +
                          p + ".",
                      "Esta área de trabalho não tem configurações de proxy que o TAVRIN possa "
                      "alterar. Defina manualmente o proxy do sistema: HTTP e SOCKS em 127.0.0.1, "
                      "porta " +
                          p + ".",
                      "Desktop ini tidak memiliki pengaturan proxy yang dapat diubah TAVRIN. Atur "
                      "proxy sistem secara manual: HTTP dan SOCKS di 127.0.0.1, port " +
                          p + "."),
        boost::json::object{{"port", port}});
}

std::string systemProxySetMessage(std::int64_t port) {
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    return localizedText(
        currentLanguage(), "系统代理已设置为 " + endpoint, "System proxy set to " + endpoint,
        "Proxy del sistema configurado en " + endpoint,
        "Proxy do sistema definido como " + endpoint, "Proxy sistem diatur ke " + endpoint);
}

}  // namespace tavrin::systemproxy
