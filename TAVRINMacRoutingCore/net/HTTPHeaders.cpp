/*
 * Keeps header fields in one vector in insertion order, where each lookup is a linear scan that
 * compares names through namesEqual.
 */
#include "TAVRINMacRoutingCore/net/HTTPHeaders.hpp"

#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <algorithm>

namespace tavrin {

bool HTTPHeaders::namesEqual(std::string_view a, std::string_view b) {
    // Names of different length are settled by size, without lower-casing.
    return a.size() == b.size() && text::asciiLowercased(a) == text::asciiLowercased(b);
}

void HTTPHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::set(std::string name, std::string value) {
    // Has to run before name is moved from on the next line. The new field goes to the end:
    // setting A in the list A, B gives B, A.
    remove(name);
    add(std::move(name), std::move(value));
}

void HTTPHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return namesEqual(f.first, name); });
}

bool HTTPHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (namesEqual(fieldName, name)) return fieldValue;
    }
    // A field with an empty value still counts as present; only a missing name ends here.
    return std::nullopt;
}

std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (namesEqual(fieldName, name)) out.push_back(fieldValue);
    }
    return out;
}

}  // namespace tavrin
