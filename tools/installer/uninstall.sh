#!/bin/sh
# Quillory uninstaller, installed as Uninstall.exe in the install directory.
#   Uninstall.exe [/S] [/D=DIR]
# Removes what the installer installed: the program files, the menu and
# autostart entries, the icon, the links in the prefix's drive C: and the
# product's registry values. The user's quillory.cfg and other files stay.
set -u

PRODUCT='Quillory'
REG_KEY='HKLM\SOFTWARE\Kestrelon\Quillory'
UNINSTALL_KEY='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Kestrelon'

#@COMMON@

parse_options "$@"

# The install directory is the one this file lies in (through the link the
# installer made), unless /D= names it.
self_dir="$(cd "$(dirname "$0")" && pwd)"
install_dir="${dir_arg:-$self_dir}"
case "$(basename "$self_dir")" in
[0-9]*-*-*) [ -n "$dir_arg" ] || install_dir="$(dirname "$(dirname "$self_dir")")" ;;
esac
case "$install_dir" in
/*) ;;
*) echo "Uninstall: the install directory must be absolute: $install_dir" >&2; exit 1 ;;
esac

if [ ! -f "$install_dir/installed.list" ] || [ ! -d "$install_dir/releases" ]; then
    echo "Uninstall: no $PRODUCT installation in $install_dir" >&2
    exit 1
fi

say() { [ "$silent" = 1 ] || printf '%s\n' "$*"; }

say "Removing $PRODUCT from $install_dir"

# A running launcher is asked to quit and given time to end.
current="$install_dir/current"
if [ -x "$current/quillory-quit" ] && [ -e "$prefix/quillory.lock" ] &&
    ! flock -n "$prefix/quillory.lock" true 2>/dev/null; then
    "$current/quillory-quit" >/dev/null 2>&1
    flock -w 30 "$prefix/quillory.lock" true 2>/dev/null ||
        say "The launcher did not end; removing its files anyway"
fi

# Registry values, with the installed registry tool (copied out first: it is
# removed with the rest).
reg=''
if [ -x "$current/quillory-reg" ]; then
    reg="$(mktemp)" && cp "$current/quillory-reg" "$reg" && chmod 700 "$reg" || reg=''
fi
if [ -n "$reg" ]; then
    for value in current dll; do
        "$reg" delete "$REG_KEY" /v "$value" /f >/dev/null 2>&1
    done
    "$reg" delete "$UNINSTALL_KEY" /f >/dev/null 2>&1
    rm -f "$reg"
fi

# What the installer placed outside the install directory: links and copies
# (folders come last); the catalogue folders it made in drive C: go when they
# are empty.
while IFS= read -r path; do
    case "$path" in /*) ;; *) continue ;; esac
    if [ -L "$path" ] || [ -f "$path" ]; then
        rm -f "$path"
        parent="$(dirname "$path")"
        while case "$parent" in "$prefix/drive_c/"*) true ;; *) false ;; esac &&
            rmdir "$parent" 2>/dev/null; do
            parent="$(dirname "$parent")"
        done
    fi
done <"$install_dir/installed.list"
made_dirs="$(sort -r "$install_dir/installed.list")"

# The install directory: only what the installer made there.
rm -f "$install_dir/current" "$install_dir/Uninstall.exe" "$install_dir/installed.list" \
    "$install_dir/.install.lock"
rm -rf "$install_dir/releases"
rmdir "$install_dir" 2>/dev/null

# The folders the installer made, innermost first, where they are empty now.
printf '%s\n' "$made_dirs" | while IFS= read -r path; do
    case "$path" in /*) ;; *) continue ;; esac
    [ -d "$path" ] && [ ! -L "$path" ] && rmdir "$path" 2>/dev/null
done

say "$PRODUCT has been removed. Your settings (quillory.cfg) are kept."
exit 0
