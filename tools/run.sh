#!/usr/bin/env bash
# Installs what is missing, builds what it runs, registers the bundled
# application as the installed version and starts the launcher on it. Extra
# arguments go to the launcher (and on to the application's main, see
# hostedapp/README.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja
# The launcher, the application library (with its jar), the registry and quit
# tools and the launcher's icon and catalogues; not the tests.
cmake --build "$build" -j"$(nproc)" --target quillory kestrelon quillory-reg quillory-quit quillory_ui

# The bundled default installation: the registry of the prefix names the
# application library built beside the launcher. QUILLORY_PREFIX picks another
# prefix; without it the per-user default is used.
version="$(sed -n 's/^set(KESTRELON_APP_VERSION "\(.*\)")$/\1/p' "$root/hostedapp/CMakeLists.txt")"
reg="$build/tools/quillory-reg"
register() {
  # Only a failure is worth showing.
  local output
  if ! output="$("$reg" add 'HKLM\SOFTWARE\Kestrelon\Quillory' /v "$1" /t REG_SZ /d "$2" /f 2>&1)"; then
    printf '%s\n' "$output" >&2
    exit 1
  fi
}
register current "${version:-1.0.0}"
register dll "$build/hostedapp/kestrelon.so"

# The prefix as the launcher computes it.
if [ -n "${QUILLORY_PREFIX:-}" ]; then
  case "$QUILLORY_PREFIX" in
    /*) prefix="$QUILLORY_PREFIX" ;;
    *) prefix="$PWD/$QUILLORY_PREFIX" ;;
  esac
elif [ "${XDG_DATA_HOME:-}" != "" ] && [ "${XDG_DATA_HOME:0:1}" = / ]; then
  prefix="$XDG_DATA_HOME/quillory"
else
  prefix="$HOME/.local/share/quillory"
fi
# The tray icon and the message catalogues go to the launcher's "C:\".
mkdir -p "$prefix/drive_c"
cp -r "$build/ui/." "$prefix/drive_c/"

# The log: in TMPDIR when that is a private directory of this user, else in
# the prefix's own temporary folder.
logdir="$prefix/drive_c/users/$(id -un)/AppData/Local/Temp"
tmp="${TMPDIR:-}"
if [ "${tmp:0:1}" = / ] && [ -d "$tmp" ] && [ ! -L "$tmp" ] && [ -O "$tmp" ] &&
   [ -z "$(find "$tmp" -maxdepth 0 -perm /022)" ]; then
  logdir="${tmp%/}"
fi

stop_hint() {
  echo "The log is $logdir/quillory.log (a new one at each start)."
  echo "To stop the launcher: Ctrl-C here, or from another terminal"
  echo "  ${QUILLORY_PREFIX:+QUILLORY_PREFIX='$prefix' }$build/tools/quillory-quit"
}

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under a virtual X server."
  echo "Nothing will be visible: the tray icon, its menu and the balloons are shown on"
  echo "that virtual screen only. The application's own output appears below."
  stop_hint
  exec xvfb-run -a dbus-run-session -- "$build/quillory" "$@"
fi
stop_hint
exec "$build/quillory" "$@"
