#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop finds
# there: the program, a valid desktop entry, the icons and the read-me.
#   check-install.sh BUILD-DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
id=io.github.zindrel.ZindrelFileMaker
for f in bin/zindrelfilemaker bin/zfm share/man/man1/zfm.1.gz share/applications/$id.desktop share/doc/zindrelfilemaker/Readme.txt \
         share/icons/hicolor/16x16/apps/$id.png share/icons/hicolor/32x32/apps/$id.png \
         share/icons/hicolor/48x48/apps/$id.png share/icons/hicolor/scalable/apps/$id.svg; do
    [ -s "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
entry=$prefix/share/applications/$id.desktop
grep -qx "Path=$prefix/share/doc/zindrelfilemaker" "$entry" || { echo "the entry does not start in the read-me's folder"; exit 1; }
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$entry" 2>&1) || true
    [ -z "$out" ] || { echo "desktop-file-validate: $out"; exit 1; }
fi
echo "install: passed"
