#!/usr/bin/env bash
# Installs the packages needed to build and test KORVAX on Debian or Ubuntu, only those that
# are missing. Runs apt-get (through sudo when not root) only when something is missing, so a
# second run takes a moment and changes nothing.
set -euo pipefail

packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
          libncurses-dev libsodium-dev pkg-config git tmux sharutils)
# The clang sanitizer and libFuzzer runtime: libclang-rt-dev where the distribution has it,
# else the versioned package of clang 14.
runtime_package=libclang-rt-dev
runtime_fallback=libclang-rt-14-dev

installed() {
    [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

# True when apt knows an installable version of the package.
has_candidate() {
    local candidate
    candidate=$(apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}')
    [[ -n "$candidate" && "$candidate" != "(none)" ]]
}

if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "install-deps: this script needs Debian or Ubuntu (dpkg and apt-get)." >&2
    echo "install-deps: install by hand: ${packages[*]} $runtime_package" >&2
    exit 1
fi

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done

# The runtime counts as present when the preferred package is installed, or when the fallback
# is installed and the preferred one cannot be had here.
runtime_missing=false
if ! installed "$runtime_package"; then
    if ! installed "$runtime_fallback" || has_candidate "$runtime_package"; then
        runtime_missing=true
    fi
fi

if [[ ${#missing[@]} -eq 0 && $runtime_missing == false ]]; then
    echo "install-deps: all build dependencies are installed."
    exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        [[ $runtime_missing == true ]] && missing+=("$runtime_package")
        echo "install-deps: missing packages: ${missing[*]}" >&2
        echo "install-deps: not root and sudo is not installed; run this script as root." >&2
        exit 1
    fi
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

echo "install-deps: updating the package lists"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q

if [[ $runtime_missing == true ]]; then
    if has_candidate "$runtime_package"; then
        missing+=("$runtime_package")
    elif ! installed "$runtime_fallback"; then
        missing+=("$runtime_fallback")
    fi
fi

if [[ ${#missing[@]} -gt 0 ]]; then
    echo "install-deps: installing ${missing[*]}"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        "${missing[@]}"
fi
echo "install-deps: done."
