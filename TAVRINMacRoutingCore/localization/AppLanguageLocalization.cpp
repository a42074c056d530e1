/*
 * Turns loosely written language names into one of five codes and uses that code to pick locale
 * identifiers, catalogue texts and inline texts. Lookups go through normalizedLanguage, which
 * tries the value, then a fallback, then English, so the code after it handles only known codes.
 * The tables are function-local statics, built on first use and then only read. The completeness
 * check walks a catalogue of the same shape and confirms that each entry covers the supported
 * languages.
 */
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

namespace tavrin {

namespace {

// An exact, case-sensitive match: "zh" passes, while "ZH" and "zh-CN" must first go through
// supportedLanguage.
bool isSupportedCode(std::string_view code) {
    return std::find(AppLanguageLocalization::supported.begin(),
                     AppLanguageLocalization::supported.end(),
                     code) != AppLanguageLocalization::supported.end();
}

// Needs one row per supported code; localeIdentifier gives "en-US" for a code without a row.
const std::map<std::string, std::string, std::less<>>& localeTable() {
    static const std::map<std::string, std::string, std::less<>> table{
        {"zh", "zh-CN"}, {"en", "en-US"}, {"es", "es-ES"}, {"pt", "pt-BR"}, {"id", "id-ID"}};
    return table;
}

}  // namespace

// Reduces a tag to its first subtag and accepts it only when that is a supported code. For " ZH_cn
// " the steps give "zh_cn", "zh-cn" and then "zh"; "fr-FR" gives "fr", which is not supported, so
// the result is empty.
std::optional<std::string> AppLanguageLocalization::supportedLanguage(std::string_view value) {
    std::string code = tavrin::text::lowercased(tavrin::text::trimWhitespaceAndNewlines(value));
    // Underscores become hyphens before the leading separators are dropped, so "_en" and "-en"
    // both end as "en", and the split below has one separator to look for.
    std::replace(code.begin(), code.end(), '_', '-');
    std::string_view rest(code);
    while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    // Without a hyphen, find returns npos and substr takes the whole rest. The piece is therefore
    // a complete subtag and not a prefix match: "english" stays "english" and is refused.
    const std::string_view piece = rest.substr(0, rest.find('-'));
    // The piece is empty when the input was blank or held only separators, as with "--".
    if (piece.empty() || !isSupportedCode(piece)) return std::nullopt;
    // The piece is a view into the local string, so the result has to be a copy.
    return std::string(piece);
}

// The order decides the result: "fr" with fallback "PT_br" gives "pt", and "fr" with fallback "de"
// gives "en". The fallback is parsed as tolerantly as the value, so it need not be a bare code.
std::string AppLanguageLocalization::normalizedLanguage(std::string_view value,
                                                        std::string_view fallback) {
    // Readers pass an already normalised code for every node they read.
    if (isSupportedCode(value)) return std::string(value);
    if (auto language = supportedLanguage(value)) return *language;
    if (auto language = supportedLanguage(fallback)) return *language;
    // This last step is what lets callers rely on getting a supported code even when both
    // arguments are blank or unknown.
    return "en";
}

// The preferred languages are ignored, hence the unnamed parameter.
std::string AppLanguageLocalization::defaultLanguage(const std::vector<std::string>&) {
    return "en";
}

// Only the language part of the argument counts: "pt-PT" normalises to "pt" and so gives "pt-BR",
// and an unsupported "fr" gives "en-US".
std::string AppLanguageLocalization::localeIdentifier(std::string_view language) {
    const auto& table = localeTable();
    const auto found = table.find(normalizedLanguage(language, "en"));
    // The five codes normalizedLanguage can return all have a row in the table, so "en-US" here
    // matters only if a language is added to the supported list without one.
    return found != table.end() ? found->second : "en-US";
}

// An unsupported language is read as English before the lookup, but a supported one that the entry
// lacks gives an empty string. For a catalogue that passes catalogIsComplete, an empty result
// therefore means that the key is unknown.
std::string AppLanguageLocalization::text(std::string_view key, std::string_view language) {
    const auto& entries = catalog();
    // The map's transparent comparator allows the search by string_view without building a
    // temporary string for the key.
    const auto entry = entries.find(key);
    if (entry == entries.end()) return {};
    const auto found = entry->second.find(normalizedLanguage(language, "en"));
    return found != entry->second.end() ? found->second : std::string();
}

// Returns copies, so the caller may keep or change the list without touching the shared catalogue.
std::vector<std::string> AppLanguageLocalization::catalogKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, texts] : catalog()) keys.push_back(key);
    // The map is already ordered bytewise, which for UTF-8 is code-point order.
    return keys;
}

