#pragma once
// Streams one entry's content out of an archive: stored bytes or a deflate stream (ISA-L's
// inflate), in bounded chunks, checking that it yields exactly the declared size and CRC.
#include "NoUIToolkit.h"
#include "ZipArchive.h"
#include "_base.h"

#include <functional>
#include <memory>

struct inflate_state;

namespace Launcher::PatchApply {

class ZipEntryReader {
public:
    // Receives each chunk of content; anything but SUCCESS stops the reading with that result.
    using Consumer = std::function<RESULT_CODE(const unsigned char* data, size_t size)>;

    ZipEntryReader();
    ~ZipEntryReader();
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;

    // SUCCESS, FAIL_TO_OPEN_ZIP_ITEM (unknown method, encrypted, damaged local header),
    // FAIL_TO_READ_ZIP_ITEM (damaged data, a size or CRC that does not match), USERCANCELED
    // (polled before every read) or the consumer's result.
    RESULT_CODE read(const ZipArchive& archive, const ZipEntryInfo& entry, const Consumer& consume);

private:
    RESULT_CODE _stored(const ZipArchive& archive, const ZipEntryInfo& entry, uint64_t offset, const Consumer& consume);
    RESULT_CODE _deflated(const ZipArchive& archive, const ZipEntryInfo& entry, uint64_t offset, const Consumer& consume);

    std::unique_ptr<unsigned char[]> m_in;
    std::unique_ptr<unsigned char[]> m_out;
    std::unique_ptr<inflate_state> m_state;
};

} // namespace Launcher::PatchApply
