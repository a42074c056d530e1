#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// A checkout amount in the currency format of the language's locale (zh_CN, es_ES, pt_BR,
// id_ID, else en_US), as ICU writes it. Negative cents count as 0, an empty currency as "USD";
// "<currency> %.2f" when the formatter gives nothing.
std::string paymentMoneyText(std::int64_t cents, std::string_view currency,
                             std::string_view language);

}  // namespace tavrin
