// ELF checks of a plug-in library before dlopen (see library_file.h).
#include "host/devices/library_file.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace korvel::sim {

namespace {

// This executable's own header: the class, byte order and machine a library must share with it.
bool own_header(ElfW(Ehdr) & header) {
    // If the open fails, the read fails too and the result is false; the caller then skips the
    // machine comparison instead of rejecting the library.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    return static_cast<bool>(self.read(reinterpret_cast<char*>(&header), sizeof header));
}

// Subtracts rather than adds, since offset + size from a damaged header could wrap round to a
// small number. The first test must come first, or file_size - offset would itself wrap. Offset
// 100 and size 20 in a file of 110 bytes fail, as 20 > 10.
bool inside(uint64_t offset, uint64_t size, uint64_t file_size) {
    return offset <= file_size && size <= file_size - offset;
}

}  // namespace

bool check_library_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return error = "cannot open the plug-in " + path, false;
    const auto end = in.tellg();
    if (end < 0) return error = "cannot read the plug-in " + path, false;
    const uint64_t size = static_cast<uint64_t>(end);
    ElfW(Ehdr) h{};
    in.seekg(0);
    if (size < sizeof h || !in.read(reinterpret_cast<char*>(&h), sizeof h) ||
        std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
        return error = "the plug-in " + path + " is not an ELF shared library", false;
    // Has to precede the use of the table offsets: ElfW lays the header out for this process's
    // word size, and in a file of the other class those fields sit elsewhere.
    ElfW(Ehdr) self{};
    if (own_header(self) && (h.e_ident[EI_CLASS] != self.e_ident[EI_CLASS] ||
                             h.e_ident[EI_DATA] != self.e_ident[EI_DATA] || h.e_machine != self.e_machine))
        return error = "the plug-in " + path + " is built for another machine or word size", false;
    if (h.e_type != ET_DYN) return error = "the plug-in " + path + " is not a shared library", false;
    const uint64_t table = static_cast<uint64_t>(h.e_phnum) * h.e_phentsize;
    // The entry size must match exactly because the table is read straight into an array of Phdr
    // below. A section table is optional, so e_shoff = 0 passes.
    if (h.e_phentsize != sizeof(ElfW(Phdr)) || h.e_phnum == 0 || !inside(h.e_phoff, table, size) ||
        (h.e_shoff != 0 && !inside(h.e_shoff, static_cast<uint64_t>(h.e_shnum) * h.e_shentsize, size)))
        return error = "the plug-in " + path + " is truncated or damaged (its headers lie beyond its " +
                       std::to_string(size) + " bytes)",
               false;
    std::vector<ElfW(Phdr)> segments(h.e_phnum);
    in.seekg(static_cast<std::streamoff>(h.e_phoff));
    if (!in.read(reinterpret_cast<char*>(segments.data()), static_cast<std::streamsize>(table)))
        return error = "cannot read the plug-in " + path, false;
    // Compares p_filesz, not p_memsz: the memory size may rightly exceed the file's share, the
    // rest being zero-filled.
    for (const auto& s : segments)
        if (s.p_type == PT_LOAD && !inside(s.p_offset, s.p_filesz, size))
            return error = "the plug-in " + path + " is truncated: a segment ends at byte " +
                           std::to_string(s.p_offset + s.p_filesz) + " of a file of " + std::to_string(size),
                   false;
    return true;
}

}  // namespace korvel::sim
