#!/usr/bin/env bash
# Sets up and starts a KORVAX station:
#   scripts/station.sh [STATION_DIR] [korvax options...]
# installs the build dependencies, builds into build/ (RelWithDebInfo), fills the station
# directory from the sample in station/ when it has no korvax.ini yet, and runs korvax in it.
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

echo "station: building into $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"

mkdir -p "$station"
station=$(cd "$station" && pwd)
if [[ ! -e $station/korvax.ini ]]; then
    echo "station: new station directory $station, filled from the sample station"
    # Copy each sample file that is not there yet; nothing present is overwritten.
    (cd "$repo/station" && find . -type f -print0) | while IFS= read -r -d '' file; do
        if [[ ! -e $station/$file ]]; then
            mkdir -p "$(dirname "$station/$file")"
            cp -p "$repo/station/$file" "$station/$file"
        fi
    done
    echo "station: edit $station/korvax.ini and put your own callsign in MyCall."
fi

exec "$build/src/korvax" --home "$station" "$@"
