#include "TAVRINMac/runtime/RuntimeTexts.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin::runtime::texts {
namespace {

// zh, en, es, pt, id, as localizedText takes them.
std::string pick(std::string_view language, std::string_view zh, std::string_view en,
                 std::string_view es, std::string_view pt, std::string_view id) {
    return localizedText(language, zh, en, es, pt, id);
}

}  // namespace

Error runtimeError(std::int64_t code, std::string description) {
    return Error(std::string(domain), code, std::move(description));
}

std::string noNodeSelected(std::string_view l) {
    return pick(l, "未选择节点", "No node selected", "No se seleccionó ningún nodo",
                "Nenhum nó selecionado", "Tidak ada node yang dipilih");
}
std::string coreProcessExited(std::string_view l) {
    return pick(l, "核心进程已退出", "Core process exited", "El proceso principal terminó",
                "O processo principal foi encerrado", "Proses inti keluar");
}
std::string controllerNotReady(std::string_view l) {
    return pick(l, "控制端口未就绪", "Controller port is not ready",
                "El puerto del controlador no está listo", "A porta do controlador não está pronta",
                "Port pengontrol belum siap");
}
std::string tunCoreNotRunning(std::string_view l) {
    return pick(l, "全流量代理（TUN）管理员核心未运行",
                "Full Traffic (TUN) administrator core is not running",
                "El núcleo de administrador de Tráfico completo (TUN) no está en ejecución",
                "O núcleo de administrador do Tráfego completo (TUN) não está em execução",
                "Inti administrator Lalu Lintas Penuh (TUN) tidak berjalan");
}
std::string configNotSavedPrefix(std::string_view l) {
    return pick(l, "配置已校验，但无法原子保存：",
                "Config validated but could not be saved atomically: ",
                "La configuración se validó, pero no pudo guardarse de forma atómica: ",
                "A configuração foi validada, mas não pôde ser salva de forma atômica: ",
                "Konfigurasi divalidasi tetapi tidak dapat disimpan secara atom: ");
}
std::string sceneFallback(std::string_view l) {
    return pick(l, "当前节点尚未提供所选场景协议，已使用可用协议保持连接",
                "The current node does not yet provide the selected scene protocol; an available "
                "protocol is being used to keep the connection working",
                "El nodo actual aún no ofrece el protocolo de escena seleccionado; se usa un "
                "protocolo disponible para mantener la conexión",
                "O nó atual ainda não oferece o protocolo de cenário selecionado; um protocolo "
                "disponível está sendo usado para manter a conexão",
                "Node saat ini belum menyediakan protokol adegan yang dipilih; protokol yang "
                "tersedia digunakan untuk menjaga koneksi tetap berfungsi");
}
std::string systemProxySet(std::string_view l) {
    return pick(l, "系统代理已设置为 127.0.0.1:", "System proxy set to 127.0.0.1:",
                "Proxy del sistema configurado en 127.0.0.1:",
                "Proxy do sistema definido como 127.0.0.1:", "Proksi sistem disetel ke 127.0.0.1:");
}

