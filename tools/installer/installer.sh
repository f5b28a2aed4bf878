#!/bin/sh
# Quillory installer: this script followed by its payload (a gzip'ed tar of
# the application). Run by the launcher as "<this file> /S [options]", or by
# hand. Options (Windows style, as the uninstall entry carries them over):
#   /S       silent: no messages on the terminal
#   /D=DIR   install directory, the last option (may contain blanks);
#            "C:\..." maps into the prefix, a native absolute path is used
#            as it is. Default: C:\Program Files\Quillory
# Anything else is ignored (and logged). Needs only a Debian base system.
#
# The install is atomic: the new files go to releases/<id> in the install
# directory and the symbolic link "current" is switched to them with one
# rename, so the old version keeps working until then. A run that was killed
# is completed by the next one.
set -u
umask 022

VERSION='@VERSION@'
PAYLOAD_SHA256='@PAYLOAD_SHA256@'
ICON_SIZE='@ICON_SIZE@'
PRODUCT='Quillory'
REG_KEY='HKLM\SOFTWARE\Kestrelon\Quillory'
UNINSTALL_KEY='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelon'
LAUNCHER_WAIT_SECONDS=60

self="$0"
parent_pid="$PPID"
silent=0

# --- where things go --------------------------------------------------------

#@COMMON@

data_home="${XDG_DATA_HOME:-}"
case "$data_home" in /*) ;; *) data_home="$HOME/.local/share" ;; esac
config_home="${XDG_CONFIG_HOME:-}"
case "$config_home" in /*) ;; *) config_home="$HOME/.config" ;; esac

user="$(id -un 2>/dev/null || echo "user$(id -u)")"

# "X:\a\b" -> <prefix>/drive_x/a/b; native paths unchanged.
native_path() {
    case "$1" in
    [A-Za-z]:*)
        drive="$(printf '%s' "$1" | cut -c1 | tr 'A-Z' 'a-z')"
        rest="$(printf '%s' "$1" | cut -c3- | tr '\\' '/')"
        case "$rest" in /* | '') ;; *) rest="/$rest" ;; esac
        printf '%s/drive_%s%s\n' "$prefix" "$drive" "$rest"
        ;;
    *) printf '%s\n' "$1" | tr '\\' '/' ;;
    esac
}

# The launcher's temporary directory: TMPDIR when it is a private directory of
# this user, else one in the prefix.
private_dir() {
    [ -d "$1" ] && [ ! -L "$1" ] || return 1
    set -- $(stat -c '%u %a' "$1" 2>/dev/null) || return 1
    [ "${1:-x}" = "$(id -u)" ] || return 1
    [ $((0${2:-7} & 022)) -eq 0 ]
}
case "${TMPDIR:-}" in
/*) if private_dir "$TMPDIR"; then temp_dir="$(strip_slashes "$TMPDIR")"; fi ;;
esac
if [ -z "${temp_dir:-}" ]; then
    temp_dir="$prefix/drive_c/users/$user/AppData/Local/Temp"
    mkdir -p -m 0700 "$prefix" "$temp_dir" 2>/dev/null
fi
log_file="$temp_dir/QuilloryFluxInstall.log"
# One log per run; a log that grew large over many runs starts afresh.
if [ -f "$log_file" ] && [ "$(stat -c %s "$log_file" 2>/dev/null || echo 0)" -gt 1048576 ]; then
    : >"$log_file"
fi

log() {
    printf '%s QuilloryFluxInstall -- %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*" \
        >>"$log_file" 2>/dev/null
}
say() {
    log "$*"
    [ "$silent" = 1 ] || printf '%s\n' "$*"
}
fail() {
    say "Installation failed: $*"
    exit 1
}

# Test hook: ends the installer abruptly at a named step, as a crash or a
# killed process would.
stop_point() {
    if [ "${QUILLORY_INSTALLER_STOP_AT:-}" = "$1" ]; then
        log "stopping at $1 (QUILLORY_INSTALLER_STOP_AT)"
        kill -KILL $$
    fi
}

# --- arguments --------------------------------------------------------------

# The launcher passes the installer's own path first (possibly split at
# blanks): leading words that together name this file are dropped.
lead=''
n=0
for word in "$@"; do
    n=$((n + 1))
    lead="${lead:+$lead }$word"
    lead_path="$(native_path "$lead")"
    if [ "$lead_path" = "$self" ] || { [ -e "$lead_path" ] && [ "$lead_path" -ef "$self" ]; }; then
        shift "$n"
        break
    fi
    case "$word" in /[A-Za-z]*) case "$word" in /*/*) ;; *) break ;; esac ;; esac
done
parse_options "$@"

