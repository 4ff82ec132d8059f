# Shared set-up of the test and demo commands. Source it; it needs ROOT.

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whatever of tools/packages.txt is missing (a quick no-op otherwise).
# A package named with an architecture (name:i386) brings that architecture in.
install_missing() {
    local missing=() arches=() pkg arch
    while read -r pkg; do
        case "$pkg" in ''|'#'*) continue ;; esac
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < "$ROOT/tools/packages.txt"
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        for pkg in "${missing[@]}"; do
            arch=${pkg#*:}
            [ "$arch" = "$pkg" ] && continue
            [ "$arch" = "$(dpkg --print-architecture)" ] && continue
            dpkg --print-foreign-architectures | grep -qx "$arch" || arches+=("$arch")
        done
        for arch in $(printf '%s\n' "${arches[@]}" | sort -u); do
            as_root dpkg --add-architecture "$arch" || return 1
        done
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# How many compilers or tests run at once: one a processor, at most four.
# With more, the machines we build on spend more processor time than they
# save in wall time (eight jobs at once: 38 test sources took a third more
# processor time than with four, in a quarter less wall time).
JOBS=$(nproc)
if [ "$JOBS" -gt 4 ]; then JOBS=4; fi

# Configures and builds one preset; warnings are errors. Further arguments
# go to the configure step. With BUILD_ONLY set (build outputs or targets,
# separated by blanks), builds those instead of the whole tree.
build_preset() {
    local preset=$1
    shift
    cmake --preset "$preset" -DTOLVANE_WERROR=ON "$@" >"$ROOT/build/$preset-configure.log" 2>&1 \
        || { cat "$ROOT/build/$preset-configure.log"; return 1; }
    # shellcheck disable=SC2086
    cmake --build --preset "$preset" -j "$JOBS" ${BUILD_ONLY:+--target $BUILD_ONLY} >"$ROOT/build/$preset-build.log" 2>&1 \
        || { grep -vE '^\[[0-9]+/[0-9]+\] ' "$ROOT/build/$preset-build.log" | tail -150; return 1; }
}

# Starts Xvfb on a display it picks itself and exports DISPLAY; XVFB_PID names it.
start_xvfb() {
    local fifo n
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$ROOT/build/xvfb.log" 2>&1 &
    XVFB_PID=$!
    # On a loaded machine the server may take well over its usual second to
    # say its display.
    n=$(timeout 120 head -n1 "$fifo")
    rm -f "$fifo"
    if [ -z "$n" ]; then
        echo "Xvfb did not start (build/xvfb.log)" >&2
        kill "$XVFB_PID" 2>/dev/null
        XVFB_PID=
        return 1
    fi
    export DISPLAY=":$n"
}

# Prepares a Wine prefix and keeps one Wine server alive for it (the server
# belongs to the prefix; each prefix gets its own). The loader says which
# Wine: /usr/lib/wine/wine64 (the default) or the 32-bit /usr/lib/wine/wine,
# whose prefix is a 32-bit one. Exports the prefix and loader; stop_wine
# stops the servers of every prefix started.
WINE_PREFIXES=()
start_wine() {
    export WINEPREFIX=$1
    export WINELOADER=${2:-/usr/lib/wine/wine64}
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    WINESERVER=/usr/lib/wine/wineserver
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        if [ "$WINELOADER" = /usr/lib/wine/wine ]; then
            WINEARCH=win32 "$WINELOADER" wineboot -i >"$WINEPREFIX.boot.log" 2>&1
        else
            "$WINELOADER" wineboot -i >"$WINEPREFIX.boot.log" 2>&1
        fi
        "$WINESERVER" -w
        [ -f "$WINEPREFIX/system.reg" ] || return 1
    fi
    # The server's start command returns once the server listens; a Wine
    # program started before that would start a short-lived server of its
    # own, whose services would come and go with each test program. A server
    # already running for the prefix is kept.
    "$WINESERVER" -p </dev/null >"$WINEPREFIX.server.log" 2>&1
    WINE_PREFIXES+=("$WINEPREFIX")
    # Start Wine's own services now, detached from any output pipe: started by
    # the first test program they would inherit its pipes and hold them open.
    "$WINELOADER" cmd.exe /c exit </dev/null >/dev/null 2>&1
    # Xvfb has no window manager: Wine draws the frames itself, and closing a
    # window does not wait for a manager that never answers.
    # reg always prints: a run without a word did not start, and only such a
    # run is started once more.
    local said
    said=$("$WINELOADER" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null 2>&1) ||
        { [ -z "$said" ] && "$WINELOADER" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1; } ||
        { echo "Wine could not set its X11 driver's Managed value in $WINEPREFIX: $said" >&2; return 1; }
}

stop_wine() {
    local prefix
    for prefix in "${WINE_PREFIXES[@]}"; do
        WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    done
    WINE_PREFIXES=()
}

# Runs ctest for a preset and adds its counts of test cases to the caller's
# passed, failed and skipped. Further arguments go to ctest. Its logs are
# build/<preset>-ctest.log and the like, or build/<LOG_NAME>-ctest.log and the
# like with LOG_NAME set.
count_ctest() {
    local preset=$1
    local name=${LOG_NAME:-$preset}
    local log="$ROOT/build/$name-ctest.log" junit="$ROOT/build/$name-ctest.junit.xml"
    shift
    # Wine programs that failed to start and were started again (tools/lib/wine_run.py).
    export TOLVANE_WINE_RETRY_LOG="$ROOT/build/$name-wine-retries.log"
    rm -f "$TOLVANE_WINE_RETRY_LOG" "$junit"
    # Results of an earlier run must not be counted for this one.
    rm -rf "$ROOT/build/$preset/test-results"
    ctest --preset "$preset" -j "$JOBS" --output-junit "$junit" "$@" 2>&1 | tee "$log" \
        | grep --line-buffered -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
    if [ -s "$TOLVANE_WINE_RETRY_LOG" ]; then
        echo "Started again after Wine failed to start them ($preset):"
        sed 's/^/  /' "$TOLVANE_WINE_RETRY_LOG"
    fi
    local counts p f s
    if [ -s "$junit" ] && counts=$(python3 tools/lib/count_results.py "$ROOT/build/$preset" "$junit"); then
        read -r p f s <<<"$(tail -n1 <<<"$counts")"
        head -n -1 <<<"$counts"
        echo "$preset: $p passed, $f failed, $s skipped (test cases)"
        passed=$((passed + p))
        failed=$((failed + f))
        skipped=$((skipped + s))
    elif ! grep -q 'No tests were found' "$log"; then
        echo "$preset: ctest left no results to count"
        failed=$((failed + 1))
    fi
}
