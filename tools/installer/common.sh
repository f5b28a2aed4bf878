# --- shared by the installer and the uninstaller (tools/installer/common.sh) ---

absolute() {
    case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$(pwd)" "$1" ;;
    esac
}

strip_slashes() {
    p="$1"
    while [ "${#p}" -gt 1 ] && [ "${p%/}" != "$p" ]; do p="${p%/}"; done
    printf '%s\n' "$p"
}

# The prefix as the launcher finds it: QUILLORY_PREFIX, else
# $XDG_DATA_HOME/quillory (an absolute XDG_DATA_HOME only), else
# ~/.local/share/quillory.
if [ -n "${QUILLORY_PREFIX:-}" ]; then
    prefix="$(strip_slashes "$(absolute "$QUILLORY_PREFIX")")"
else
    case "${XDG_DATA_HOME:-}" in
    /*) prefix="$XDG_DATA_HOME/quillory" ;;
    *) prefix="$HOME/.local/share/quillory" ;;
    esac
    prefix="$(strip_slashes "$prefix")"
fi

# Options as an uninstall entry carries them: /S, and /D=DIR, the last
# option, which takes the rest of the line (a directory may hold blanks).
# Sets silent, dir_arg and ignored (the other words).
parse_options() {
    silent=0
    dir_arg=''
    ignored=''
    while [ $# -gt 0 ]; do
        case "$1" in
        /S) silent=1 ;;
        /D=*)
            dir_arg="${1#/D=}"
            shift
            while [ $# -gt 0 ]; do dir_arg="$dir_arg $1"; shift; done
            break
            ;;
        *) ignored="${ignored}${ignored:+ }$1" ;;
        esac
        shift
    done
}

# --- end of the shared part ---
