#!/usr/bin/env bash
# Builds the Debian package and checks its control fields and contents.
#   check-deb.sh BUILD-DIR
set -euo pipefail
command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-dev is not installed: skipped"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$1" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/zindrelfilemaker_*_amd64.deb 2>/dev/null || ls "$out"/zindrelfilemaker_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for lib in libqt6core6 libqt6gui6 libqt6widgets6; do
    [[ $depends == *"$lib"* ]] || { echo "Depends lacks $lib: $depends"; exit 1; }
done
[[ $depends != *-dev* ]] || { echo "Depends names a -dev package: $depends"; exit 1; }
[[ $recommends == *fonts-noto-cjk* ]] || { echo "Recommends lacks the CJK font: $recommends"; exit 1; }
files=$(dpkg-deb -c "$deb")
for f in ./usr/bin/zindrelfilemaker ./usr/bin/zfm ./usr/share/man/man1/zfm.1.gz ./usr/share/applications/io.github.zindrel.ZindrelFileMaker.desktop \
         ./usr/share/doc/zindrelfilemaker/Readme.txt \
         ./usr/share/icons/hicolor/scalable/apps/io.github.zindrel.ZindrelFileMaker.svg; do
    grep -q " $f\$" <<<"$files" || { echo "the package lacks $f"; exit 1; }
done
dpkg-deb -x "$deb" "$out/root"
grep -qx "Path=/usr/share/doc/zindrelfilemaker" "$out/root/usr/share/applications/io.github.zindrel.ZindrelFileMaker.desktop" \
    || { echo "the packaged entry does not start in /usr/share/doc/zindrelfilemaker"; exit 1; }
echo "deb: passed ($(basename "$deb"))"
