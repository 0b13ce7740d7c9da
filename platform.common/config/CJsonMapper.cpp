/*
 * Keeps a table from string field addresses to section and key, and moves text between those
 * fields and JSON. Both loadJSON overloads and loadFile end in the virtual load(), so a subclass
 * that overrides it sees every source.
 */
#include "CJsonMapper.h"

namespace Launcher {

bool CJsonMapper::regist(std::string& field, const char* section, const char* key) {
    // emplace leaves an existing entry alone, so a second binding of the same field does not
    // replace the first.
    return m_registry.emplace(&field, std::make_pair(section, key)).second;
}

void CJsonMapper::clear() {
    for (auto& entry : m_registry) entry.first->clear();
}

RESULT_CODE CJsonMapper::load(const Resolver& resolver) {
    if (!resolver) return INVALID_PARAM;
    // Every bound field is overwritten, with "" where the resolver finds nothing; the order is
    // unspecified.
    for (auto& [field, address] : m_registry) *field = resolver(address.first, address.second);
    return SUCCESS;
}

CJsonMapper::Resolver CJsonMapper::jsonResolver(const rapidjson::Value& root) {
    // Holds the root by reference: the document must outlive the resolver.
    return [&root](const char* section, const char* key) -> std::string {
        const rapidjson::Value* object = _Util::getMemberPtr(root, section);
        if (!object || !object->IsObject()) return {};
        return _Util::getMemberString(*object, key, "");
    };
}

RESULT_CODE CJsonMapper::loadJSON(const rapidjson::Value& root) { return load(jsonResolver(root)); }

RESULT_CODE CJsonMapper::loadJSON(const char* text) {
    _Util::JsonDocument document;
    if (!_Util::parse(document, text)) return FAIL_TO_PARSE_JSON;
    return loadJSON(document);
}

RESULT_CODE CJsonMapper::loadFile(const char* path) {
    _Util::JsonDocument document;
    if (!_Util::parseFile(document, path)) return FAIL_TO_PARSE_JSON;
    return loadJSON(document);
}

RESULT_CODE CJsonMapper::save(const char* path) const {
    _Util::JsonDocument document;
    document.SetObject();
    auto& allocator = document.GetAllocator();
    for (const auto& [field, address] : m_registry) {
        // An empty field is left out of the file and reads back as "" anyway.
        if (field->empty()) continue;
        auto& section = _Util::getMemberObject(document, address.first, allocator);
        _Util::addMember(section, address.second, field->c_str(), allocator);
    }
    return _Util::writeFile(document, path, true) ? SUCCESS : FAIL_TO_WRITE_FILE;
}

} // namespace Launcher
