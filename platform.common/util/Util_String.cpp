/*
 * Converts, formats, trims and compares strings. decodeUtf8 and appendUtf8 are the core of the
 * encoding work: the conversions to and from wide strings use one of them each, and toValidUtf8
 * runs text through both. Ill-formed input is replaced, not reported, so a conversion has no
 * failure result. The case-blind comparisons share one loop, which takes the case mapping and an
 * optional stop test as arguments.
 */
#include "Util_String.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <vector>

namespace _Util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Surrogates and values beyond U+10FFFF are swapped for the replacement first, so whatever is
// appended is well-formed. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one code point at s[i..n); on an ill-formed sequence yields U+FFFD and skips
// its maximal valid prefix (at least one byte), as the Unicode standard recommends.
char32_t decodeUtf8(const unsigned char* s, size_t n, size_t& i) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    size_t length;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out because they could only start an overlong form of an ASCII character;
    // they end in the last branch as single bad bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F; // nothing above U+10FFFF
    } else {
        ++i;
        return kReplacement;
    }
    // k counts the bytes accepted so far. The byte that breaks the sequence is not consumed, so it
    // is decoded afresh by the next call: E2 82 41 stops with k = 2, yields one U+FFFD, and "A"
    // comes out next.
    size_t k = 1;
    for (; k < length; ++k) {
        if (i + k >= n) break;
        const unsigned char c = s[i + k];
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) break;
        cp = (cp << 6) | (c & 0x3F);
    }
    i += k;
    return k == length ? cp : kReplacement;
}

std::wstring utf8ToWide(const char* text, size_t n) {
    std::wstring out;
    // Each decoding step uses at least one byte, so n characters are enough.
    out.reserve(n);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n;) out += static_cast<wchar_t>(decodeUtf8(s, n, i));
    return out;
}

std::string wideToUtf8(const wchar_t* text, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // wchar_t is signed here: a negative value is no code point either.
        const auto v = static_cast<int64_t>(text[i]);
        appendUtf8(out, v < 0 ? kReplacement : static_cast<char32_t>(v));
    }
    return out;
}

// Null counts as an empty string. `stop` is asked before the first pair and again after each equal
// pair; once it says true, the strings count as equal. The end of a string is tested before the
// signed comparison, since a zero byte would otherwise sort after bytes of 128 and above.
int _strcmpImpl(const char* a, const char* b, int (*transform)(int), const std::function<bool()>& stop) {
    if (!a) a = "";
    if (!b) b = "";
    if (stop && stop()) return 0;
    for (;; ++a, ++b) {
        if (*a == '\0') return *b == '\0' ? 0 : -1;
        if (*b == '\0') return 1;
        // Compared as signed bytes: 128 and above sort before ASCII.
        const auto ta = static_cast<signed char>(transform(static_cast<unsigned char>(*a)));
        const auto tb = static_cast<signed char>(transform(static_cast<unsigned char>(*b)));
        if (ta != tb) return ta > tb ? 1 : -1;
        if (stop && stop()) return 0;
    }
}

} // namespace

std::string formatStringV(const char* format, va_list args) {
    if (!format) return {};
    // The first vsnprintf only measures and uses up its argument list, so it gets a copy and
    // `args` stays fresh for the second.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length is a formatting error; it gives the same empty string as empty output.
    if (length <= 0) return {};
    std::string out(static_cast<size_t>(length), '\0');
    // The extra byte is for the terminator, which lands on the one the string already has.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = formatStringV(format, args);
    va_end(args);
    return out;
}

std::string getTimeString() {
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char stamp[64];
    const size_t n = strftime(stamp, sizeof stamp, "%FT%T", &utc);
    std::string out(stamp, n);
    // A second clock read for the milliseconds, as the log and telemetry stamps always had.
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const long long micros = static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
    // Zero-padded to three digits: 45678 microseconds into a second give ".045".
    return out + formatString(".%03d", static_cast<int>((micros / 1000) % 1000));
}

// The pointer versions stop at the first zero character; the std::string and std::wstring versions
// convert the full length, embedded zeros included.
std::string convertString(const wchar_t* text) { return text ? wideToUtf8(text, std::wcslen(text)) : std::string(); }
std::string convertString(const std::wstring& text) { return wideToUtf8(text.data(), text.size()); }
std::wstring convertString(const char* text) { return text ? utf8ToWide(text, std::strlen(text)) : std::wstring(); }
std::wstring convertString(const std::string& text) { return utf8ToWide(text.data(), text.size()); }

std::string toValidUtf8(std::string_view text, size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes));
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t before = out.size();
        // A well-formed sequence encodes back to the same bytes.
        appendUtf8(out, decodeUtf8(s, text.size(), i));
        // The limit applies to the output, where a replaced byte can grow to three. With a limit
        // of 2, "a" followed by a two-byte character reaches 3 bytes and is cut back to "a".
        if (out.size() > maxBytes) {
            out.resize(before); // never half a character
            break;
        }
    }
    return out;
}

void replaceString(std::string& text, const char* from, const char* to) {
    // An empty `from` would match at every position, and the loop would not end with a non-empty
    // replacement.
    if (!from || !*from) return;
    const size_t fromLen = std::strlen(from);
    const std::string replacement = to ? to : "";
    for (size_t pos = text.find(from, 0, fromLen); pos != std::string::npos;
         pos = text.find(from, pos, fromLen)) {
        text.replace(pos, fromLen, replacement);
        pos += replacement.size(); // never search the inserted text again
    }
}

std::string replaceString(const char* source, const char* from, const char* to) {
    if (!source || !*source) return {};
    std::string text(source);
    replaceString(text, from, to);
    return text;
}

// `keep` returns true for a character that must stay; trimming ends at the first such character
// from the right.
void trimR(std::string& text, const std::function<bool(char)>& keep) {
    size_t end = text.size();
    while (end > 0 && !keep(text[end - 1])) --end;
    text.erase(end);
}

void trimR(std::string& text, const char* set) {
    if (!set || !*set) return;
    const size_t last = text.find_last_not_of(set);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

void trimR(std::string& text, char c) {
    const size_t last = text.find_last_not_of(c);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

// Leaves exactly one `c` at the end: "a" and "a//" both become "a/" for '/'. Text that is empty or
// consists only of `c` becomes empty.
void fixTrail(std::string& text, char c) {
    trimR(text, c);
    if (!text.empty()) text += c;
}

std::string toLowerCase(const std::string& text) {
    std::string out(text);
    // The cast matters: tolower is undefined for negative values other than EOF, and a plain char
    // of 128 or above may be negative.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string toUpperCase(const std::string& text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

int stricmp(const char* a, const char* b) { return _strcmpImpl(a, b, ::tolower, nullptr); }

int strnicmp(const char* a, const char* b, size_t n) {
    size_t asked = 0;
    // With n = 2, the first two questions let two pairs be compared and the third ends the loop
    // with 0. With n = 0 the first question already does.
    return _strcmpImpl(a, b, ::tolower, [&] { return ++asked > n; });
}

// The std:: prefix keeps this from calling itself.
size_t strlen(const char* text) { return text ? std::strlen(text) : 0; }

const char* _tstrchr(const char* s, char c) {
    // Empty text gives null even when `c` is '\0', where strchr would point at the terminator.
    if (!s || !*s) return nullptr;
    return std::strchr(s, c);
}

} // namespace _Util
