#!/usr/bin/env bash
# The Debian package as a user gets it: made from this build folder with cpack, unpacked with
# dpkg -x into a temporary root, every file where the desktop and the system look for it, and
# the installed programs started from there: --version without a display, and the menu
# entry's command line. lintian finds no error or warning in it, and hardening-check finds both
# programs hardened.
# Usage: check_package.sh BUILD_FOLDER VERSION FORTIFIED (1 when built with _FORTIFY_SOURCE)
set -euo pipefail
build=$1
version=$2
fortified=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/ostavel_*.deb)
if ((${#debs[@]} != 1)); then
  echo "FAIL: one package ostavel_*.deb expected, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# What apt reads: the name, the version, and dependencies that dpkg-shlibdeps found and that
# no library link shows.
[[ $(dpkg-deb --field "$deb" Package) == ostavel ]] || fail "package name"
[[ $(dpkg-deb --field "$deb" Version) == "$version" ]] || fail "version"
depends=$(dpkg-deb --field "$deb" Depends)
for needed in libqt6widgets6 libqt6dbus6 libavcodec59 libjpeg62-turbo libsqlite3-0 \
  libsodium23 libcurl4 qt6-qpa-plugins fonts-noto-cjk qt6-translations-l10n; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
mkdir "$work/control"
dpkg-deb --control "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == /etc/ostavel-relay.conf ]] ||
  fail "conffiles: $(cat "$work/control/conffiles" 2>/dev/null)"
# postrm: a purge removes the system-wide start-at-login entry the program wrote as root, a
# remove keeps it, and nothing else in the folder goes. Run as dpkg runs it, on an /etc/xdg of
# its own (a private mount namespace), where this may be done.
[[ -x $work/control/postrm ]] || fail "no executable postrm"
if [[ $(id -u) == 0 ]] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /etc/xdg && mkdir /etc/xdg/autostart &&
    entry=/etc/xdg/autostart/OstavelAutoStart.desktop &&
    echo "[Desktop Entry]" > "$entry" && echo "[Desktop Entry]" > /etc/xdg/autostart/other.desktop &&
    "$1" remove && [ -f "$entry" ] &&
    "$1" purge && [ ! -e "$entry" ] && [ -f /etc/xdg/autostart/other.desktop ]' \
    sh "$work/control/postrm" || fail "postrm purge does not remove the autostart entry alone"
fi

# As Debian's archive checks a package. (As root it says first that it should not be run so.)
said=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $said"

root=$work/root
dpkg -x "$deb" "$root"
icons=()
for size in 16 22 24 32 48 64 128 256; do
  icons+=("/usr/share/icons/hicolor/${size}x${size}/apps/ostavel.png")
done
for file in /usr/bin/ostavel /usr/bin/ostavel-relay /usr/share/applications/ostavel.desktop \
  "${icons[@]}" /usr/share/icons/hicolor/scalable/apps/ostavel.svg \
  /usr/share/man/man1/ostavel.1.gz /usr/share/man/man1/ostavel-relay.1.gz \
  /usr/lib/systemd/system/ostavel-relay.service /etc/ostavel-relay.conf \
  /usr/share/doc/ostavel/README.md /usr/share/doc/ostavel/docs/main-window.png \
  /usr/share/doc/ostavel/changelog.gz /usr/share/doc/ostavel/copyright \
  /usr/share/ostavel/help/help.html /usr/share/ostavel/help/help.js; do
  [[ -f $root$file ]] || fail "missing $file"
done
for program in ostavel ostavel-relay; do
  [[ -x $root/usr/bin/$program ]] || fail "$program is not executable"
  # A copy of the program finds everything in itself: no path into the build folder, no
  # library path of its own. (AddressSanitizer writes the names of the sources it instruments
  # into the program, generated ones of the build folder among them: a sanitizer build is for
  # finding faults, not for shipping.)
  if [[ -z ${OSTAVEL_SANITIZED_BUILD:-} ]] && grep -aqF "$build/" "$root/usr/bin/$program"; then
    fail "$program names the build folder"
  fi
  if readelf -d "$root/usr/bin/$program" | grep -Eq 'R(UN)?PATH'; then
    fail "$program has a library path"
  fi
done

# Hardened as Debian's own programs are: PIE, stack protector, checked string functions (in an
# optimised build), read-only relocations bound at start, control-flow landing pads. The linker
# marks a program as protected only when all its objects are, the C library's start files too;
# Debian 12's are not, so where the toolchain cannot mark even an empty program, our own code's
# landing pads are checked instead (main begins with one).
hardening=()
[[ $fortified == 1 ]] || hardening+=(--nofortify)
if [[ $(uname -m) != x86_64 ]]; then
  hardening+=(--nocfprotection)
elif ! printf 'int main(void) { return 0; }\n' | cc -x c -fcf-protection -o "$work/empty" - ||
  [[ $(readelf -n "$work/empty") != *'x86 feature: IBT, SHSTK'* ]]; then
  hardening+=(--nocfprotection)
  for program in ostavel ostavel-relay; do
    listing=$(objdump -d --no-show-raw-insn --disassemble=main "$build/$program")
    [[ $(awk '/<main>:/ { getline; print $2; exit }' <<<"$listing") == endbr64 ]] ||
      fail "$program's main has no landing pad"
  done
fi
said=$(hardening-check "${hardening[@]}" "$root/usr/bin/ostavel" "$root/usr/bin/ostavel-relay" 2>&1) ||
  fail "hardening-check: $said"

entry=$root/usr/share/applications/ostavel.desktop
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $said"
if grep -Eq 'error|warning' <<<"$said"; then
  fail "desktop-file-validate: $said"
fi
[[ $(sed -n 's/^Icon=//p' "$entry") == ostavel ]] || fail "Icon is not ostavel"
for size in 16 22 24 32 48 64 128 256; do
  description=$(file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/ostavel.png")
  [[ $description == "PNG image data, $size x $size,"* ]] || fail "icon $size: $description"
done

page=$(zcat "$root/usr/share/man/man1/ostavel.1.gz")
for word in '.SH OPTIONS' '\-\-camera' '\-\-relay\-host' '\-\-relay\-port' '.SH ENVIRONMENT' \
  OSTAVEL_CAMERA OSTAVEL_RELAY_HOST OSTAVEL_RELAY_PORT OSTAVEL_SHUTDOWN OSTAVEL_LOG; do
  grep -qF -- "$word" <<<"$page" || fail "ostavel.1 lacks $word"
done
page=$(zcat "$root/usr/share/man/man1/ostavel-relay.1.gz")
for word in '.SH OPTIONS' '\-\-config' '\-\-smtp\-url' '.SH ENVIRONMENT' STATE_DIRECTORY; do
  grep -qF -- "$word" <<<"$page" || fail "ostavel-relay.1 lacks $word"
done
# help2man gives an option whose help runs on from its name one hanging paragraph (.HP)
# instead of the name with its text below it (.TP).
for program in ostavel ostavel-relay; do
  hanging=$(zcat "$root/usr/share/man/man1/$program.1.gz" | grep -A1 -x '\.HP' || true)
  [[ -z $hanging ]] || fail "$program.1: an option item runs on from its name: $hanging"
done

# The Debian changelog's newest entry is this version; the copyright file is machine-readable.
doc=$root/usr/share/doc/ostavel
newest=$(zcat "$doc/changelog.gz" | dpkg-parsechangelog --file - --show-field Version) ||
  fail "changelog.gz does not parse"
[[ $newest == "$version" ]] || fail "changelog.gz's newest entry is $newest"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$doc/copyright" || fail "copyright is not in the machine-readable format"
grep -qx 'ExecStart=/usr/bin/ostavel-relay --config /etc/ostavel-relay.conf' \
  "$root/usr/lib/systemd/system/ostavel-relay.service" || fail "the unit's ExecStart"

# No display at all: the version comes all the same.
answer=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/ostavel" --version) ||
  fail "ostavel --version exited with $?"
[[ $answer == "ostavel $version" ]] || fail "ostavel --version said: $answer"
"$root/usr/bin/ostavel-relay" --help >/dev/null || fail "ostavel-relay --help"

# The menu entry's command, run as the desktop runs it: from the user's home, the program
# found on PATH. The window is shown and closed again.
read -r -a command <<<"$(sed -n 's/^Exec=//p' "$entry")"
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
if ! (cd "$work/home" && timeout 60 env PATH="$root/usr/bin:$PATH" HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen OSTAVEL_CAMERA=demo \
  OSTAVEL_RELAY_HOST=127.0.0.1 OSTAVEL_RELAY_PORT=1 OSTAVEL_SHUTDOWN=dry-run \
  OSTAVEL_STARTUP_TIMING=1 OSTAVEL_QUIT_AFTER_SHOW=1 "${command[@]}" >"$work/run.out" 2>"$work/run.log"); then
  cat "$work/run.log" >&2
  fail "the menu entry's command ${command[*]} failed"
fi
grep -q "to the window shown" "$work/run.log" || fail "no window was shown: $(cat "$work/run.log")"
[[ -f $work/home/kelvaroconfigfile.ini ]] || fail "no configuration file in the working folder"

if ((failures > 0)); then
  echo "$failures failed" >&2
  exit 1
fi
echo "package checked"
