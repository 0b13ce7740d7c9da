/*
 * Reads just enough of a 64-bit little-endian ELF file to find its build-id and to tell whether
 * stripping would take anything out, and leaves the rewriting to objcopy. The readers share no
 * state: each opens the file itself and checks the header before sizing a buffer from it. In doubt
 * elfBuildId answers with an empty string and hasDebugInformation with true. splitDebugInfo needs
 * the id first, because the debug file's path is made from it.
 */
#include "DebugInfo.h"

#include "PublishFiles.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace hovpublish {

namespace fs = std::filesystem;

bool isElfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[SELFMAG] = {};
    return in.read(magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

std::string elfBuildId(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    // The bytes go straight into Elf64 structs, so class, byte order and entry size must match
    // them; a 32-bit ELF file gives an empty id.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
        return {};
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    if (!in.read(reinterpret_cast<char*>(segments.data()), static_cast<std::streamsize>(segments.size() * sizeof(Elf64_Phdr))))
        return {};
    for (const Elf64_Phdr& segment : segments) {
        // A note segment over 64 KiB is passed over and the search goes on, while one that cannot
        // be read ends it.
        if (segment.p_type != PT_NOTE || segment.p_filesz > 65536) continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        in.seekg(static_cast<std::streamoff>(segment.p_offset));
        if (!in.read(reinterpret_cast<char*>(notes.data()), static_cast<std::streamsize>(notes.size()))) return {};
        for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note;
            std::memcpy(&note, notes.data() + at, sizeof note);
            const size_t name = at + sizeof note;
            // Name and descriptor are each padded to four bytes, so a length of 5 takes up 8. For
            // a note at 0 named "GNU" with a 20-byte id, name is 12, desc 16 and next 36, and the
            // result has 40 digits.
            const size_t desc = name + ((note.n_namesz + 3) & ~3u);
            const size_t next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > notes.size()) break;
            // The name length of 4 counts the closing NUL, which memcmp compares too.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0) {
                std::string hex;
                char two[3];
                for (size_t i = 0; i < note.n_descsz; ++i) {
                    std::snprintf(two, sizeof two, "%02x", notes[desc + i]);
                    hex += two;
                }
                return hex;
            }
            at = next;
        }
    }
    return {};
}

bool hasDebugInformation(const std::string& elf) {
    std::ifstream in(elf, std::ios::binary);
    Elf64_Ehdr header{};
    // The e_shstrndx test has to come before the section names are looked up, since that index is
    // used below without another check.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > 4096 ||
        header.e_shstrndx >= header.e_shnum)
        return true;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    in.seekg(static_cast<std::streamoff>(header.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
        return true;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_size > (1u << 20)) return true;
    std::string table(names.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(names.sh_offset));
    if (!in.read(table.data(), static_cast<std::streamsize>(table.size()))) return true;
    for (const Elf64_Shdr& section : sections) {
        // The dynamic symbol table has another type, SHT_DYNSYM, and does not count: the loader
        // needs it, so it stays in a stripped file.
        if (section.sh_type == SHT_SYMTAB) return true;
        if (section.sh_name >= table.size()) return true;
        // The string's own closing NUL ends a name that runs up to the end of the table.
        const std::string name = table.c_str() + section.sh_name;
        if (name.rfind(".debug", 0) == 0 || name.rfind(".zdebug", 0) == 0) return true;
    }
    return false;
}

// The last rename is the only step that touches `elf`, and by then the debug file has its final
// name. A debug file already in place stays there if a later step fails.
bool splitDebugInfo(const std::string& elf, const std::string& debugRoot, std::string& why) {
    const std::string id = elfBuildId(elf);
    // Two digits name the folder and the rest the file: abcdef12 becomes
    // .build-id/ab/cdef12.debug.
    if (id.size() < 4) {
        why = elf + " has no build-id, so its debug information could not be found again (link with --build-id)";
        return false;
    }
    const fs::path folder = fs::path(debugRoot) / ".build-id" / id.substr(0, 2);
    const std::string debugFile = (folder / (id.substr(2) + ".debug")).string();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        why = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    // Both temporary files lie beside their targets, because rename cannot cross file systems.
    const std::string stripped = elf + ".stripped";
    const std::string partial = debugFile + ".part";
    int done = runProgram({"objcopy", "--only-keep-debug", "--compress-debug-sections", elf, partial});
    if (done == 0 && ::rename(partial.c_str(), debugFile.c_str()) != 0) done = 1;
    if (done == 0) done = runProgram({"objcopy", "--strip-unneeded", elf, stripped});
    if (done != 0) {
        fs::remove(stripped, ec);
        fs::remove(partial, ec);
        why = done == 127 ? "objcopy was not found: install binutils" : "objcopy could not split the debug information of " + elf;
        return false;
    }
    // objcopy writes a new file; the original's permission bits go with the name.
    fs::permissions(stripped, fs::status(elf).permissions(), ec);
    if (ec || ::rename(stripped.c_str(), elf.c_str()) != 0) {
        fs::remove(stripped, ec);
        why = "cannot replace " + elf + " with its stripped copy";
        return false;
    }
    return true;
}

} // namespace hovpublish
