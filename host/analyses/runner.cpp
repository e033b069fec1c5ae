// The runner's set-up: host quantities, messages, the plug-in library and the folder of the QP files.
#include "host/analyses/runner.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

namespace korvel::sim {

// Prepares what all analyses share: the host quantities and message handler are filled in before
// the context is published, and the plug-in is loaded only if an element of type 'n' exists. The
// netlist and options are held by reference, so both must outlive the runner. The destructor
// withdraws the context, and warn_saves remembers reported names across analyses.
Runner::Runner(const Netlist& n, const RunOptions& o) : net(n), opt(o) {
    host.temp_celsius = n.temp_celsius;
    for (const auto& [k, v] : n.params) host.param_names.push_back(k), host.param_values.push_back(v);
    if (o.plugin_message) {
        host.message = o.plugin_message;
    } else {
        // Reads progress at each call, so a message clears whichever bar is running then, or none
        // when it is null.
        host.message = [this](int severity, const std::string& text) {
            if (progress) progress->clear();
            const char* what = severity >= 3 ? "error" : severity == 2 ? "warning" : "note";
            std::cerr << "korvel-sim: plug-in " << what << ": " << text << "\n";
        };
    }
    set_host_context(&host);
    bool needs_plugin =
        std::any_of(n.elements.begin(), n.elements.end(), [](const ElementCard& e) { return e.type == 'n'; });
    if (needs_plugin) {
        std::string path = !o.plugin_path.empty()   ? o.plugin_path
                           : !n.plugin_path.empty() ? n.plugin_path
                                                    : default_plugin_path();
        try {
            library = PluginLibrary::load(path);
        } catch (const std::runtime_error& e) {
            if (!n.plugin_path.empty()) throw NetlistError(n.plugin_where, e.what());
            throw NetlistError({n.file, 0}, e.what());
        }
    }
    if (!o.out_dir.empty()) {
        qp_dir = o.out_dir;
    } else {
        // No output folder: the QP files go to a private temporary folder, removed at the end.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-sim-XXXXXX").string();
        // mkdtemp fills in the X's of pattern in place, so both members name the folder created;
        // on failure both stay empty.
        if (mkdtemp(pattern.data())) qp_dir = own_qp_dir = pattern;
    }
}

Runner::~Runner() {
    set_host_context(nullptr);
    std::error_code ec;
    // Set only for the temporary folder, so a given out_dir is never deleted; with ec a failed
    // removal does not throw from the destructor.
    if (!own_qp_dir.empty()) std::filesystem::remove_all(own_qp_dir, ec);
}

void Runner::warn_saves(const Recorder& rec) {
    for (const auto& s : rec.unknown_saves)
        if (!warned_saves.count(s)) {
            warned_saves.insert(s);
            std::string where;
            // Without a break the last match wins: a name saved twice is reported at its later
            // place.
            for (size_t i = 0; i < net.saves.size() && i < net.save_where.size(); ++i)
                if (net.saves[i] == s)
                    where = net.save_where[i].file + ":" + std::to_string(net.save_where[i].line) + ": ";
            std::cerr << "korvel-sim: warning: " << printable(where + ".save " + s + ": no such vector") << "\n";
        }
}

}  // namespace korvel::sim
