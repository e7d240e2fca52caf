#!/bin/sh
# The shell installed as a package would install it: the programs, the
# desktop entry, the icon and the AppStream metainfo in their XDG places,
# each valid to the desktop's own tools. Arguments: the build folder.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "$*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/corvidel libexec/corvidel/corvidel-engine share/applications/app.corvidel.Corvidel.desktop \
    share/metainfo/app.corvidel.Corvidel.metainfo.xml share/icons/hicolor/scalable/apps/corvidel.svg \
    share/icons/hicolor/256x256/apps/corvidel.png; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
# Both programs are installed stripped: no symbol table.
for program in bin/corvidel libexec/corvidel/corvidel-engine; do
  if readelf -S "$prefix/$program" | grep -q '\.symtab'; then fail "not stripped: $program"; fi
done
desktop-file-validate "$prefix/share/applications/app.corvidel.Corvidel.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/app.corvidel.Corvidel.metainfo.xml"
# The whole tree: the metainfo finds its desktop entry and icon.
appstreamcli validate-tree --no-net "$prefix"

# The entry starts the installed shell by the icon the shell sets.
grep -qx 'Exec=corvidel' "$prefix/share/applications/app.corvidel.Corvidel.desktop" || fail "Exec is not corvidel"
grep -qx 'Icon=corvidel' "$prefix/share/applications/app.corvidel.Corvidel.desktop" || fail "Icon is not corvidel"
# The PNG is 256 by 256 pixels: its IHDR width and height.
size=$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/256x256/apps/corvidel.png" | tr -s ' ')
[ "$size" = " 0 0 1 0 0 0 1 0" ] || fail "the 256 px icon is not 256 by 256:$size"
# The release is this version.
grep -q "<release version=\"$(sed -n 's/^project(corvidel VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")\"" \
  "$prefix/share/metainfo/app.corvidel.Corvidel.metainfo.xml" || fail "the metainfo's release is not this version"
echo "desktop files valid"
