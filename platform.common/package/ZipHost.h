#pragma once
// How an archive entry's external attributes map to a POSIX mode, by the host system that
// wrote the entry (the high byte of its version-made-by field).
#include "NoUIToolkit.h"

#include <cstdint>

namespace Launcher::PatchApply {

class ZipHost {
public:
    virtual ~ZipHost() = default;
    // A POSIX mode word (type and permission bits).
    virtual uint32_t getFileAttr(uint32_t externalAttributes) const;
    virtual bool isDirectory(uint32_t externalAttributes) const;
    virtual bool isSymlink(uint32_t externalAttributes) const;
};

// MS-DOS / Windows attribute bits: read-only 0x01, directory 0x10.
class CZipHost_Win : public ZipHost {
public:
    uint32_t getFileAttr(uint32_t externalAttributes) const override;
};

// The mode word sits in the upper 16 bits.
class CZipHost_Unix : public ZipHost {
public:
    bool isDirectory(uint32_t externalAttributes) const override;
    bool isSymlink(uint32_t externalAttributes) const override;
};

// The reader for a host byte: 0 Windows, 3 Unix, anything else the generic one.
const ZipHost& getZipHost(unsigned hostByte);

} // namespace Launcher::PatchApply
