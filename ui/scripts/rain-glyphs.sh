#!/usr/bin/env bash
# Regenerates public/wasm-matrix/glyph-outlines.js (and its licence) from the
# Debian package fonts-noto-cjk, face "Noto Sans Mono CJK JP Bold", for the
# glyphs the rain draws (GLYPHS of public/wasm-matrix/gl-utils.js). Run it
# after changing that glyph set; the output is committed, so neither builds
# nor CI need the font. The package is fetched and unpacked in a temporary
# folder, never installed, so the machine gains no CJK font from it.
set -euo pipefail
cd "$(dirname "$0")/.."

package=fonts-noto-cjk
version=1:20220127+repack1-1
font=usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc
face=5

if ! /usr/bin/python3 -c 'import fontTools' 2>/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends python3-fonttools
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download "$package=$version" >/dev/null)
dpkg-deb -x "$tmp"/${package}_*.deb "$tmp/x"
sha=$(sha256sum "$tmp/x/$font" | cut -d' ' -f1)
glyphs=$(node --input-type=module -e "import('./public/wasm-matrix/gl-utils.js').then((m) => process.stdout.write(m.GLYPHS.join('')))")
/usr/bin/python3 scripts/rain-glyphs.py "$tmp/x/$font" "$face" "$glyphs" public/wasm-matrix/glyph-outlines.js \
  <(zcat -f "$tmp/x/usr/share/doc/$package/copyright") public/wasm-matrix/glyph-outlines.LICENSE.txt \
  "face $face of $(basename "$font") in the Debian package $package $version, sha256 $sha"
echo "wrote public/wasm-matrix/glyph-outlines.js for: $glyphs"
