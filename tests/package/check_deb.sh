#!/usr/bin/env bash
# Builds the Debian package of a build directory into a temporary folder and checks what is in it:
# the executable, the desktop entry (desktop-file-validate), the icons, the guide with its pictures,
# the copyright file, the dependencies found by dpkg-shlibdeps, and nothing outside /usr.
# Usage: check_deb.sh <cpack> <build dir> <expected version>
set -euo pipefail
cpack=$1 build=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && "$cpack" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
debs=("$work"/out/vemra_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one vemra_*.deb, found: ${debs[*]}"
deb=${debs[0]}
[[ $(basename "$deb") == vemra_${version}_*.deb ]] || fail "package $(basename "$deb") is not version $version"

dpkg-deb -c "$deb" >"$work/list"
has() { grep -qE "^$1 +[^ ]+ +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$work/list" || fail "the package lacks /$2"; }
has '-rwxr-xr-x' usr/bin/vemra
has '-rw-r--r--' usr/share/applications/app.vemra.Vemra.desktop
has '-rw-r--r--' usr/share/icons/hicolor/scalable/apps/app.vemra.Vemra.svg
has '-rw-r--r--' usr/share/icons/hicolor/48x48/apps/app.vemra.Vemra.png
has '-rw-r--r--' usr/share/icons/hicolor/128x128/apps/app.vemra.Vemra.png
has '-rw-r--r--' usr/share/doc/vemra/copyright
has '-rw-r--r--' usr/share/vemra/руководство.md
# Everything under /usr, and no catalogue or configuration of anyone's in it.
if awk '{print $6}' "$work/list" | grep -vE '^\./(usr/.*)?$'; then fail "files outside /usr"; fi
if grep -E 'catalogs|vemra\.json|\.db$' "$work/list"; then fail "user data in the package"; fi

# Dependencies: dpkg-shlibdeps found the linked libraries; the platform plugins and Qt's Russian
# texts are named by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libqt6svg6 libqt6printsupport6 libzint2.11 libsqlite3-0 libcurl4 qt6-qpa-plugins qt6-translations-l10n; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
# No maintainer scripts: removing the package touches only the package's own files.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [[ ! -e $work/control/$script ]] || fail "unexpected maintainer script $script"
done

dpkg-deb -x "$deb" "$work/root"
root=$work/root
entry=$root/usr/share/applications/app.vemra.Vemra.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qx 'Exec=vemra' "$entry" || fail "the entry does not start vemra"
grep -qx 'Icon=app.vemra.Vemra' "$entry" || fail "the entry names another icon"
grep -qx 'Categories=Office;' "$entry" || fail "the entry is not in Office"
grep -qx 'Name\[ru\]=Вемра' "$entry" || fail "the entry has no Russian name"

# PNG width and height sit big-endian at bytes 16..23.
for size in 48 128; do
  read -r -a dims < <(od -An -tu1 -j16 -N8 "$root/usr/share/icons/hicolor/${size}x${size}/apps/app.vemra.Vemra.png")
  w=$(( (dims[2] << 8) | dims[3] )) h=$(( (dims[6] << 8) | dims[7] ))
  [[ $w == "$size" && $h == "$size" ]] || fail "the ${size}x${size} icon is ${w}x${h}"
done

# Every picture the guide shows is in the package.
guide=$root/usr/share/vemra/руководство.md
pictures=$(grep -oE '\]\(guide/[^)]+\.png\)' "$guide" | sed -E 's/^\]\((.*)\)$/\1/' | sort -u)
[[ -n $pictures ]] || fail "the guide shows no pictures"
for p in $pictures; do
  [[ -f $root/usr/share/vemra/$p ]] || fail "the guide's picture $p is not in the package"
done

# The packaged program runs and knows its version.
out=$("$root/usr/bin/vemra" --version) || fail "vemra --version failed"
[[ $out == "vemra $version"* ]] || fail "vemra --version printed: $out"
echo "$(basename "$deb"): $(wc -l <"$work/list") entries, all checks passed"
