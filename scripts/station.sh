#!/usr/bin/env bash
# Sets up and starts a KORVAX station:
#   scripts/station.sh [STATION_DIR] [korvax options...]
# installs the build dependencies, builds the program korvax into build/ (RelWithDebInfo; the
# tests and benchmarks are left to scripts/test.sh), lays down the sample station with
# `korvax --init` when the station directory has no korvax.ini yet, and runs korvax in it.
# The station directory is STATION_DIR, else $KORVAX_HOME, else ~/korvax-station. Arguments
# after it (or all arguments, when the first one starts with "-") go to korvax.
# KORVAX_BUILD_ROOT, when set, is where build/ is put instead of the repository.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KORVAX_BUILD_ROOT:-$repo}
build=$build_root/build

station=""
if [[ $# -gt 0 && $1 != -* ]]; then
    station=$1
    shift
fi
if [[ -z $station ]]; then
    station=${KORVAX_HOME:-$HOME/korvax-station}
fi

bash "$repo/scripts/install-deps.sh"

echo "station: building korvax and its companion programs into $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The companions land beside korvax, where --init finds them to install into the station.
cmake --build "$build" --target korvax puldoc areadx lettro gateward korvax-reply korvax-codec
program=$build/src/korvax

mkdir -p "$station"
station=$(cd "$station" && pwd)
if [[ ! -e $station/korvax.ini ]]; then
    echo "station: new station directory $station"
    "$program" --init "$station"
fi

# The sample's placeholder callsign, still in the configuration, means the station would go on
# the air as nobody's.
placeholders() {
    grep -q 'N0CALL' "$station/korvax.ini" 2>/dev/null
}

closing_words() {
    echo
    echo "station: the station directory is $station"
    if placeholders; then
        echo "station: before going on the air, put your own callsigns into $station/korvax.ini:"
        echo "           MyCall, MyPMS, MyNode and MyBBS in section [Calls], Sysop in section [PMS]"
        echo "         and describe your TNC in section [Port1]."
    fi
    echo "station: the program is $program; to start the station without this script:"
    echo "           $program --home $station"
}

rc=0
"$program" --home "$station" "$@" || rc=$?
closing_words
exit "$rc"
