#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, run and test.
# Safe to run again: it only installs what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format gettext
  libwxgtk3.2-dev libboost-thread-dev libboost-system-dev libloki-dev
  libcurl4-openssl-dev libssl-dev libglib2.0-dev libnotify-dev
  libgtest-dev libgmock-dev googletest
  openjdk-17-jdk-headless
  xvfb xauth xdotool x11-utils imagemagick dbus dbus-x11 dunst wmdocker
  locales python3 curl xdg-utils
  nginx libsodium-dev libdbusmenu-glib-dev xfce4-panel lxqt-panel trayer
  clang libclang-rt-14-dev openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# German and Japanese locales, so that --langde and --langjp can take effect.
need_gen=0
for loc in de_DE.UTF-8 ja_JP.UTF-8 en_US.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc%%.*}\.utf-\?8$"; then
    need_gen=1
    if ! grep -q "^${loc} UTF-8" /etc/locale.gen 2>/dev/null; then
      echo "${loc} UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
  fi
done
if [ $need_gen -eq 1 ]; then
  $SUDO locale-gen >/dev/null
fi
