#pragma once
// The machine identifier and this run's identifier, carried by every record and published
// in the environment for processes the launcher starts.
#include "NoUIToolkit.h"

#include <mutex>
#include <string>

namespace RUM {

class IDFactory {
public:
    // Fills what is still empty (the machine identifier is asked for again while the
    // platform reports none), sets "QB_RUM_UUID"/"QB_RUM_PUID" unless already present,
    // and makes both the common values "$UUID" and "$PUID".
    void init();

    std::string getUUID() const;
    std::string getPUID() const;

private:
    mutable std::mutex m_lock;
    std::string m_UUID;
    std::string m_PUID;
};

} // namespace RUM
