# Shared by the run and test scripts: where the cache and the builds live, and how to configure.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${TALVO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvo}"
jpeg_prefix="$cache/libjpeg-turbo"
openjpeg_prefix="$cache/openjpeg"
# The same OpenJPEG compiled with the sanitizers, for the sanitizer build and its fuzz targets.
openjpeg_sanitize_prefix="$cache/openjpeg-sanitize"
# Paths under the checkout are hashed relative to it, so clones and worktrees share ccache's objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

configure() { # configure BUILD_DIR [cmake args...]
    local dir=$1; shift
    local launcher=()
    # Clones and worktrees on one machine share compiled objects through ccache.
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    configure_with "$dir" -DTALVO_JPEG_PREFIX="$jpeg_prefix" -DTALVO_OPENJPEG_PREFIX="$openjpeg_prefix" \
        "${launcher[@]}" "$@"
}

# Runs cmake for a build folder when it has none yet or when its arguments changed since the last run, which a
# stamp in the folder keeps; cmake alone would keep the cached values of flags no longer given.
configure_with() { # configure_with BUILD_DIR [cmake args...]
    local dir=$1; shift
    local args stamp="$dir/.talvo-configure"
    args=$(printf '%s\n' -G Ninja "$@")
    if [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$args" ]; then
        return 0
    fi
    if [ -f "$dir/CMakeCache.txt" ]; then
        rm -f "$dir/CMakeCache.txt"  # flags dropped since must not linger in the cache
    fi
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    mkdir -p "$dir"
    printf '%s\n' "$args" > "$stamp"
}

# The Windows program: cross-built with mingw-w64 against the static prefix scripts/setup_windows builds.
win_prefix="$cache/mingw64"
configure_windows() { # configure_windows BUILD_DIR [cmake args...]
    local dir=$1; shift
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    configure_with "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
        -DTALVO_WIN_PREFIX="$win_prefix" -DTALVO_JPEG_PREFIX="$win_prefix" "${launcher[@]}" "$@"
}

# Wine for the Windows tests: quiet, its own prefix in the cache, no Mono/Gecko installers.
wine_env() {
    export WINEDEBUG=-all WINEPREFIX="$cache/wine" WINEDLLOVERRIDES="mscoree,mshtml="
    # Wine maps arguments and file names through the locale's character set: UTF-8 keeps Chinese names.
    export LC_ALL=C.UTF-8
    mkdir -p "$WINEPREFIX"
    # One wine server for the whole run, ending a minute after the last test. A server already running
    # (a program's, with its few seconds' persistence) refuses the -p, and a test starting just as it
    # exits dies with "recvmsg: Connection reset by peer". So that one is let end (or ended) first.
    local tries
    for tries in 1 2 3 4; do
        /usr/lib/wine/wineserver -p60 >/dev/null 2>&1 && break
        [ "$tries" = 4 ] && { echo "wine: could not start a persistent wine server" >&2; return 1; }
        timeout 15 /usr/lib/wine/wineserver -w >/dev/null 2>&1 || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    done
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
    fi
}

# The Debian mirror of the apt sources, for fetching source packages: deb822 ".sources" files (newer
# installs) or the one-line sources.list that Debian 12's installer and debootstrap write.
debian_mirror() {
    cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
        sed -nE 's/^URIs: *([^ ]+).*/\1/p; s/^deb +(\[[^]]*\] +)?([^ ]+).*/\2/p' |
        grep -v security | head -n1 || true
}