bool AppLanguageLocalization::catalogIsComplete() {
    // Checks the built-in table; the overload takes any map of the same shape, which
    // userTextCatalog also returns.
    return catalogIsComplete(catalog());
}

// Stops at the first entry that fails and does not tell which one it was. A catalogue without
// entries counts as complete, since there is nothing to refuse.
bool AppLanguageLocalization::catalogIsComplete(const Catalog& entries) {
    for (const auto& [key, texts] : entries) {
        // The equal count combined with the presence test below means exactly the supported set.
        // Five supported languages plus "fr" make six texts and fail here, while "fr" in place of
        // "id" passes the count and fails at the lookup of "id".
        if (texts.size() != supported.size()) return false;
        for (std::string_view language : supported) {
            const auto found = texts.find(language);
            if (found == texts.end()) return false;
            // Trimming makes a text of only spaces or line breaks count as missing, as an empty
            // one does.
            if (tavrin::text::trimWhitespaceAndNewlines(found->second).empty()) return false;
        }
    }
    return true;
}

// The reference stays valid until static destruction at program exit, and C++ guarantees that
// concurrent first calls build the table only once.
const AppLanguageLocalization::Catalog& AppLanguageLocalization::catalog() {
    // Keys must be unique: a std::map keeps a single entry per key, so a repeated one would be
    // dropped without an error. A new entry needs all five languages, because text() does not fall
    // back to English for a gap.
    static const Catalog entries{
        {"startupResourceMissing",
         {{"zh", "TAVRIN 启动资源缺失：tesk-app.html。请重新安装应用。"},
          {"en", "TAVRIN startup resource missing: tesk-app.html. Please reinstall the app."},
          {"es", "Falta el recurso de inicio de TAVRIN: tesk-app.html. Reinstala la aplicación."},
          {"pt",
           "O recurso de inicialização do TAVRIN está ausente: tesk-app.html. Reinstale o "
           "aplicativo."},
          {"id",
           "Sumber daya startup TAVRIN hilang: tesk-app.html. Silakan instal ulang aplikasinya."}}},
        {"show",
         {{"zh", "显示主窗口"},
          {"en", "Show main window"},
          {"es", "Mostrar ventana principal"},
          {"pt", "Mostrar janela principal"},
          {"id", "Tampilkan jendela utama"}}},
        {"refresh",
         {{"zh", "刷新数据"},
          {"en", "Refresh data"},
          {"es", "Actualizar datos"},
          {"pt", "Atualizar dados"},
          {"id", "Segarkan data"}}},
        {"connected",
         {{"zh", "已连接"},
          {"en", "Connected"},
          {"es", "Conectado"},
          {"pt", "Conectado"},
          {"id", "Terhubung"}}},
        {"disconnected",
         {{"zh", "未连接"},
          {"en", "Disconnected"},
          {"es", "Desconectado"},
          {"pt", "Desconectado"},
          {"id", "Terputus"}}},
        {"status",
         {{"zh", "当前连接状态"},
          {"en", "Connection status"},
          {"es", "Estado de la conexión"},
          {"pt", "Status da conexão"},
          {"id", "Status koneksi"}}},
        {"connect",
         {{"zh", "连接"},
          {"en", "Connect"},
          {"es", "Conectar"},
          {"pt", "Conectar"},
          {"id", "Menghubungkan"}}},
        {"disconnect",
         {{"zh", "断开连接"},
          {"en", "Disconnect"},
          {"es", "Desconectar"},
          {"pt", "Desconectar"},
          {"id", "Memutuskan"}}},
        {"mode", {{"zh", "模式"}, {"en", "Mode"}, {"es", "Modo"}, {"pt", "Modo"}, {"id", "Mode"}}},
        {"direct",
         {{"zh", "直连"},
          {"en", "Direct"},
          {"es", "Directo"},
          {"pt", "Direto"},
          {"id", "Langsung"}}},
        {"rule",
         {{"zh", "智能规则"},
          {"en", "Smart Rules"},
          {"es", "Reglas inteligentes"},
          {"pt", "Regras inteligentes"},
          {"id", "Aturan Cerdas"}}},
        {"global",
         {{"zh", "全局代理"},
          {"en", "Global Proxy"},
          {"es", "Proxy global"},
          {"pt", "Proxy global"},
          {"id", "Proksi Global"}}},
        {"tun",
         {{"zh", "全流量代理（TUN）"},
          {"en", "Full Traffic (TUN)"},
          {"es", "Tráfico completo (TUN)"},
          {"pt", "Tráfego completo (TUN)"},
          {"id", "Lalu Lintas Penuh (TUN)"}}},
        {"startOnBoot",
         {{"zh", "自启动"},
          {"en", "Start on boot"},
          {"es", "Iniciar al arrancar"},
          {"pt", "Iniciar com o sistema"},
          {"id", "Mulai saat boot"}}},
        {"quit",
         {{"zh", "退出 TAVRIN"},
          {"en", "Quit TAVRIN"},
          {"es", "Salir de TAVRIN"},
          {"pt", "Sair do TAVRIN"},
          {"id", "Keluar dari TAVRIN"}}},
        {"auth.emailRequired",
         {{"zh", "请输入邮箱"},
          {"en", "Please enter your email."},
          {"es", "Introduce tu correo electrónico."},
          {"pt", "Digite seu e-mail."},
          {"id", "Silakan masukkan email Anda."}}},
        {"auth.emailInvalid",
         {{"zh", "请输入正确的邮箱"},
          {"en", "Please enter a valid email."},
          {"es", "Introduce un correo válido."},
          {"pt", "Digite um e-mail válido."},
          {"id", "Silakan masukkan email yang valid."}}},
        {"auth.passwordRequired",
         {{"zh", "请输入密码"},
          {"en", "Please enter your password."},
          {"es", "Introduce tu contraseña."},
          {"pt", "Digite sua senha."},
          {"id", "Silakan masukkan kata sandi Anda."}}},
        {"auth.invalidCredentials",
         {{"zh", "邮箱或密码不正确"},
          {"en", "Email or password is incorrect."},
          {"es", "El correo o la contraseña son incorrectos."},
          {"pt", "O e-mail ou a senha estão incorretos."},
          {"id", "Email atau kata sandi salah."}}},
        {"auth.passwordMin",
         {{"zh", "新密码至少需要 10 位"},
          {"en", "New password must be at least 10 characters."},
          {"es", "La nueva contraseña debe tener al menos 10 caracteres."},
          {"pt", "A nova senha deve ter pelo menos 10 caracteres."},
          {"id", "Kata sandi baru minimal harus 10 karakter."}}},
        {"auth.passwordWeak",
         {{"zh", "密码需为 10–256 位，至少包含两类字符，且不能使用常见密码"},
          {"en",
           "Use 10–256 characters with at least two character types; avoid common passwords."},
          {"es", "Usa 10–256 caracteres de al menos dos tipos; evita contraseñas comunes."},
          {"pt", "Use 10–256 caracteres de pelo menos dois tipos; evite senhas comuns."},
          {"id",
           "Gunakan 10–256 karakter dengan setidaknya dua jenis karakter; hindari kata sandi "
           "umum."}}},
        {"auth.passwordMismatch",
         {{"zh", "两次输入的密码不一致"},
          {"en", "Passwords do not match."},
          {"es", "Las contraseñas no coinciden."},
          {"pt", "As senhas não coincidem."},
          {"id", "Kata sandi tidak cocok."}}},
        {"auth.passwordChanged",
         {{"zh", "密码已修改"},
          {"en", "Password changed."},
          {"es", "Contraseña modificada."},
          {"pt", "Senha alterada."},
          {"id", "Kata sandi diubah."}}},
        {"auth.passwordChangeFailed",
         {{"zh", "修改密码失败"},
          {"en", "Failed to change password."},
          {"es", "No se pudo cambiar la contraseña."},
          {"pt", "Não foi possível alterar a senha."},
          {"id", "Gagal mengubah kata sandi."}}},
        {"auth.codeSent",
         {{"zh", "验证码已发送"},
          {"en", "Verification code sent."},
          {"es", "Código de verificación enviado."},
          {"pt", "Código de verificação enviado."},
          {"id", "Kode verifikasi terkirim."}}},
        {"auth.codeSendFailed",
         {{"zh", "发送验证码失败"},
          {"en", "Failed to send verification code."},
          {"es", "No se pudo enviar el código de verificación."},
          {"pt", "Não foi possível enviar o código de verificação."},
          {"id", "Gagal mengirim kode verifikasi."}}},
        {"auth.codeRequired",
         {{"zh", "请输入验证码"},
          {"en", "Please enter the verification code."},
          {"es", "Introduce el código de verificación."},
          {"pt", "Digite o código de verificação."},
          {"id", "Silakan masukkan kode verifikasi."}}},
        {"auth.loginFailed",
         {{"zh", "登录失败"},
          {"en", "Login failed."},
          {"es", "Error al iniciar sesión."},
          {"pt", "Falha ao entrar."},
          {"id", "Gagal masuk."}}},
        {"auth.generatedAccountRecovery",
         {{"zh", "此自动生成账号无法接收邮箱验证码。请稍后重试，或联系渠道管理员重置账号凭据。"},
          {"en",
           "This generated account cannot receive email verification codes. Wait before trying "
           "again or ask your channel administrator to reset its credentials."},
          {"es",
           "Esta cuenta generada no puede recibir códigos de verificación por correo. Espere antes "
           "de intentarlo de nuevo o pida al administrador del canal que restablezca sus "
           "credenciales."},
          {"pt",
           "Esta conta gerada não pode receber códigos de verificação por e-mail. Aguarde antes de "
           "tentar novamente ou peça ao administrador do canal para redefinir as credenciais."},
          {"id",
           "Akun yang dibuat otomatis ini tidak dapat menerima kode verifikasi email. Tunggu "
           "sebelum mencoba lagi atau minta administrator kanal mengatur ulang kredensialnya."}}},
        {"auth.tooFrequent",
         {{"zh", "请求过于频繁，请稍后再试"},
          {"en", "Too many requests. Please try again later."},
          {"es", "Demasiadas solicitudes. Inténtalo más tarde."},
          {"pt", "Muitas solicitações. Tente novamente mais tarde."},
          {"id", "Terlalu banyak permintaan. Silakan coba lagi nanti."}}},
        {"auth.registrationEmailCheckRequired",
         {{"zh", "请先确认此邮箱可以注册"},
          {"en", "Confirm that this email can be registered first."},
          {"es", "Confirma primero que este correo se puede registrar."},
          {"pt", "Confirme primeiro se este e-mail pode ser cadastrado."},
          {"id", "Pastikan terlebih dahulu bahwa email ini dapat didaftarkan."}}},
    };
    return entries;
}

// Nothing is cached here: the setting is asked for at each call, and a value that names no
// supported language gives "en".
std::string currentLanguage() {
    return AppLanguageLocalization::normalizedLanguage(SettingsStore::standard().string("language"),
                                                       "en");
}

// The texts are taken in the order zh, en, es, pt, id, which is not the order of the supported
// list. All six parameters have the same type, so the compiler cannot notice two swapped
// translations.
std::string localizedText(std::string_view language, std::string_view zh, std::string_view en,
                          std::string_view es, std::string_view pt, std::string_view id) {
    // Normalising first lets the comparisons below be exact: "pt_BR" arrives there as "pt".
    const std::string code = AppLanguageLocalization::normalizedLanguage(language, "en");
    if (code == "zh") return std::string(zh);
    if (code == "es") return std::string(es);
    if (code == "pt") return std::string(pt);
    if (code == "id") return std::string(id);
    // Reached for "en" alone, which is also what an unsupported language has become by now.
    return std::string(en);
}

}  // namespace tavrin
