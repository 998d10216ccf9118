# Shared by scripts/try and scripts/test: install what is missing, then
# configure and build into build/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VARNEL_BUILD_DIR:-$ROOT/build}"

install_missing_packages() {
    local missing=()
    local pkg
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done < "$ROOT/scripts/packages.txt"
    if ((${#missing[@]} == 0)); then
        return
    fi
    echo "installing: ${missing[*]}"
    local sudo=()
    if [[ "$(id -u)" != 0 ]]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# configure_and_build [FOLDER [BUILD_TYPE]]: by default build/ (or
# $VARNEL_BUILD_DIR) as RelWithDebInfo.
configure_and_build() {
    local folder="${1:-$BUILD_DIR}"
    local type="${2:-RelWithDebInfo}"
    if [[ ! -f "$folder/build.ninja" ]]; then
        cmake -S "$ROOT" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE="$type"
    fi
    cmake --build "$folder"
}
