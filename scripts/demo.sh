#!/usr/bin/env bash
# The demo: the half-bridge example run by korvel-sim with the plug-in built
# beside it, writing DIR/tran.csv and DIR/tran.raw, and a plot of the switch
# node (the lower device's collector) voltage, both collector currents and
# both junction temperatures, DIR/half_bridge.png. korvel-sim prints the
# stress table of the two transistors and writes it to DIR/stress.csv, their
# junction temperatures and loss powers to DIR/stress.png.
#
#   scripts/demo.sh [BUILD_DIR [DIR]]     (defaults: build, BUILD_DIR/demo)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="${2:-$build/demo}"
sim="$build/korvel-sim"

if [ ! -x "$sim" ]; then
    echo "demo: $sim is missing; build first (make build)" >&2
    exit 1
fi
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "demo: gnuplot is missing. Install it as root with:" >&2
    echo "  apt-get install -y gnuplot-nox" >&2
    exit 1
fi

mkdir -p "$out"
"$sim" run "$root/examples/half_bridge.cir" --out "$out"
"$sim" plot "$out/tran.raw" 'v(sw)' nlo.ic nhi.ic nlo.tempjnct nhi.tempjnct \
    --title 'Half-bridge leg: switch node, collector currents, junction temperatures' \
    -o "$out/half_bridge.png"
echo "demo: wrote $out/tran.csv, $out/tran.raw, $out/half_bridge.png, $out/stress.csv and $out/stress.png"
