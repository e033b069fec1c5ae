// The QP files through which a plug-in instance carries its operating point
// from the large-signal run into its small-signal instance: their names in
// the output folder, and the host's checks that one was written and can be
// read (the plug-in reports neither).
#pragma once

#include <string>

namespace korvel::sim {

class PluginInstance;

// The file name an instance's file gets in the output folder: the instance
// name itself when it is a plain name (letters, digits, '_', '-', '+' and
// inner '.'; at most 64 characters), otherwise its plain characters (others
// as '_', cut at 64) followed by '~' and a 64-bit hash of the whole name. A
// plain name never holds '~', so distinct names give distinct files, and no
// name leaves the folder ("n/../../x" has no '/').
std::string instance_file_name(const std::string& instance, const std::string& extension);

// `folder`/instance_file_name(instance, ".qp").
std::string qp_file_path(const std::string& folder, const std::string& instance);

// Removes a QP file left at `path` by an earlier run, asks the instance to
// write its operating point there and checks that a complete file arrived.
bool write_qp_file(PluginInstance& instance, const std::string& path, std::string& error);

// A QP file is there to read: a regular file, not empty, ending with a line end.
bool check_qp_file(const std::string& path, std::string& error);

}  // namespace korvel::sim
