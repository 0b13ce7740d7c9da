// The launcher configuration: any text either loads into a normalised identity or is
// refused with a code; it never crashes.
#include "Config.h"
#include "FuzzCommon.h"

#include <cctype>

using namespace Launcher;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hovfuzz::setUpProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy adds the terminating NUL that raw fuzz bytes lack. An input with a NUL inside
    // reaches the parser only up to that byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A fresh object for each input, so values left by an earlier text cannot satisfy the checks
    // below.
    Launcher::Config config;
    const RESULT_CODE result = config.loadJSON(text.c_str());
    if (result != SUCCESS) return 0;
    if (config.brandId.empty()) hovfuzz::fail("accepted without a brand", text);
    // Read as unsigned because toupper is undefined for negative values other than EOF, which
    // bytes above 127 can become as plain char.
    for (unsigned char c : config.brandId)
        if (std::toupper(c) != c) hovfuzz::fail("brand not upper case", config.brandId);
    if (config.zone < Zone::LIVE || config.zone > Zone::TEST) hovfuzz::fail("zone out of range", text);
    if (config.environment != "live" && config.environment != "uat" && config.environment != "test")
        hovfuzz::fail("environment not canonical", config.environment);
    if (config.name.empty() || config.language.empty()) hovfuzz::fail("defaults missing", text);
    return 0;
}
