#include "TAVRINMacRoutingCore/account/AccountDeletion.hpp"

#include "TAVRINMacRoutingCore/api/URLErrorKind.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <array>

namespace tavrin {

namespace {

// zh, en, es, pt, id.
using Texts = std::array<std::string_view, 5>;

std::string pick(std::string_view language, const Texts& texts) {
    return localizedText(language, texts[0], texts[1], texts[2], texts[3], texts[4]);
}

constexpr Texts passwordNotSet{
    "您的账户尚未设置密码。请先在登录页面通过“重置”设置密码，然后重试。",
    "Your account does not have a password yet. Set one with Reset on the sign-in screen, then "
    "try again.",
    "Tu cuenta aún no tiene contraseña. Crea una con \"Restablecer\" en la pantalla de inicio de "
    "sesión y vuelve a intentarlo.",
    "Sua conta ainda não tem senha. Defina uma em \"Redefinir\" na tela de login e tente "
    "novamente.",
    "Akun Anda belum memiliki kata sandi. Buat kata sandi melalui Mengatur ulang di layar masuk, "
    "lalu coba lagi."};

constexpr Texts tooManyAttempts{"尝试次数过多，请等待几分钟后重试。",
                                "Too many attempts. Wait a few minutes and try again.",
                                "Demasiados intentos. Espera unos minutos y vuelve a intentarlo.",
                                "Muitas tentativas. Aguarde alguns minutos e tente novamente.",
                                "Terlalu banyak percobaan. Tunggu beberapa menit lalu coba lagi."};

constexpr Texts genericFailure{
    "账户注销失败。请稍后重试或联系客服。",
    "The account could not be deleted. Try again later or contact support.",
    "No se pudo eliminar la cuenta. Inténtalo más tarde o contacta con soporte.",
    "Não foi possível excluir a conta. Tente novamente mais tarde ou fale com o suporte.",
    "Akun tidak dapat dihapus. Coba lagi nanti atau hubungi dukungan."};

}  // namespace

std::string AccountDeletion::normalizedLanguage(std::string_view language) {
    return AppLanguageLocalization::normalizedLanguage(language, "en");
}

bool AccountDeletion::isConfirmed(std::string_view confirmation) {
    return text::trimWhitespaceAndNewlines(confirmation) == confirmationWord;
}

bool AccountDeletion::canSubmit(std::string_view password, std::string_view confirmation) {
    return !password.empty() && isConfirmed(confirmation);
}

boost::json::object AccountDeletion::requestBody(std::string_view password) {
    return boost::json::object{{"password", password}, {"confirmation", confirmationWord}};
}

std::string AccountDeletion::websiteURL(std::string_view root, std::string_view path) {
    std::string_view trimmed = text::trimWhitespaceAndNewlines(root);
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return std::string(trimmed) + std::string(path);
}

std::optional<std::string> AccountDeletion::validationMessage(std::string_view password,
                                                              std::string_view confirmation,
                                                              std::string_view language) {
    if (password.empty()) return currentPasswordRequiredMessage(language);
    if (!isConfirmed(confirmation)) return confirmationRequiredMessage(language);
    return std::nullopt;
}

boost::asio::awaitable<AccountDeletion::Outcome> AccountDeletion::perform(std::string password,
                                                                          std::string confirmation,
                                                                          std::string language,
                                                                          Send send) {
    if (auto message = validationMessage(password, confirmation, language)) {
        co_return Invalid{std::move(*message)};
    }
    Status sent = co_await send(std::string(apiPath), requestBody(password));
    if (!sent) co_return Failed{sent.error()};
    co_return Deleted{};
}

std::string AccountDeletion::errorMessage(const Error& error, std::string_view language) {
    const std::string code = text::uppercased(
        text::trimWhitespaceAndNewlines(json::text(error.userInfo.if_contains("api_code"))));
    if (code == "ME_CURRENT_PASSWORD_INVALID") return passwordIncorrectMessage(language);
    if (code == "ME_DELETE_CONFIRMATION_REQUIRED") return confirmationRequiredMessage(language);
    if (code == "ME_PASSWORD_NOT_SET") return pick(language, passwordNotSet);
    if (code == "ME_TOO_MANY_ATTEMPTS") return pick(language, tooManyAttempts);
    if (error.domain == "API" && error.code == 429) return pick(language, tooManyAttempts);
    if (error.domain == urlErrorDomain) return error.localizedDescription;
    return pick(language, genericFailure);
}

std::string AccountDeletion::currentPasswordRequiredMessage(std::string_view language) {
    return pick(language, {"请输入当前密码", "Current password is required",
                           "Se requiere la contraseña actual", "A senha atual é obrigatória",
                           "Kata sandi saat ini wajib diisi"});
}

std::string AccountDeletion::confirmationRequiredMessage(std::string_view language) {
    return pick(language,
                {"请准确输入 DELETE 以确认注销。", "Type DELETE exactly to confirm deletion.",
                 "Escribe DELETE exactamente para confirmar la eliminación.",
                 "Digite DELETE exatamente para confirmar a exclusão.",
                 "Ketik DELETE dengan tepat untuk mengonfirmasi penghapusan."});
}

std::string AccountDeletion::passwordIncorrectMessage(std::string_view language) {
    return pick(language, {"当前密码不正确。", "The current password is incorrect.",
                           "La contraseña actual es incorrecta.", "A senha atual está incorreta.",
                           "Kata sandi saat ini salah."});
}

std::string AccountDeletion::deletedMessage(std::string_view language) {
    return pick(language, {"您的账户已注销。", "Your account has been deleted.",
                           "Tu cuenta ha sido eliminada.", "Sua conta foi excluída.",
                           "Akun Anda telah dihapus."});
}

}  // namespace tavrin
