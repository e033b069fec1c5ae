#!/usr/bin/env bash
# Runs every example of examples/ with korvel-sim and draws its plot:
# DIR/<example>/ holds the result files, DIR/<example>.png the plot.
#
#   scripts/examples.sh [BUILD_DIR [DIR]]     (defaults: build, BUILD_DIR/examples)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="${2:-$build/examples}"
sim="$build/korvel-sim"
ex="$root/examples"

if [ ! -x "$sim" ]; then
    echo "examples: $sim is missing; build first (make build)" >&2
    exit 1
fi

status=0
run() {  # run NAME RESULT_FILE VECTOR...
    local name="$1" file="$2"
    shift 2
    echo "== $name"
    mkdir -p "$out/$name"
    if "$sim" run "$ex/$name.cir" --out "$out/$name" &&
        "$sim" plot "$out/$name/$file" "$@" -o "$out/$name.png"; then
        echo "   $out/$name.png"
    else
        echo "examples: $name failed" >&2
        status=1
    fi
}

run output_characteristics dc.raw n1.ic
run half_bridge tran.raw 'v(sw)' nlo.ic nhi.ic nlo.tempjnct nhi.tempjnct
run overcurrent_fault tran.raw nq.ic nfw.ic nq.fault_ic 'v(c)'
run ce_amplifier ac.raw 'v(out)' 'ph(v(out))'
run pnp_stage dc.raw 'v(c)' nq.ic nq.vbe
run spice_inverter_chain tran.raw 'v(a)' 'v(n1)' 'v(n2)' 'v(out)'
exit $status
