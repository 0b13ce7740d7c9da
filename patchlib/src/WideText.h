#pragma once
// UTF-8 and wide (UTF-32 wchar_t) strings for the C interface's paths.
#include <string>

namespace hovpatch {

// False on a value that is not a Unicode scalar value.
bool wideToUtf8(const wchar_t* in, std::string& out);
// False on malformed UTF-8.
bool utf8ToWide(const std::string& in, std::wstring& out);

} // namespace hovpatch
