/*
 * Fills the two identifiers under one lock and publishes them to the environment and the common
 * values; a repeated init keeps those already filled.
 */
#include "IDFactory.h"

#include "LogBuilder.h"

#include "Util_SysInfo.h"

namespace RUM {

void IDFactory::init() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_UUID.empty()) {
        m_UUID = _Util::getOSUUID();
        _Util::setEnvVar("QB_RUM_UUID", m_UUID.c_str());
    }
    if (m_PUID.empty()) {
        m_PUID = _Util::genUUID();
        _Util::setEnvVar("QB_RUM_PUID", m_PUID.c_str());
    }
    // This run's own identifiers, even where the environment kept inherited ones.
    updateCommonValues({{"$UUID", m_UUID}, {"$PUID", m_PUID}});
}

// Returns a copy taken under the lock, empty before init has filled it.
std::string IDFactory::getUUID() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_UUID;
}

std::string IDFactory::getPUID() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_PUID;
}

} // namespace RUM
