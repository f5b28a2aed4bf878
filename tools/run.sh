#!/usr/bin/env bash
# Installs what is missing, builds, registers the bundled application as the
# installed version and starts the launcher on it. Extra arguments go to the
# launcher (and on to the application's main, see hostedapp/README.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" -j"$(nproc)"

# The bundled default installation: the registry of the prefix names the
# application library built beside the launcher. QUILLORY_PREFIX picks another
# prefix; without it the per-user default is used.
version="$(sed -n 's/^set(KESTRELON_APP_VERSION "\(.*\)")$/\1/p' "$root/hostedapp/CMakeLists.txt")"
reg="$build/tools/quillory-reg"
"$reg" add 'HKLM\SOFTWARE\Kestrelon\Quillory' /v current /t REG_SZ /d "${version:-1.0.0}" /f
"$reg" add 'HKLM\SOFTWARE\Kestrelon\Quillory' /v dll /t REG_SZ /d "$build/hostedapp/kestrelon.so" /f
# The tray icon and the message catalogues go to the launcher's "C:\".
prefix="${QUILLORY_PREFIX:-${XDG_DATA_HOME:-$HOME/.local/share}/quillory}"
mkdir -p "$prefix/drive_c"
cp -r "$build/ui/." "$prefix/drive_c/"

if [ -z "${DISPLAY:-}" ]; then
  echo "No display: running under a virtual X server."
  exec xvfb-run -a dbus-run-session -- "$build/quillory" "$@"
fi
exec "$build/quillory" "$@"