std::string portsStillReleasing(std::string_view l) {
    return pick(l, "代理运行端口仍在由系统释放，请稍后重试切换",
                "The system is still releasing the proxy runtime ports. Try switching again "
                "shortly.",
                "El sistema todavía está liberando los puertos del proxy. Intenta cambiar de nuevo "
                "en breve.",
                "O sistema ainda está liberando as portas do proxy. Tente alternar novamente em "
                "breve.",
                "Sistem masih merilis port runtime proxy. Coba beralih lagi sebentar lagi.");
}
std::string tunGrantPermission(std::string_view l) {
    return pick(l, "全流量代理（TUN）启动失败，请在系统中授予网络权限后重试",
                "Full Traffic (TUN) failed to start. Grant network permission in the system and "
                "try again.",
                "Tráfico completo (TUN) no pudo iniciarse. Concede el permiso de red en el sistema "
                "e inténtalo de nuevo.",
                "O Tráfego completo (TUN) não pôde ser iniciado. Conceda a permissão de rede no "
                "sistema e tente novamente.",
                "Lalu Lintas Penuh (TUN) gagal dimulai. Berikan izin jaringan di sistem dan coba "
                "lagi.");
}
std::string tunLacksPermission(std::string_view l) {
    return pick(
        l, "全流量代理（TUN）启动失败，当前用户没有足够的网络权限",
        "Full Traffic (TUN) failed to start because the current user lacks network "
        "permission.",
        "Tráfico completo (TUN) no pudo iniciarse porque el usuario actual no tiene permiso "
        "de red suficiente.",
        "O Tráfego completo (TUN) não pôde ser iniciado porque o usuário atual não tem "
        "permissão de rede suficiente.",
        "Lalu Lintas Penuh (TUN) gagal dimulai karena pengguna saat ini tidak memiliki "
        "izin jaringan.");
}
std::string portInUse(std::string_view l) {
    return pick(l, "代理端口已被占用", "The proxy port is already in use",
                "El puerto del proxy ya está en uso", "A porta do proxy já está em uso",
                "Port proxy sudah digunakan");
}
bool isPortInUseInAnyLanguage(std::string_view lower) {
    for (const char* language : {"en", "zh", "es", "pt", "id"}) {
        const std::string text = text::lowercased(portInUse(language));
        if (lower.find(text) != std::string_view::npos) return true;
    }
    return false;
}
std::string tunHint(std::string_view l) {
    return pick(l, "全流量代理（TUN）可能需要系统网络权限。",
                "Full Traffic (TUN) may require system network permission.",
                "Tráfico completo (TUN) puede requerir permiso de red del sistema.",
                "O Tráfego completo (TUN) pode exigir permissão de rede do sistema.",
                "Lalu Lintas Penuh (TUN) mungkin memerlukan izin jaringan sistem.");
}
std::string portsHint(std::string_view l) {
    return pick(l, "请检查节点配置和端口占用。",
                "Check the node settings and whether the ports are in use.",
                "Revisa la configuración del nodo y si los puertos están en uso.",
                "Verifique as configurações do nó e se as portas estão em uso.",
                "Periksa pengaturan node dan apakah port sedang digunakan.");
}

std::string serviceNotFound(std::string_view l) {
    return pick(l, "未找到 TAVRINService 核心", "The TAVRINService core was not found",
                "No se encontró el núcleo TAVRINService",
                "O núcleo TAVRINService não foi encontrado", "Inti TAVRINService tidak ditemukan");
}
std::string serviceNotInResources(std::string_view l) {
    return pick(l, "TAVRINService 不在受信任的应用资源目录中",
                "TAVRINService is not in the trusted application resources directory",
                "TAVRINService no está en el directorio de recursos de confianza de la aplicación",
                "O TAVRINService não está no diretório de recursos confiáveis do aplicativo",
                "TAVRINService tidak ada dalam direktori sumber daya aplikasi tepercaya");
}
std::string serviceIntegrity(std::string_view l) {
    return pick(
        l, "TAVRINService 完整性校验失败，请重新安装官方客户端",
        "TAVRINService failed the integrity check. Reinstall the official client.",
        "TAVRINService no superó la comprobación de integridad. Vuelve a instalar el "
        "cliente oficial.",
        "O TAVRINService falhou na verificação de integridade. Reinstale o cliente oficial.",
        "TAVRINService gagal dalam pemeriksaan integritas. Instal ulang klien resmi.");
}
std::string applicationSignature(std::string_view l) {
    return pick(l, "TAVRIN 应用签名校验失败，请重新安装官方客户端",
                "The TAVRIN application signature is invalid. Reinstall the official client.",
                "La firma de la aplicación TAVRIN no es válida. Vuelve a instalar el cliente "
                "oficial.",
                "A assinatura do aplicativo TAVRIN é inválida. Reinstale o cliente oficial.",
                "Tanda tangan aplikasi TAVRIN tidak valid. Instal ulang klien resmi.");
}