install_dir="$(native_path "${dir_arg:-C:\\Program Files\\$PRODUCT}")"
case "$install_dir" in
/*) ;;
*) silent=0; fail "the install directory must be absolute: $install_dir" ;;
esac
install_dir="$(strip_slashes "$install_dir")"

log "$PRODUCT $VERSION: installing into $install_dir (prefix $prefix, silent=$silent)"
[ -n "$ignored" ] && log "ignoring options: $ignored"
if [ "$silent" != 1 ]; then
    echo "Installing $PRODUCT $VERSION"
    echo "  program files:  $install_dir"
    echo "  settings:       $prefix (registry, drive_c/quillory.cfg)"
    echo "  menu entry:     $data_home/applications/quillory.desktop"
    echo "  login start:    $config_home/autostart/quillory.desktop"
    echo "  log:            $log_file"
fi

# The launcher is started on the new version after a silent update (the
# launcher that started us ends right away, often before we could see it) and
# after any install while one runs. A launcher that already runs for the
# prefix makes a second one leave at once, so nothing runs twice.
lock_file="$prefix/quillory.lock"
restart=0
if [ -e "$lock_file" ] && ! flock -n "$lock_file" true 2>/dev/null; then restart=1; fi
if [ "$silent" = 1 ] && [ -L "$install_dir/current" ]; then restart=1; fi
log "started by process $parent_pid; launcher to be started afterwards: $restart"

# --- payload ----------------------------------------------------------------

marker_line="$(grep -an '^__QUILLORY_PAYLOAD__$' "$self" | head -n 1 | cut -d: -f1)"
[ -n "$marker_line" ] || fail "this installer has no payload"
payload() { tail -n +"$((marker_line + 1))" "$self"; }
actual="$(payload | sha256sum | cut -d' ' -f1)"
[ "$actual" = "$PAYLOAD_SHA256" ] || fail "the installer is damaged (payload digest $actual)"

# Folders that this run creates, for the uninstaller (newline-separated).
made_dirs=''
make_dirs() {
    for target in "$@"; do
        d="$target"
        while [ ! -d "$d" ] && [ "$d" != / ]; do
            made_dirs="$made_dirs$d
"
            d="$(dirname "$d")"
        done
        mkdir -p "$target" || return 1
    done
}

make_dirs "$install_dir/releases" || fail "cannot create $install_dir"
# One installer at a time per install directory.
exec 8>"$install_dir/.install.lock" || fail "cannot lock $install_dir"
flock -w 600 8 || fail "another installer holds $install_dir"

# Leftovers of a run that was killed while unpacking.
for d in "$install_dir"/releases/.staging-*; do
    [ -e "$d" ] && rm -rf "$d" && log "removed unfinished $d"
done
release_id="$VERSION-$(date -u +%Y%m%d%H%M%S)-$$"
staging="$install_dir/releases/.staging-$$"
mkdir "$staging" || fail "cannot create $staging"
say "Unpacking $PRODUCT $VERSION"
if ! payload | tar -xzf - -C "$staging" --no-same-owner; then
    rm -rf "$staging"
    fail "cannot unpack into $install_dir (disk full?)"
fi
stop_point payload
for f in quillory quillory-reg quillory-quit kestrelon.so kestrelon.jar Uninstall.exe; do
    [ -f "$staging/$f" ] || { rm -rf "$staging"; fail "payload lacks $f"; }
done
sync -f "$staging/kestrelon.so" 2>/dev/null
mv "$staging" "$install_dir/releases/$release_id" || fail "cannot place the release"
release="$install_dir/releases/$release_id"

# --- switch -----------------------------------------------------------------

if [ -e "$lock_file" ] && ! flock -n "$lock_file" true 2>/dev/null; then
    log "waiting for the running launcher to end (at most $LAUNCHER_WAIT_SECONDS seconds)"
    if flock -w "$LAUNCHER_WAIT_SECONDS" "$lock_file" true 2>/dev/null; then
        log "the launcher has ended"
    else
        log "the launcher still runs after $LAUNCHER_WAIT_SECONDS seconds; installing anyway"
    fi
fi

# Replaces $2 by a symbolic link to $1 in one rename.
link_atomically() {
    ln -sfn "$1" "$2.new-$$" && mv -fT "$2.new-$$" "$2"
}
# Replaces $2 by a copy of $1 in one rename.
copy_atomically() {
    cp "$1" "$2.new-$$" && mv -fT "$2.new-$$" "$2"
}

if [ -e "$install_dir/current" ] && [ ! -L "$install_dir/current" ]; then
    fail "$install_dir/current is not a link"
fi
link_atomically "releases/$release_id" "$install_dir/current" || fail "cannot switch to $release_id"
log "switched to $release_id"
stop_point switch
link_atomically "current/Uninstall.exe" "$install_dir/Uninstall.exe" ||
    fail "cannot place Uninstall.exe"

# Paths outside the install directory that belong to the installation, for
# the uninstaller: the ones of earlier runs and of this one.
list="$install_dir/installed.list"
new_list="$list.new-$$"
[ -f "$list" ] && cat "$list" >"$new_list" || : >"$new_list"
own() { printf '%s\n' "$1" >>"$new_list"; }

# The icon and the catalogues where the launcher looks for them: its "C:\".
drive_c="$prefix/drive_c"
(cd "$release/ui" && find . -type f) | while IFS= read -r rel; do
    rel="${rel#./}"
    mkdir -p "$drive_c/$(dirname "$rel")" || exit 1
    link_atomically "$install_dir/current/ui/$rel" "$drive_c/$rel" || exit 1
    own "$drive_c/$rel"
done || fail "cannot place the icon and catalogues in $drive_c"

# Desktop integration: menu entry, start at login, icon.
desktop_quote() {
    # An Exec argument in double quotes: \ " ` $ escaped, then every \ doubled
    # for the string syntax of the entry; % doubled.
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
}
exec_line="$(desktop_quote "$install_dir/current/quillory")"
if [ -n "${QUILLORY_PREFIX:-}" ]; then
    exec_line="env $(desktop_quote "QUILLORY_PREFIX=$prefix") $exec_line"
fi
write_entry() {
    {
        echo '[Desktop Entry]'
        echo 'Type=Application'
        echo "Name=$PRODUCT"
        echo 'Comment=Starts and updates Kestrelon'
        echo "Exec=$exec_line"
        echo 'Icon=quillory'
        echo 'Terminal=false'
        echo 'Categories=Utility;'
        echo 'StartupNotify=false'
        if [ "$2" = autostart ]; then echo 'X-GNOME-Autostart-enabled=true'; fi
    } >"$1.new-$$" && mv -fT "$1.new-$$" "$1"
}
make_dirs "$data_home/applications" "$config_home/autostart" \
    "$data_home/icons/hicolor/${ICON_SIZE}x${ICON_SIZE}/apps" || fail "cannot create desktop folders"
write_entry "$data_home/applications/quillory.desktop" menu || fail "cannot write the menu entry"
own "$data_home/applications/quillory.desktop"
write_entry "$config_home/autostart/quillory.desktop" autostart || fail "cannot write the autostart entry"
own "$config_home/autostart/quillory.desktop"
icon="$data_home/icons/hicolor/${ICON_SIZE}x${ICON_SIZE}/apps/quillory.png"
copy_atomically "$release/ui/quillory.png" "$icon" || fail "cannot place the icon"
own "$icon"
printf '%s' "$made_dirs" >>"$new_list"
sort -u "$new_list" >"$new_list.sorted" && mv -f "$new_list.sorted" "$list" && rm -f "$new_list" ||
    fail "cannot write $list"

# --- registry ---------------------------------------------------------------

stop_point hive
reg="$release/quillory-reg"
reg_add() {
    "$reg" add "$1" /v "$2" /t REG_SZ /d "$3" /f >>"$log_file" 2>&1 ||
        fail "cannot write $1\\$2 to the registry"
}
reg_add "$REG_KEY" dll "$install_dir/current/kestrelon.so"
reg_add "$UNINSTALL_KEY" UninstallString "\"$install_dir/Uninstall.exe\" /S /D=$install_dir"
reg_add "$UNINSTALL_KEY" DisplayName "$PRODUCT"
reg_add "$UNINSTALL_KEY" DisplayVersion "$VERSION"
reg_add "$UNINSTALL_KEY" InstallLocation "$install_dir"
# The version last: it names the folder of the next update check.
reg_add "$REG_KEY" current "$VERSION"

# Releases other than the current one are no longer used.
for d in "$install_dir"/releases/*; do
    [ "$d" = "$release" ] || [ ! -e "$d" ] || rm -rf "$d"
done
say "$PRODUCT $VERSION is installed in $install_dir"

if [ "$restart" = 1 ]; then
    if [ "$(id -u)" = 0 ] && [ -n "${PKEXEC_UID:-}" ]; then
        log "not starting the launcher as root; it starts at the next login"
    else
        # Its own session, the same environment, nothing of ours held open.
        (cd / && exec setsid -f "$install_dir/current/quillory" </dev/null >/dev/null 2>&1 8>&-)
        log "started $install_dir/current/quillory"
    fi
elif [ "$silent" != 1 ]; then
    echo "Start it from the menu, or run: $install_dir/current/quillory"
fi
exit 0
