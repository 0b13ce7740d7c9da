#pragma once
// String and time helpers. Strings are UTF-8 bytes; case work is byte by byte in the C locale.
#include "NoUIToolkit.h"

#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace _Util {

std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args);

// Current UTC time as "%FT%T.mmm".
std::string getTimeString();

// UTF-8 <-> 32-bit code points. Undecodable input becomes U+FFFD.
std::string convertString(const wchar_t* text);
std::string convertString(const std::wstring& text);
std::wstring convertString(const char* text);
std::wstring convertString(const std::string& text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, cut to at most `maxBytes`
// bytes on a character boundary.
std::string toValidUtf8(std::string_view text, size_t maxBytes = std::string::npos);

void replaceString(std::string& text, const char* from, const char* to);
std::string replaceString(const char* source, const char* from, const char* to);

void trimR(std::string& text, const std::function<bool(char)>& keep);
void trimR(std::string& text, const char* set);
void trimR(std::string& text, char c);
void fixTrail(std::string& text, char c);

std::string toLowerCase(const std::string& text);
std::string toUpperCase(const std::string& text);

int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, size_t n);
size_t strlen(const char* text);
const char* _tstrchr(const char* s, char c);

} // namespace _Util
