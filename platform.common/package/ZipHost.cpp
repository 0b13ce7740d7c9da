/*
 * Reads external attributes as POSIX modes and types, through a shared, stateless reader chosen by
 * host byte. The base class answers the type questions through the virtual getFileAttr, so
 * overriding that one method is enough for the Windows reader.
 */
#include "ZipHost.h"

namespace Launcher::PatchApply {

namespace {
constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDirectory = 0x4000;
constexpr uint32_t kTypeSymlink = 0xA000;

// Compares the whole type field because types share bits: 0x6000 contains 0x4000 but is no
// directory.
bool _isType(uint32_t mode, uint32_t type) { return (mode & kTypeMask) == type; }
} // namespace

uint32_t ZipHost::getFileAttr(uint32_t externalAttributes) const { return externalAttributes >> 16; }

bool ZipHost::isDirectory(uint32_t externalAttributes) const {
    return _isType(getFileAttr(externalAttributes), kTypeDirectory);
}

bool ZipHost::isSymlink(uint32_t externalAttributes) const {
    return _isType(getFileAttr(externalAttributes), kTypeSymlink);
}

// Attributes 0x10 give 0777 plus the directory type; 0x01 gives 0444 with no type bits.
uint32_t CZipHost_Win::getFileAttr(uint32_t externalAttributes) const {
    constexpr uint32_t kReadOnly = 0x01, kDirectory = 0x10;
    uint32_t mode = 0444;
    if (!(externalAttributes & kReadOnly)) mode |= 0222;
    if (externalAttributes & kDirectory) mode |= kTypeDirectory | 0111;
    return mode;
}

bool CZipHost_Unix::isDirectory(uint32_t externalAttributes) const {
    return _isType(externalAttributes >> 16, kTypeDirectory);
}

bool CZipHost_Unix::isSymlink(uint32_t externalAttributes) const {
    return _isType(externalAttributes >> 16, kTypeSymlink);
}

const ZipHost& getZipHost(unsigned hostByte) {
    static const ZipHost generic;
    static const CZipHost_Win windows;
    static const CZipHost_Unix unix;
    switch (hostByte) {
    case 0: return windows;
    case 3: return unix;
    default: return generic;
    }
}

} // namespace Launcher::PatchApply