std::string privilegedDidNotExit(std::string_view l) {
    return pick(l, "管理员代理核心未能完全退出",
                "The privileged proxy core did not exit completely",
                "El núcleo del proxy con privilegios no se cerró por completo",
                "O núcleo privilegiado do proxy não foi encerrado completamente",
                "Inti proksi yang memiliki hak istimewa tidak keluar sepenuhnya");
}
std::string controllerPortsUnavailable(std::string_view l) {
    return pick(l, "TAVRIN 内部控制端口暂时不可用，请稍后重试",
                "TAVRIN's internal controller ports are temporarily unavailable. Try again "
                "shortly.",
                "Los puertos internos del controlador de TAVRIN no están disponibles "
                "temporalmente. Inténtalo de nuevo en breve.",
                "As portas internas do controlador do TAVRIN estão temporariamente indisponíveis. "
                "Tente novamente em instantes.",
                "Port pengontrol internal TAVRIN untuk sementara tidak tersedia. Coba lagi "
                "sebentar lagi.");
}
std::string oldServiceHoldsPorts(std::string_view l) {
    return pick(l, "代理端口仍被旧的 TAVRINService 占用，请稍后重试或退出 TAVRIN 后重新打开",
                "The proxy ports are still in use by an old TAVRINService. Try again later or "
                "quit and reopen TAVRIN.",
                "Los puertos del proxy siguen en uso por un TAVRINService anterior. Inténtalo más "
                "tarde o cierra y vuelve a abrir TAVRIN.",
                "As portas do proxy ainda estão em uso por um TAVRINService antigo. Tente "
                "novamente mais tarde ou encerre e reabra o TAVRIN.",
                "Port proxy masih digunakan oleh TAVRINService lama. Coba lagi nanti atau keluar "
                "dan buka kembali TAVRIN.");
}
std::string tunReleasingPorts(std::string_view l) {
    return pick(l, "全流量代理（TUN）正在释放端口，请稍后重试切换；不会再次请求管理员密码",
                "Full Traffic (TUN) is releasing its ports. Try switching again shortly; the "
                "administrator password will not be requested again.",
                "Tráfico completo (TUN) está liberando sus puertos. Intenta cambiar de nuevo en "
                "breve; no se volverá a solicitar la contraseña de administrador.",
                "O Tráfego completo (TUN) está liberando suas portas. Tente alternar novamente em "
                "breve; a senha de administrador não será solicitada novamente.",
                "Lalu Lintas Penuh (TUN) merilis portnya. Coba segera beralih lagi; kata sandi "
                "administrator tidak akan diminta lagi.");
}
std::string tunConfirmationNotSaved(std::string_view l) {
    return pick(l, "全流量代理（TUN）启动确认未能保存",
                "The Full Traffic (TUN) startup confirmation could not be saved",
                "No se pudo guardar la confirmación de inicio de Tráfico completo (TUN)",
                "Não foi possível salvar a confirmação de inicialização do Tráfego completo (TUN)",
                "Konfirmasi permulaan Lalu Lintas Penuh (TUN) tidak dapat disimpan");
}
std::string notFullyStopped(std::string_view l) {
    return pick(l, "代理核心、守护进程或运行状态尚未完全退出",
                "The proxy core, daemon, or runtime state has not fully stopped",
                "El núcleo del proxy, el servicio o el estado de ejecución no se ha detenido por "
                "completo",
                "O núcleo do proxy, o serviço ou o estado de execução ainda não foi totalmente "
                "encerrado",
                "Inti proksi, daemon, atau status runtime belum sepenuhnya berhenti");
}
std::string administratorFailed(std::string_view l) {
    return pick(l, "管理员授权已取消或失败", "Administrator authorization was cancelled or failed",
                "La autorización de administrador se canceló o falló",
                "A autorização de administrador foi cancelada ou falhou",
                "Otorisasi administrator dibatalkan atau gagal");
}
std::string privilegedStillRunning(std::string_view l, int pid) {
    const std::string p = std::to_string(pid);
    return pick(l, "管理员代理核心（PID " + p + "）仍在运行，停止操作未完成",
                "The privileged proxy core (PID " + p +
                    ") is still running; shutdown did not "
                    "complete",
                "El núcleo proxy con privilegios (PID " + p +
                    ") sigue ejecutándose; el cierre no se completó",
                "O núcleo de proxy privilegiado (PID " + p +
                    ") ainda está em execução; o encerramento não foi concluído",
                "Inti proksi yang memiliki hak istimewa (PID " + p +
                    ") masih berjalan; penutupan tidak selesai");
}

