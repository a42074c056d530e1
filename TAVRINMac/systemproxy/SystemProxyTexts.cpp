#include "TAVRINMac/systemproxy/SystemProxyTexts.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <boost/json/object.hpp>

namespace tavrin::systemproxy {

Error preferencesUnreadableError(std::int64_t code, const std::string& detail) {
    return Error("SystemProxy", code,
                 localizedText(currentLanguage(), "无法读取系统代理设置",
                               "The system proxy settings could not be read",
                               "No se pudo leer la configuración del proxy del sistema",
                               "Não foi possível ler as configurações de proxy do sistema",
                               "Pengaturan proxy sistem tidak dapat dibaca"),
                 boost::json::object{{"detail", detail}});
}

Error endpointMissingError() {
    return Error("MacSystemProxy.NetworkSetup", 22,
                 localizedText(currentLanguage(), "无法启用没有服务器或端口的系统代理",
                               "A system proxy without a server or port cannot be enabled",
                               "No se puede activar un proxy del sistema sin servidor o puerto",
                               "Não é possível ativar um proxy do sistema sem servidor ou porta",
                               "Proxy sistem tanpa server atau port tidak dapat diaktifkan"));
}

Error watchdogStartError() {
    return Error(
        "SystemProxyWatchdog", 1,
        localizedText(
            currentLanguage(), "系统代理恢复保护无法启动，请重试。",
            "System proxy recovery protection could not start. Please try again.",
            "No se pudo iniciar la protección de recuperación del proxy del sistema. "
            "Inténtelo de nuevo.",
            "Não foi possível iniciar a proteção de recuperação do proxy do sistema. "
            "Tente novamente.",
            "Perlindungan pemulihan proxy sistem tidak dapat dimulai. Silakan coba lagi."));
}

Error notAppliedError() {
    return Error("SystemProxy", 2,
                 localizedText(currentLanguage(), "桌面未应用 TAVRIN 系统代理",
                               "The desktop did not apply the TAVRIN system proxy",
                               "El escritorio no aplicó el proxy del sistema de TAVRIN",
                               "A área de trabalho não aplicou o proxy do sistema do TAVRIN",
                               "Desktop tidak menerapkan proxy sistem TAVRIN"));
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
