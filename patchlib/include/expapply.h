/* The patch apply library (libexpapply.so): applies a tree patch to a folder.
 *
 * Usage: open the patch as a stream, open a channel, optionally set the buffering,
 * apply the whole patch to a folder, close the channel, close the stream. Every call
 * returns one of the EXAPATCH_* codes below (ExaPatchApplyOpen returns a handle, 0 on
 * failure). The apply either leaves the folder as the patch's new tree or exactly as
 * it was; an apply interrupted during its commit is finished by the next apply.
 */
#ifndef HOV_EXPAPPLY_H
#define HOV_EXPAPPLY_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(EXPAPPLY_BUILDING)
#define EXPAPPLY_API __attribute__((visibility("default")))
#else
#define EXPAPPLY_API
#endif

/* Result codes. */
enum {
    EXAPATCH_SUCCESS = 0,
    EXAPATCH_UNSPECIFIED_ERROR = 1,
    EXAPATCH_OUT_OF_MEMORY = 2,
    EXAPATCH_READ_FAILED = 3,
    EXAPATCH_WRITE_FAILED = 4,
    EXAPATCH_DISK_FULL = 5,
    EXAPATCH_SEEK_FAILED = 6,
    EXAPATCH_OPEN_FAILED = 7,
    EXAPATCH_INVALID_PARAMETER = 8,
    EXAPATCH_INTERNAL_ERROR = 9,
    EXAPATCH_SET_ATTRIB_FAILED = 10,
    EXAPATCH_GET_ATTRIB_FAILED = 11,
    EXAPATCH_INVALID_HANDLE = 12,
    EXAPATCH_BUSY = 13,
    EXAPATCH_RESOURCES_UNAVAILABLE = 14,
    EXAPATCH_INVALID_PASSWORD = 15,
    EXAPATCH_UNEXPECTED_EOF = 16,
    EXAPATCH_USER_CANCEL = 17,
    EXAPATCH_CHARSET_ERROR = 18,
    EXAPATCH_INVALID_FILE_LIST = 19,
    EXAPATCH_CORRUPT_PATCH_FILE = 20,
    EXAPATCH_INVALID_PATCH_FILE = 21,
    EXAPATCH_ENTRY_NOT_FOUND = 22,
    EXAPATCH_ENCRYPTION_FAILURE = 23,
    EXAPATCH_NOT_HANDLED_BY_USER = 24,
    EXAPATCH_FILE_NOT_FOUND = 25,
    EXAPATCH_SPAWN_FAILED = 26,
    EXAPATCH_CANT_BUILD_TEMPFILE = 27,
    EXAPATCH_DELETE_FAILED = 28,
    EXAPATCH_RENAME_FAILED = 29,
    EXAPATCH_ALREADY_PATCHED = 30,
    EXAPATCH_INVALID_FILE_FOUND = 31,
    EXAPATCH_FILE_MANIPULATION_FAILED = 32,
    EXAPATCH_NOT_SUPPORTED = 33,
    EXAPATCH_DEVICE_MAPPING_FAILED = 34,
    EXAPATCH_MANDATORY_EH_NOT_HANDLED = 35,
    EXAPATCH_INSUFFICIENT_DISK_SPACE = 36,
    EXAPATCH_UNABLE_TO_CREATE_DIRECTORY = 37,
    EXAPATCH_UNABLE_TO_REMOVE_DIRECTORY = 38,
    EXAPATCH_NO_ENTRY_WRITTEN = 39,
    EXAPATCH_POST_PATCH_VERIFY_FAILED = 40,
    EXAPATCH_MULTITHREADING_ERROR = 41,
    EXAPATCH_ADS_ERROR = 42,
    EXAPATCH_EA_ERROR = 43,
    EXAPATCH_HOOK_ABORT = 44,
    EXAPATCH_REGSCRIPT_ERROR = 45
};

/* Callback identifiers. */
enum {
    EXAPATCH_CALLBACK_ERROR_TEXT = 1, /* data: const char*, UTF-8, why the apply failed */
    EXAPATCH_CALLBACK_PROGRESS = 3    /* data: ExaPatchProgress* */
};

/* Callback answers. */
enum { EXAPATCH_CALLBACK_CONTINUE = 0, EXAPATCH_CALLBACK_STOP = 1 };

/* The data block of EXAPATCH_CALLBACK_PROGRESS. */
typedef struct ExaPatchProgress {
    uint32_t size;     /* sizeof(ExaPatchProgress) */
    uint32_t fraction; /* done, in units of 1/32768 (0 .. 32768); at byte offset 4 */
    uint64_t done;     /* work units done (bytes read, written or verified) */
    uint64_t total;    /* work units in all */
} ExaPatchProgress;

/* Called on the applying thread. Answering EXAPATCH_CALLBACK_STOP before the commit
 * starts ends the apply with EXAPATCH_USER_CANCEL and the folder unchanged; once the
 * commit has started it is always finished. */
typedef int (*ExaPatchApplyCallback)(uint32_t id, void* data, void* userData);

/* Flags of ExaPatchApplyDoEntireFile. */
enum { EXAPATCH_APPLY_REPORT_PROGRESS = 0x200 };

typedef struct _ExaPatchStream ExaPatchStream;

/* Opens the patch made of `count` files, read one after the other as one stream
 * (count is 1 for a patch in one file). `readOnly` must be 1; `reserved` 0. */
EXPAPPLY_API int ExaPatchApplyOpenFileArrayAsStreamW(ExaPatchStream** stream, const wchar_t* const* files,
                                                     uint32_t count, uint32_t readOnly, uint32_t reserved);

/* Opens an apply channel: a non-zero handle, 0 on failure. */
EXPAPPLY_API uint64_t ExaPatchApplyOpen(void);

/* Sets the size of the read and write buffers (clamped to 4 KiB .. 16 MiB). `reserved` 0. */
EXPAPPLY_API int ExaPatchApplySetBuffering(uint64_t channel, uint32_t bufferSize, uint32_t reserved);

/* Applies the whole patch to the folder `dir` (relative to the current directory or
 * absolute). The four reserved values must be 0; `flags` is 0 or
 * EXAPATCH_APPLY_REPORT_PROGRESS; `callback` may be null. */
EXPAPPLY_API int ExaPatchApplyDoEntireFile(uint64_t channel, ExaPatchStream* stream, const wchar_t* dir,
                                           uint32_t reserved1, uint32_t reserved2, uint32_t reserved3,
                                           uint32_t reserved4, uint32_t flags, ExaPatchApplyCallback callback,
                                           void* userData);

EXPAPPLY_API int ExaPatchApplyClose(uint64_t channel);
EXPAPPLY_API int ExaPatchApplyCloseStream(ExaPatchStream* stream);

#ifdef __cplusplus
}
#endif

#endif