std::string requestTimedOut(std::string_view l) {
    return pick(l, "控制器请求超时", "The controller request timed out",
                "La solicitud al controlador agotó el tiempo de espera",
                "A solicitação ao controlador expirou", "Waktu permintaan pengontrol telah habis");
}
std::string selectionRefused(std::string_view l, int status) {
    const std::string s = std::to_string(status);
    return pick(l, "控制器返回 " + s, "Controller returned " + s, "El controlador devolvió " + s,
                "O controlador retornou " + s, "Pengontrol mengembalikan " + s);
}
std::string closeAddressInvalid(std::string_view l) {
    return pick(l, "连接关闭地址无效", "The connection-close endpoint is invalid",
                "El punto de cierre de conexión no es válido",
                "O endpoint de fechamento de conexão é inválido",
                "Titik akhir penutupan koneksi tidak valid");
}
std::string closeTimedOut(std::string_view l) {
    return pick(l, "关闭旧连接超时", "Closing existing connections timed out",
                "Se agotó el tiempo de espera al cerrar las conexiones existentes",
                "O fechamento das conexões existentes expirou",
                "Waktu penutupan koneksi yang ada telah habis");
}
std::string closeRefused(std::string_view l, int status) {
    const std::string s = std::to_string(status);
    return pick(l, "关闭旧连接失败（HTTP " + s + "）",
                "Closing existing connections failed (HTTP " + s + ")",
                "Error al cerrar las conexiones existentes (HTTP " + s + ")",
                "Falha ao fechar conexões existentes (HTTP " + s + ")",
                "Gagal menutup koneksi yang ada (HTTP " + s + ")");
}
std::string lanAuthenticationMissing(std::string_view l) {
    return pick(l, "局域网代理必须启用身份验证", "LAN proxy authentication is required",
                "Se requiere autenticación del proxy LAN",
                "A autenticação do proxy LAN é obrigatória", "Autentikasi proksi LAN diperlukan");
}
std::string reloadTimedOut(std::string_view l) {
    return pick(l, "配置热更新超时", "The configuration hot reload timed out",
                "La recarga en caliente de la configuración agotó el tiempo de espera",
                "O recarregamento imediato da configuração expirou",
                "Waktu muat ulang panas konfigurasi telah habis");
}
std::string reloadRefused(std::string_view l, int status) {
    const std::string s = std::to_string(status);
    return pick(
        l, "配置热更新被控制器拒绝（HTTP " + s + "）",
        "The controller rejected the configuration hot reload (HTTP " + s + ")",
        "El controlador rechazó la recarga en caliente de la configuración (HTTP " + s + ")",
        "O controlador rejeitou o recarregamento imediato da configuração (HTTP " + s + ")",
        "Pengontrol menolak konfigurasi hot reload (HTTP " + s + ")");
}
std::string notReadyAfterReconfiguration(std::string_view l) {
    return pick(l, "后台代理核心重新配置后未就绪",
                "The background proxy core was not ready after reconfiguration",
                "El núcleo proxy no quedó listo tras la reconfiguración",
                "O núcleo proxy não ficou pronto após a reconfiguração",
                "Inti proxy belum siap setelah konfigurasi ulang");
}
std::string controllerAddressInvalid(std::string_view l) {
    return pick(l, "控制器地址无效", "The controller address is invalid",
                "La dirección del controlador no es válida", "O endereço do controlador é inválido",
                "Alamat pengontrol tidak valid");
}
std::string controllerAnswerUnreadable(std::string_view l) {
    return pick(l, "控制器的回复无法读取", "The controller's answer could not be read",
                "No se pudo leer la respuesta del controlador",
                "Não foi possível ler a resposta do controlador",
                "Jawaban pengontrol tidak dapat dibaca");
}

