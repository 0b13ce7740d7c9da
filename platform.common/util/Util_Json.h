#pragma once
// JSON access with defaults, and documents to text and back (rapidjson, strict parsing).
#include "NoUIToolkit.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace _Util {

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;
using JsonAllocator = rapidjson::Document::AllocatorType;

// Member `name` of object `value`, added as null (or as an empty object) when absent.
JsonValue& getMember(JsonValue& value, const char* name, JsonAllocator& allocator);
JsonValue& getMemberObject(JsonValue& value, const char* name, JsonAllocator& allocator);

// Adds a member that must not exist yet; a duplicate stops the program.
JsonValue& _addMember(JsonValue& parent, const char* name, JsonValue& value, JsonAllocator& allocator);
JsonValue& addMember(JsonValue& parent, const char* name, const char* text, JsonAllocator& allocator);

const JsonValue* getMemberPtr(const JsonValue& value, const char* name);
const JsonValue* getMemberPtr(const JsonValue* value, const char* name);

const char* getMemberString(const JsonValue& value, const char* name, const char* defaultValue);
const char* getMemberString(const JsonValue* value, const char* name, const char* defaultValue);
bool getMemberBool(const JsonValue& value, const char* name, bool defaultValue);

template <class T>
T getMemberInteger(const JsonValue& value, const char* name, T defaultValue) {
    const JsonValue* member = getMemberPtr(value, name);
    if (!member || (!member->IsInt64() && !member->IsUint64())) return defaultValue;
    if (member->IsUint64()) return static_cast<T>(member->GetUint64());
    if (member->IsUint()) return static_cast<T>(member->GetUint());
    if (member->IsInt64()) return static_cast<T>(member->GetInt64());
    return static_cast<T>(member->GetInt());
}

std::string stringifyA(const JsonValue& value, bool pretty);
bool parseFile(JsonDocument& document, const char* path);
bool parse(JsonDocument& document, const char* text);
bool writeFile(const JsonValue& document, const char* path, bool pretty);

} // namespace _Util
