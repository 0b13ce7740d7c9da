/*
 * Reads and edits rapidjson trees and carries them to and from text and disk. New members go in
 * through addNamed, which copies the name into the document's allocator. Lookups with a default go
 * through getMemberPtr, which answers null for a missing member or a parent that is no object, so
 * calls can be chained. Files are parsed from a stream, while writing builds the whole text first.
 */
#include "Util_Json.h"

#include "Util_File.h"

#include <rapidjson/filereadstream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>

namespace _Util {

namespace {
// AddMember moves `value` into the tree and leaves the argument null, so the member is looked up
// again to get a reference to the stored one. A later addition to the same parent may move its
// members; do not keep the reference across one.
JsonValue& addNamed(JsonValue& parent, const char* name, JsonValue&& value, JsonAllocator& allocator) {
    parent.AddMember(JsonValue(name, allocator), value, allocator);
    return parent[name];
}
} // namespace

// An existing member is returned whatever its type. `value` itself must be an object, as
// FindMember requires.
JsonValue& getMember(JsonValue& value, const char* name, JsonAllocator& allocator) {
    auto it = value.FindMember(name);
    if (it != value.MemberEnd()) return it->value;
    return addNamed(value, name, JsonValue(rapidjson::kNullType), allocator);
}

JsonValue& getMemberObject(JsonValue& value, const char* name, JsonAllocator& allocator) {
    auto it = value.FindMember(name);
    if (it != value.MemberEnd()) return it->value;
    return addNamed(value, name, JsonValue(rapidjson::kObjectType), allocator);
}

// Leaves the caller's `value` null, because its content is moved into the tree.
JsonValue& _addMember(JsonValue& parent, const char* name, JsonValue& value, JsonAllocator& allocator) {
    if (parent.HasMember(name)) {
        // A duplicate member is a programming error; stop even in release builds.
        std::fputs("Assertion failed: !parent.HasMember(name)\n", stderr);
        std::abort();
    }
    return addNamed(parent, name, std::move(value), allocator);
}

JsonValue& addMember(JsonValue& parent, const char* name, const char* text, JsonAllocator& allocator) {
    JsonValue value(text ? text : "", allocator);
    return _addMember(parent, name, value, allocator);
}

const JsonValue* getMemberPtr(const JsonValue& value, const char* name) {
    if (!value.IsObject() || !name) return nullptr;
    auto it = value.FindMember(name);
    return it != value.MemberEnd() ? &it->value : nullptr;
}

const JsonValue* getMemberPtr(const JsonValue* value, const char* name) {
    return value ? getMemberPtr(*value, name) : nullptr;
}

// The result points into the tree or is `defaultValue` itself, so it lasts only as long as its
// source.
const char* getMemberString(const JsonValue& value, const char* name, const char* defaultValue) {
    const JsonValue* member = getMemberPtr(value, name);
    return member && member->IsString() ? member->GetString() : defaultValue;
}

const char* getMemberString(const JsonValue* value, const char* name, const char* defaultValue) {
    return value ? getMemberString(*value, name, defaultValue) : defaultValue;
}

// Nothing is converted: the number 1 or the text "true" yields the default.
bool getMemberBool(const JsonValue& value, const char* name, bool defaultValue) {
    const JsonValue* member = getMemberPtr(value, name);
    return member && member->IsBool() ? member->GetBool() : defaultValue;
}

std::string stringifyA(const JsonValue& value, bool pretty) {
    rapidjson::StringBuffer buffer;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool parseFile(JsonDocument& document, const char* path) {
    FilePtr file(_Util::fopen(path, FMODE_READ));
    if (!file) return false;
    char buffer[4096];
    rapidjson::FileReadStream stream(file.get(), buffer, sizeof buffer);
    document.ParseStream(stream);
    return !document.HasParseError();
}

bool parse(JsonDocument& document, const char* text) {
    if (!text) return false;
    document.Parse(text);
    return !document.HasParseError();
}

// A zero character inside a JSON string is written as an escape, so passing the text on as a C
// string cuts nothing off.
bool writeFile(const JsonValue& document, const char* path, bool pretty) {
    const std::string text = stringifyA(document, pretty);
    return _Util::writeFile(text.c_str(), path);
}

} // namespace _Util