std::string serviceNotRunning(std::string_view l) {
    return pick(l, "TAVRINService 未运行", "TAVRINService is not running",
                "TAVRINService no está en ejecución", "O TAVRINService não está em execução",
                "TAVRINService tidak berjalan");
}
std::string invalidLatency(std::string_view l) {
    return pick(l, "节点未返回有效延迟", "Node did not return a valid latency",
                "El nodo no devolvió una latencia válida", "O nó não retornou uma latência válida",
                "Node tidak mengembalikan latensi yang valid");
}
std::string controllerReturnedHTTP(std::string_view l, int status) {
    const std::string s = std::to_string(status);
    return pick(l, "控制器返回 HTTP " + s, "Controller returned HTTP " + s,
                "El controlador devolvió HTTP " + s, "O controlador retornou HTTP " + s,
                "Pengontrol mengembalikan HTTP " + s);
}
std::string nodeDelayTestFailed(std::string_view l) {
    return pick(l, "节点 delay 测试失败，请刷新订阅或检查节点参数",
                "Node delay test failed. Refresh the subscription or check the node settings.",
                "La prueba de demora del nodo falló. Actualiza la suscripción o revisa la "
                "configuración del nodo.",
                "O teste de atraso do nó falhou. Atualize a assinatura ou verifique as "
                "configurações do nó.",
                "Tes penundaan node gagal. Segarkan langganan atau periksa pengaturan node.");
}
std::string realityFailed(std::string_view l) {
    return pick(l, "REALITY 认证失败，节点参数可能已过期或服务端配置不匹配",
                "REALITY authentication failed. The node settings may have expired or may not "
                "match the server.",
                "La autenticación REALITY falló. La configuración del nodo puede haber caducado o "
                "no coincidir con el servidor.",
                "A autenticação REALITY falhou. As configurações do nó podem ter expirado ou não "
                "corresponder ao servidor.",
                "Otentikasi REALITY gagal. Pengaturan node mungkin telah kedaluwarsa atau mungkin "
                "tidak cocok dengan server.");
}
std::string nodeRefused(std::string_view l) {
    return pick(l, "节点端口拒绝连接", "The node port refused the connection",
                "El puerto del nodo rechazó la conexión", "A porta do nó recusou a conexão",
                "Port node menolak koneksi");
}
std::string nodeTimedOut(std::string_view l) {
    return pick(l, "节点连接超时", "The node connection timed out",
                "La conexión con el nodo agotó el tiempo de espera", "A conexão com o nó expirou",
                "Waktu koneksi node habis");
}
std::string nodeHostUnresolved(std::string_view l) {
    return pick(l, "节点域名解析失败", "The node hostname could not be resolved",
                "No se pudo resolver el nombre de host del nodo",
                "Não foi possível resolver o nome do host do nó",
                "Nama host node tidak dapat diselesaikan");
}

