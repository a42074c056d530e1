/*
 * Turns an amount in cents into display text by way of ICU's C interface. The language picks a
 * locale, the formatter is tried with it, and an empty result at any step leads to a plain number
 * instead, so callers get text even for an unknown currency code.
 */
#include "TAVRINMacRoutingCore/payments/PaymentMoneyText.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdio>
#include <memory>

namespace tavrin {

namespace {

// Returns string literals, so the pointer stays valid; unsupported languages end at en_US.
const char* localeFor(std::string_view language) {
    const auto code = AppLanguageLocalization::supportedLanguage(language).value_or("en");
    if (code == "zh") return "zh_CN";
    if (code == "es") return "es_ES";
    if (code == "pt") return "pt_BR";
    if (code == "id") return "id_ID";
    return "en_US";
}

std::string formatted(double amount, std::string_view code, const char* locale) {
    // ISO codes are three ASCII letters; anything else has no currency format.
    if (code.size() != 3) return {};
    // One unit more than the code needs, zero-filled: ICU reads the currency as null-terminated
    // text.
    std::array<UChar, 4> currency{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto c = static_cast<unsigned char>(code[i]);
        if (c >= 0x80) return {};
        currency[i] = static_cast<UChar>(c);
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UNumberFormat, decltype(&unum_close)> format(
        unum_open(UNUM_CURRENCY, nullptr, 0, locale, nullptr, &status), &unum_close);
    if (U_FAILURE(status) || !format) return {};
    std::array<UChar, 128> buffer{};
    // A result longer than 128 units sets an error status and so counts as a failure. Each unit
    // takes at most 3 bytes in UTF-8, 384 in all, which fits the 512 below.
    const auto length = unum_formatDoubleCurrency(format.get(), amount, currency.data(),
                                                  buffer.data(), buffer.size(), nullptr, &status);
    if (U_FAILURE(status) || length <= 0) return {};
    std::array<char, 512> utf8{};
    std::int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), utf8.size(), &written, buffer.data(), length, &status);
    if (U_FAILURE(status) || written <= 0) return {};
    return std::string(utf8.data(), static_cast<std::size_t>(written));
}

}  // namespace

std::string paymentMoneyText(std::int64_t cents, std::string_view currency,
                             std::string_view language) {
    const double amount = static_cast<double>(cents < 0 ? 0 : cents) / 100.0;
    const std::string_view code = currency.empty() ? std::string_view("USD") : currency;
    auto text = formatted(amount, code, localeFor(language));
    if (!text.empty()) return text;
    // Room enough: the largest amount, about 9.2e16, takes 20 characters and the space before it.
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, " %.2f", amount);
    return std::string(currency) + fallback;
}

}  // namespace tavrin
