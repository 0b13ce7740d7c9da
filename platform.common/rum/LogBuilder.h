#pragma once
// RUM records: a JSON object per event, built by chained calls and handed to the reporter,
// which stamps it with the sequence number, time and the process-wide common values.
#include "NoUIToolkit.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

namespace RUM {

// The record itself: a JSON document with its own memory pool. Members stand in the order
// "LogClass", "LogName", "~" (payload, only once a value is put), then the reporter's stamps.
class LogBuilder : public rapidjson::Document {
public:
    LogBuilder() = default;
    LogBuilder(LogBuilder&&) = default;
    LogBuilder& operator=(LogBuilder&&) = default;

    // Makes the document an empty object holding "LogClass" and "LogName" (both copied).
    LogBuilder& init(const char* logClass, const char* logName);

    // Longest text a record keeps (in bytes, cut on a character boundary).
    static constexpr size_t kMaxTextBytes = 4096;

    // Payload member "s@key": a copy of text made valid UTF-8 (U+FFFD for what is not) and
    // cut to kMaxTextBytes, or null for a null pointer.
    LogBuilder& putValueString(const char* key, const char* text);
    LogBuilder& putValueString(const char* key, const std::string& text);
    // Payload member "l@key" as an unsigned integer.
    LogBuilder& putValueLong(const char* key, unsigned long value);

    // Payload member "tag@key" as a signed integer of T's width (int or long long).
    template <class T>
    LogBuilder& _putValue(const char* tag, const char* key, T value) {
        static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "signed integers only");
        if constexpr (sizeof(T) <= sizeof(int32_t))
            _getPayloadMember(tag, key).SetInt(static_cast<int32_t>(value));
        else
            _getPayloadMember(tag, key).SetInt64(static_cast<int64_t>(value));
        return *this;
    }

    // The payload member "tag@key", created as null (and "~" as an empty object) when absent.
    rapidjson::Value& _getPayloadMember(const char* tag, const char* key);

    // Sets a root member, keeping its place when it exists already.
    void _setRootMember(const char* name, rapidjson::Value& value);

    // Hands the record to the process-wide reporter, which stamps and queues it.
    LogBuilder& enQueue(bool flush);
};

namespace LogFactory {
LogBuilder track(const char* name);
LogBuilder error(const char* name);
} // namespace LogFactory

using CommonValueMap = std::map<std::string, std::string>;

// The values every record is stamped with. Reads through this reference are for a thread
// that knows no update runs at the same time; other threads use updateCommonValues and
// commonValuesSnapshot, which are safe against concurrent enqueues.
CommonValueMap& CommonValues();
// Inserts or overwrites each entry of values; other entries stay.
void updateCommonValues(const CommonValueMap& values);
// A consistent copy, taken under the map's lock.
CommonValueMap commonValuesSnapshot();

} // namespace RUM
