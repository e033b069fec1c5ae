#!/bin/sh
# Checks that korvel-sim's layers depend one way:
#   cli (host/) -> analyses -> circuit -> devices -> {solver, netlist}; analyses -> output.
# Each layer folder may include its own headers and those of the layers below it, nothing else of host/.
# Usage: check_host_layers.sh HOST_FOLDER
host=${1:?usage: check_host_layers.sh HOST_FOLDER}
status=0
allowed() {
    case $1 in
        netlist) echo "netlist" ;;
        solver) echo "solver" ;;
        output) echo "output" ;;
        devices) echo "devices solver netlist" ;;
        circuit) echo "circuit devices solver netlist" ;;
        analyses) echo "analyses circuit devices solver netlist output" ;;
    esac
}
for layer in netlist solver output devices circuit analyses; do
    [ -d "$host/$layer" ] || { echo "missing layer folder $host/$layer"; status=1; continue; }
    ok=$(allowed $layer)
    for file in "$host/$layer"/*; do
        grep -n '#include "host/' "$file" | while IFS= read -r line; do
            target=$(echo "$line" | sed 's|.*#include "host/\([^/"]*\)/.*|\1|; s|.*#include "host/[^/]*".*|host|')
            case " $ok " in
                *" $target "*) ;;
                *) echo "$file:${line%%:*}: $layer must not include from $target: ${line#*:}" ;;
            esac
        done
    done
done > "${TMPDIR:-/tmp}/host_layers.$$"
if [ -s "${TMPDIR:-/tmp}/host_layers.$$" ]; then
    cat "${TMPDIR:-/tmp}/host_layers.$$"
    status=1
fi
rm -f "${TMPDIR:-/tmp}/host_layers.$$"
exit $status
