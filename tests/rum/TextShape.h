#pragma once
// Checks a text against a shape: '9' stands for a decimal digit, 'X' for a hex digit,
// every other character for itself.
#include <cctype>
#include <string>

namespace rumtest {

inline bool hasShape(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool ok = shape[i] == '9' ? std::isdigit(c) != 0
                        : shape[i] == 'X' ? std::isxdigit(c) != 0
                                          : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

} // namespace rumtest
