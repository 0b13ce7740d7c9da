/*
 * Builds telemetry records as JSON documents and keeps the process-wide values stamped on them.
 * LogFactory starts a record, the put calls add payload members through _getPayloadMember, and
 * enQueue passes the document to the single reporter. Updates and snapshots of the common values
 * share one lock.
 */
#include "LogBuilder.h"

#include "LogReporter.h"
#include "Util.h"
#include "Util_Json.h"
#include "Util_String.h"

#include <mutex>

namespace RUM {

namespace {

// A function-local static is ready at first use, even during another static's initialisation.
std::mutex& _commonValuesLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

LogBuilder& LogBuilder::init(const char* logClass, const char* logName) {
    SetObject();
    AddMember("LogClass", rapidjson::Value(logClass, GetAllocator()), GetAllocator());
    AddMember("LogName", rapidjson::Value(logName, GetAllocator()), GetAllocator());
    return *this;
}

LogBuilder& LogBuilder::putValueString(const char* key, const char* text) {
    if (text) return putValueString(key, std::string(text));
    _getPayloadMember("s", key).SetNull();
    return *this;
}

LogBuilder& LogBuilder::putValueString(const char* key, const std::string& text) {
    // Texts come from outside too (a server's error page): the endpoint refuses a batch
    // that is not UTF-8, and one page must not make a record of megabytes.
    const std::string valid = _Util::toValidUtf8(text, kMaxTextBytes);
    // Passing the allocator makes rapidjson copy the text; otherwise the value would point into
    // `valid`, which ends with this call.
    _getPayloadMember("s", key).SetString(valid.data(), static_cast<rapidjson::SizeType>(valid.size()),
                                          GetAllocator());
    return *this;
}

LogBuilder& LogBuilder::putValueLong(const char* key, unsigned long value) {
    _getPayloadMember("l", key).SetUint64(static_cast<uint64_t>(value));
    return *this;
}

// Tag "l" and key "fnSize" give "l@fnSize", and putting the same pair again overwrites it. Use the
// returned reference at once, since adding another member may move it.
rapidjson::Value& LogBuilder::_getPayloadMember(const char* tag, const char* key) {
    // A builder used without init still yields a well-formed object.
    if (!IsObject()) SetObject();
    rapidjson::Value& payload = _Util::getMemberObject(*this, "~", GetAllocator());
    if (!payload.IsObject()) payload.SetObject();
    const std::string name = _Util::formatString("%s@%s", tag, key);
    return _Util::getMember(payload, name.c_str(), GetAllocator());
}

// The value is moved, not copied, so its memory must come from this document's allocator.
void LogBuilder::_setRootMember(const char* name, rapidjson::Value& value) {
    if (!IsObject()) SetObject();
    auto it = FindMember(name);
    if (it != MemberEnd())
        it->value = value; // rapidjson moves: value is left null
    else
        AddMember(rapidjson::Value(name, GetAllocator()), value, GetAllocator());
}

LogBuilder& LogBuilder::enQueue(bool flush) {
    // The reporter writes its stamps into this same document, so the call changes the record.
    _Util::TSingletone<LogReporter>::getInstance().enQueue(*this, flush);
    return *this;
}

namespace LogFactory {

LogBuilder track(const char* name) {
    LogBuilder record;
    record.init("track", name);
    return record;
}

LogBuilder error(const char* name) {
    LogBuilder record;
    record.init("error", name);
    return record;
}

} // namespace LogFactory

CommonValueMap& CommonValues() {
    static CommonValueMap values;
    return values;
}

void updateCommonValues(const CommonValueMap& values) {
    // Held over the whole loop, so a snapshot sees either all of these values or none.
    std::lock_guard<std::mutex> guard(_commonValuesLock());
    CommonValueMap& common = CommonValues();
    for (const auto& [name, value] : values) common[name] = value;
}

CommonValueMap commonValuesSnapshot() {
    std::lock_guard<std::mutex> guard(_commonValuesLock());
    // The copy is made before the guard lets go.
    return CommonValues();
}

} // namespace RUM
