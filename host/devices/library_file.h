// The checks a plug-in library file passes before dlopen maps it: an ELF
// shared object of this process's class, byte order and machine, whose
// headers and loadable segments lie inside the file. dlopen maps segments
// beyond the end of a truncated file, and the first touch there is a SIGBUS
// instead of an error.
#pragma once

#include <string>

namespace korvel::sim {

// False with `error` saying what is wrong with the file at `path`.
bool check_library_file(const std::string& path, std::string& error);

}  // namespace korvel::sim
