/*
 * Converts paths between wide strings and UTF-8, one code point at a time, refusing what is not
 * valid Unicode instead of replacing it. On false, `out` holds the part converted before the bad
 * value.
 */
#include "WideText.h"

#include <cstdint>

// One wchar_t then holds a whole code point, so neither direction deals with surrogate pairs.
static_assert(sizeof(wchar_t) == 4, "paths are passed as UTF-32");

namespace hovpatch {

bool wideToUtf8(const wchar_t* in, std::string& out) {
    out.clear();
    for (; *in; ++in) {
        // Unsigned, so that a negative wchar_t becomes a huge value and fails the range check.
        auto c = static_cast<uint32_t>(*in);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29
            // into the next.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool utf8ToWide(const std::string& in, std::wstring& out) {
    out.clear();
    for (size_t i = 0; i < in.size();) {
        auto b = static_cast<uint8_t>(in[i]);
        uint32_t c;
        size_t len;
        if (b < 0x80) { c = b; len = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
        else return false;
        // A sequence cut off by the end of the string is refused before its bytes are read.
        if (i + len > in.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cb = static_cast<uint8_t>(in[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = c << 6 | (cb & 0x3F);
        }
        // Smallest value each length may encode, indexed by length. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static const uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < minFor[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return true;
}

} // namespace hovpatch
