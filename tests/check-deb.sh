#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package as scripts/package builds it (the release preset
# with the distribution's flags) and checks its control fields and contents.
#   check-deb.sh SOURCE-DIR
set -euo pipefail
command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-dev is not installed: skipped"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Built outside the source tree, as a check should leave the tree as it was.
"$1/scripts/package" "$out" "$out/build" >/dev/null
deb=$(ls "$out"/zindrelfilemaker_*_amd64.deb 2>/dev/null || ls "$out"/zindrelfilemaker_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for lib in libqt6core6 libqt6gui6 libqt6widgets6; do
    [[ $depends == *"$lib"* ]] || { echo "Depends lacks $lib: $depends"; exit 1; }
done
[[ $depends != *-dev* ]] || { echo "Depends names a -dev package: $depends"; exit 1; }
[[ $recommends == *fonts-noto-cjk* ]] || { echo "Recommends lacks the CJK font: $recommends"; exit 1; }
[[ $depends == *bash-completion* ]] || { echo "Depends lacks bash-completion: $depends"; exit 1; }
[ "$(dpkg-deb -f "$deb" Maintainer)" = "ZindrelFileMaker developers <zindrel@users.noreply.github.com>" ] \
    || { echo "Maintainer is $(dpkg-deb -f "$deb" Maintainer)"; exit 1; }
files=$(dpkg-deb -c "$deb")
id=io.github.zindrel.ZindrelFileMaker
for f in ./usr/bin/zindrelfilemaker ./usr/bin/zfm ./usr/share/man/man1/zfm.1.gz ./usr/share/man/man1/zindrelfilemaker.1.gz \
         ./usr/share/applications/$id.desktop ./usr/share/metainfo/$id.metainfo.xml ./usr/share/zindrelfilemaker/Readme.txt \
         ./usr/share/doc/zindrelfilemaker/copyright ./usr/share/doc/zindrelfilemaker/changelog.gz \
         ./usr/share/icons/hicolor/scalable/apps/$id.svg ./usr/share/bash-completion/completions/zfm \
         ./usr/share/zsh/vendor-completions/_zfm; do
    grep -q " $f\$" <<<"$files" || { echo "the package lacks $f"; exit 1; }
done
grep -q " ./usr/share/doc/zindrelfilemaker/Readme.txt -> ../../zindrelfilemaker/Readme.txt\$" <<<"$files" \
    || { echo "the doc folder's Readme.txt is not a link to /usr/share/zindrelfilemaker"; exit 1; }
dpkg-deb -x "$deb" "$out/root"
grep -qx "Path=/usr/share/zindrelfilemaker" "$out/root/usr/share/applications/$id.desktop" \
    || { echo "the packaged entry does not start in /usr/share/zindrelfilemaker"; exit 1; }
# Both programs as the distribution builds them: fortified, with full RELRO,
# stripped of symbols and of the compiler's notes.
for bin in zfm zindrelfilemaker; do
    f="$out/root/usr/bin/$bin"
    sections=$(readelf -S "$f") dynamic=$(readelf -d "$f")
    grep -q ' \.comment ' <<<"$sections" && { echo "$bin keeps its .comment section"; exit 1; }
    grep -q ' \.symtab ' <<<"$sections" && { echo "$bin is not stripped"; exit 1; }
    grep -q 'BIND_NOW' <<<"$dynamic" || { echo "$bin is not linked with -z now"; exit 1; }
done
[ "$(nm -D "$out/root/usr/bin/zfm" | grep -c '_chk@')" -gt 0 ] || { echo "zfm calls no fortified function"; exit 1; }
# Debian's own checks, the pedantic ones too: nothing but what the package's
# overrides answer, each with its reason beside it.
if command -v lintian >/dev/null; then
    report=$(lintian --pedantic --fail-on error,warning,info,pedantic --info "$deb" 2>&1) \
        || { echo "lintian:"; echo "$report"; exit 1; }
    echo "$report"
else
    echo "lintian is not installed: not run"
fi
echo "deb: passed ($(basename "$deb"))"