std::string nodeLatencyTestFailed(std::string_view l) {
    return pick(l, "节点测速失败，请刷新订阅或检查节点参数",
                "Node latency test failed. Refresh the subscription or check the node settings.",
                "La prueba de latencia del nodo falló. Actualiza la suscripción o revisa la "
                "configuración del nodo.",
                "O teste de latência do nó falhou. Atualize a assinatura ou verifique as "
                "configurações do nó.",
                "Uji latensi node gagal. Segarkan langganan atau periksa pengaturan node.");
}
std::string proxyCheckFailed(std::string_view l) {
    return pick(l, "代理连通性检查失败", "Proxy connectivity check failed",
                "La comprobación de conectividad del proxy falló",
                "A verificação de conectividade do proxy falhou",
                "Pemeriksaan konektivitas proxy gagal");
}
std::string tunCheckFailed(std::string_view l) {
    return pick(l, "全流量代理（TUN）连通性检查失败",
                "Full Traffic (TUN) connectivity check failed",
                "La comprobación de conectividad de Tráfico completo (TUN) falló",
                "A verificação de conectividade do Tráfego completo (TUN) falhou",
                "Pemeriksaan konektivitas Lalu Lintas Penuh (TUN) gagal");
}
std::string tunDidNotRoute(std::string_view l) {
    return pick(l, "全流量代理（TUN）未接管系统流量，已自动断开。请确认已授予系统网络权限后重试。",
                "Full Traffic (TUN) did not route system traffic and was disconnected "
                "automatically. Confirm the system's network permission and try again.",
                "Tráfico completo (TUN) no enrutó el tráfico del sistema y se desconectó "
                "automáticamente. Confirma el permiso de red del sistema e inténtalo de nuevo.",
                "O Tráfego completo (TUN) não roteou o tráfego do sistema e foi desconectado "
                "automaticamente. Confirme a permissão de rede do sistema e tente novamente.",
                "Lalu Lintas Penuh (TUN) tidak merutekan lalu lintas sistem dan terputus secara "
                "otomatis. Konfirmasikan izin jaringan sistem dan coba lagi.");
}
std::string tunProbeNoStatus(std::string_view l) {
    return pick(l, "独立 TUN 探测进程未返回 HTTP 状态",
                "The independent TUN probe did not return an HTTP status",
                "El proceso de sondeo TUN independiente no devolvió un estado HTTP",
                "O processo de sondagem TUN independente não retornou um status HTTP",
                "Proses probe TUN independen tidak mengembalikan status HTTP");
}

