#pragma once
// Binds string fields of an object to "section"/"key" pairs of a JSON file.
#include "_base.h"
#include "Util_Json.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace Launcher {

class CJsonMapper {
public:
    using Resolver = std::function<std::string(const char* section, const char* key)>;

    CJsonMapper() = default;
    virtual ~CJsonMapper() = default;
    // Bindings hold field addresses: a copied mapper would write into the original.
    CJsonMapper(const CJsonMapper&) = delete;
    CJsonMapper& operator=(const CJsonMapper&) = delete;

    // Binds `field`; section and key must outlive the mapper (literals). False when already bound.
    bool regist(std::string& field, const char* section, const char* key);

    virtual void clear();
    virtual RESULT_CODE load(const Resolver& resolver);
    virtual RESULT_CODE loadJSON(const rapidjson::Value& root);
    virtual RESULT_CODE loadJSON(const char* text);
    virtual RESULT_CODE loadFile(const char* path);

    RESULT_CODE save(const char* path) const;

    // The resolver over a parsed document: root[section][key] when it is a string, else "".
    static Resolver jsonResolver(const rapidjson::Value& root);

private:
    std::unordered_map<std::string*, std::pair<const char*, const char*>> m_registry;
};

} // namespace Launcher
