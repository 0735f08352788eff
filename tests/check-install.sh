#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build into a temporary prefix and checks what a desktop finds
# there: the programs and their manual pages, a valid desktop entry that
# starts in the read-me's folder, the icons, valid AppStream metadata, and
# the installed window's start folder.
#   check-install.sh BUILD-DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
id=io.github.zindrel.ZindrelFileMaker
for f in bin/zindrelfilemaker bin/zfm share/man/man1/zfm.1.gz share/man/man1/zindrelfilemaker.1.gz \
         share/applications/$id.desktop share/metainfo/$id.metainfo.xml share/zindrelfilemaker/Readme.txt \
         share/doc/zindrelfilemaker/Readme.txt share/doc/zindrelfilemaker/copyright share/doc/zindrelfilemaker/changelog.gz \
         share/doc/zindrelfilemaker/examples/ansible/site.yml share/doc/zindrelfilemaker/examples/ansible/roles/zfm/tasks/main.yml \
         share/icons/hicolor/16x16/apps/$id.png share/icons/hicolor/32x32/apps/$id.png \
         share/icons/hicolor/48x48/apps/$id.png share/icons/hicolor/scalable/apps/$id.svg; do
    [ -s "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
# The doc folder only links to the read-me, which the program needs.
[ "$(readlink "$prefix/share/doc/zindrelfilemaker/Readme.txt")" = ../../zindrelfilemaker/Readme.txt ] \
    || { echo "the doc folder's Readme.txt is not a relative link to share/zindrelfilemaker"; exit 1; }
entry=$prefix/share/applications/$id.desktop
grep -qx "Path=$prefix/share/zindrelfilemaker" "$entry" || { echo "the entry does not start in the read-me's folder"; exit 1; }
grep -q "Path=.*/doc" "$entry" && { echo "the entry depends on the doc folder"; exit 1; }
for f in "$prefix"/bin/*; do
    if readelf -d "$f" | grep -Eq 'RPATH|RUNPATH'; then echo "$f has a run path"; exit 1; fi
done
for page in zfm zindrelfilemaker; do
    out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >/dev/null) || true
    [ -z "$out" ] || { echo "man $page: $out"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
    out=$(desktop-file-validate "$entry" 2>&1) || true
    [ -z "$out" ] || { echo "desktop-file-validate: $out"; exit 1; }
fi
if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" \
        || { echo "appstreamcli rejects the metadata"; exit 1; }
fi
# The installed program as a user starts it: through the accessibility bus,
# its folder box reads where it starts; a copy the user may not write beside
# starts in the home folder, never in a system folder.
rc=0
"$(dirname "$0")/e2e/run-a11y.sh" "$prefix/bin/zindrelfilemaker" || rc=$?
case $rc in
    0) ;;
    77) echo "install: the window's start folder not checked (no display or accessibility bus here)" ;;
    *) echo "install: the installed window fails its accessibility check"; exit 1 ;;
esac
echo "install: passed"