std::string candidateNotEncoded(std::string_view l) {
    return pick(l, "候选配置编码失败", "The candidate configuration could not be encoded",
                "No se pudo codificar la configuración candidata",
                "Não foi possível codificar a configuração candidata",
                "Konfigurasi kandidat tidak dapat dikodekan");
}
std::string noPreviousConfiguration(std::string_view l) {
    return pick(l, "没有可恢复的上一配置", "There is no previous configuration to restore",
                "No hay una configuración anterior que restaurar",
                "Não há uma configuração anterior para restaurar",
                "Tidak ada konfigurasi sebelumnya yang perlu dipulihkan");
}
std::string previousReloadedNotRestored(std::string_view l) {
    return pick(l, "上一配置已重新加载，但无法写回当前配置文件：",
                "The previous configuration was reloaded but could not be restored to the active "
                "file: ",
                "La configuración anterior se recargó, pero no pudo restaurarse en el archivo "
                "activo: ",
                "A configuração anterior foi recarregada, mas não pôde ser restaurada no arquivo "
                "ativo: ",
                "Konfigurasi sebelumnya dimuat ulang tetapi tidak dapat dipulihkan ke berkas "
                "aktif: ");
}
std::string noPreviousConfig(std::string_view l) {
    return pick(l, "没有可恢复的上一配置", "There is no previous config to restore",
                "No hay una configuración anterior para restaurar",
                "Não há configuração anterior para restaurar",
                "Tidak ada konfigurasi sebelumnya yang perlu dipulihkan");
}
std::string bothFailedStopped(std::string_view l) {
    return pick(l, "保存候选配置和恢复上一配置均失败，连接已安全停止：",
                "Saving the candidate configuration and restoring the previous configuration both "
                "failed. The connection was safely stopped: ",
                "Fallaron tanto el guardado de la configuración candidata como la restauración de "
                "la anterior. La conexión se detuvo de forma segura: ",
                "Falharam o salvamento da configuração candidata e a restauração da anterior. A "
                "conexão foi interrompida com segurança: ",
                "Menyimpan konfigurasi kandidat dan memulihkan konfigurasi sebelumnya sama-sama "
                "gagal. Koneksi dihentikan dengan aman: ");
}
std::string savingFailedNoPrevious(std::string_view l) {
    return pick(l, "保存候选配置失败，且没有可恢复的上一配置。连接已安全停止。",
                "Saving the candidate configuration failed and there is no previous configuration "
                "to restore. The connection was safely stopped.",
                "No se pudo guardar la configuración candidata y no hay una configuración anterior "
                "que restaurar. La conexión se detuvo de forma segura.",
                "Não foi possível salvar a configuração candidata e não há configuração anterior "
                "para restaurar. A conexão foi interrompida com segurança.",
                "Menyimpan konfigurasi kandidat gagal dan tidak ada konfigurasi sebelumnya untuk "
                "dipulihkan. Koneksi dihentikan dengan aman.");
}
std::string recoveredPrefix(std::string_view l) {
    return pick(l, "新模式配置未能应用，已恢复之前的配置：",
                "The new mode config could not be applied; the exact previous config was "
                "restored: ",
                "No se pudo aplicar la nueva configuración del modo; se restauró exactamente la "
                "configuración anterior: ",
                "Não foi possível aplicar a nova configuração do modo; a configuração anterior "
                "exata foi restaurada: ",
                "Konfigurasi mode baru tidak dapat diterapkan; konfigurasi sebelumnya dipulihkan "
                "persis: ");
}
std::string fatalPrefix(std::string_view l) {
    return pick(l, "新模式配置失败且无法恢复之前的配置，TAVRIN 已安全断开：",
                "The new mode config failed and the previous config could not be restored; TAVRIN "
                "was safely disconnected: ",
                "La nueva configuración del modo falló y no se pudo restaurar la anterior; TAVRIN "
                "se desconectó de forma segura: ",
                "A nova configuração do modo falhou e a anterior não pôde ser restaurada; o TAVRIN "
                "foi desconectado com segurança: ",
                "Konfigurasi mode baru gagal dan konfigurasi sebelumnya tidak dapat dipulihkan; "
                "TAVRIN diputuskan dengan aman: ");
}
std::string sceneFatalPrefix(std::string_view l) {
    return pick(l, "场景切换失败，且无法恢复之前的场景：",
                "The scene switch failed and the previous scene could not be restored: ",
                "El cambio de escena falló y no se pudo restaurar la escena anterior: ",
                "A troca de cenário falhou e o cenário anterior não pôde ser restaurado: ",
                "Peralihan adegan gagal dan adegan sebelumnya tidak dapat dipulihkan: ");
}
std::string cannotHotSwitch(std::string_view l) {
    return pick(l, "当前代理核心不支持此模式的热切换",
                "The current proxy core cannot hot-switch to this mode",
                "El núcleo proxy actual no puede cambiar inmediatamente a este modo",
                "O núcleo de proxy atual não pode alternar imediatamente para este modo",
                "Inti proxy saat ini tidak dapat melakukan hot-switch ke mode ini");
}
std::string coreNotReady(std::string_view l) {
    return pick(l, "代理核心尚未就绪", "The proxy core is not ready",
                "El núcleo del proxy no está listo", "O núcleo do proxy não está pronto",
                "Inti proxy belum siap");
}

}  // namespace tavrin::runtime::texts
