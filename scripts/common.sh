# Shared by the run and test scripts: where the cache and the builds live, and how to configure.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${TALVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo}"
jpeg_prefix="$cache/libjpeg-turbo"

configure() { # configure BUILD_DIR [cmake args...]
    local dir=$1; shift
    local launcher=()
    # Clones and worktrees on one machine share compiled objects through ccache.
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$root" -B "$dir" -G Ninja -DTALVO_JPEG_PREFIX="$jpeg_prefix" "${launcher[@]}" "$@" >/dev/null
    fi
}
