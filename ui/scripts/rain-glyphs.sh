#!/usr/bin/env bash
# Regenerates, from the Debian package fonts-noto-cjk, face "Noto Sans Mono
# CJK JP Bold", each with its licence beside it:
# - public/wasm-matrix/glyph-outlines.js, the glyphs the rain draws (GLYPHS of
#   public/wasm-matrix/gl-utils.js);
# - public/fonts/reveal-katakana.woff2, the katakana of the "ACCESS GRANTED"
#   reveal (REVEAL_ALPHABET of src/background/reveal.ts).
# Run it after changing either set; the output is committed, so neither builds
# nor CI need the font. The package is fetched and unpacked in a temporary
# folder, never installed, so the machine gains no CJK font from it.
set -euo pipefail
cd "$(dirname "$0")/.."

package=fonts-noto-cjk
version=1:20220127+repack1-1
font=usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc
face=5

# brotli: fontTools writes WOFF2 with it.
if ! /usr/bin/python3 -c 'import fontTools, brotli' 2>/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends python3-fonttools python3-brotli
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download "$package=$version" >/dev/null)
dpkg-deb -x "$tmp"/${package}_*.deb "$tmp/x"
sha=$(sha256sum "$tmp/x/$font" | cut -d' ' -f1)
source_note="face $face of $(basename "$font") in the Debian package $package $version, sha256 $sha"

glyphs=$(node --input-type=module -e "import('./public/wasm-matrix/gl-utils.js').then((m) => process.stdout.write(m.GLYPHS.join('')))")
/usr/bin/python3 scripts/rain-glyphs.py outlines "$tmp/x/$font" "$face" "$glyphs" public/wasm-matrix/glyph-outlines.js \
  <(zcat -f "$tmp/x/usr/share/doc/$package/copyright") public/wasm-matrix/glyph-outlines.LICENSE.txt "$source_note"
echo "wrote public/wasm-matrix/glyph-outlines.js for: $glyphs"

# The alphabet's letters beyond ASCII; the monospace face draws the rest.
kana=$(node -e "
  const m = /REVEAL_ALPHABET = '([^']*)'/.exec(require('fs').readFileSync('src/background/reveal.ts', 'utf8'));
  if (!m) { console.error('no REVEAL_ALPHABET in src/background/reveal.ts'); process.exit(1); }
  process.stdout.write([...m[1]].filter((c) => c > '\\x7f').join(''));")
mkdir -p public/fonts
/usr/bin/python3 scripts/rain-glyphs.py webfont "$tmp/x/$font" "$face" "$kana" public/fonts/reveal-katakana.woff2 \
  <(zcat -f "$tmp/x/usr/share/doc/$package/copyright") public/fonts/reveal-katakana.LICENSE.txt "$source_note"
echo "wrote public/fonts/reveal-katakana.woff2 for: $kana"
