# Shared set-up of the test and demo commands. Source it; it needs ROOT.

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs whatever of tools/packages.txt is missing (a quick no-op otherwise).
install_missing() {
    local missing=() pkg
    while read -r pkg; do
        case "$pkg" in ''|'#'*) continue ;; esac
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < "$ROOT/tools/packages.txt"
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Configures and builds one preset; warnings are errors.
build_preset() {
    local preset=$1
    cmake --preset "$preset" -DTOLVANE_WERROR=ON >"$ROOT/build/$preset-configure.log" 2>&1 \
        || { cat "$ROOT/build/$preset-configure.log"; return 1; }
    cmake --build --preset "$preset" -j "$(nproc)" >"$ROOT/build/$preset-build.log" 2>&1 \
        || { grep -vE '^\[[0-9]+/[0-9]+\] ' "$ROOT/build/$preset-build.log" | tail -150; return 1; }
}

# Starts Xvfb on a display it picks itself and exports DISPLAY; XVFB_PID names it.
start_xvfb() {
    local fifo n
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >"$ROOT/build/xvfb.log" 2>&1 &
    XVFB_PID=$!
    n=$(timeout 20 head -n1 "$fifo")
    rm -f "$fifo"
    if [ -z "$n" ]; then
        echo "Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=":$n"
}

# Prepares the Wine prefix of a build tree and keeps one Wine server alive.
start_wine() {
    export WINEPREFIX=$1
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    export WINELOADER=/usr/lib/wine/wine64
    WINESERVER=/usr/lib/wine/wineserver
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        /usr/lib/wine/wine64 wineboot -i >"$WINEPREFIX.boot.log" 2>&1
        "$WINESERVER" -w
    fi
    "$WINESERVER" -p >"$WINEPREFIX.server.log" 2>&1 &
    sleep 0.5
    # Start Wine's own services now, detached from any output pipe: started by
    # the first test program they would inherit its pipes and hold them open.
    /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1
    # Xvfb has no window manager: Wine draws the frames itself, and closing a
    # window does not wait for a manager that never answers.
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
}

stop_wine() {
    [ -n "${WINEPREFIX:-}" ] && /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
}
