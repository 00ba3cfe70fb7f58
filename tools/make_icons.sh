#!/bin/sh
# Draws the bundle icons into icons/: a speech bubble holding a "T" on a dark rounded
# square. The corners are painted with the dark background so that every pixel stays
# opaque. Run by hand when the artwork changes; the results are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 256x256 xc:'#0b0f14' \
    -fill '#172131' -draw 'roundrectangle 8,8 247,247 52,52' \
    -fill '#2a5a8a' -draw 'roundrectangle 40,50 216,176 38,38' \
    -fill '#2a5a8a' -draw 'polygon 76,160 70,218 132,172' \
    -fill '#dfe7f0' -draw 'rectangle 82,78 174,100' \
    -fill '#dfe7f0' -draw 'rectangle 117,78 139,152' \
    -alpha off "$work/master.png"

for size in 256 128 48 32 16; do
    convert "$work/master.png" -filter Lanczos -resize ${size}x${size} \
        -background '#0b0f14' -alpha remove -alpha off -strip "PNG32:$work/$size.png"
done

cp "$work/32.png" "$out/32x32.png"
cp "$work/128.png" "$out/128x128.png"
cp "$work/256.png" "$out/128x128@2x.png"
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$out/icon.ico"

# ImageMagick does not write icns; the format is simple enough: a header ('icns', total
# length) followed by entries (type, length including its 8-byte header, PNG data).
python3 - "$work/128.png" "$work/256.png" "$out/icon.icns" <<'PY'
import struct, sys
entries = b""
for kind, path in ((b"ic07", sys.argv[1]), (b"ic08", sys.argv[2])):
    data = open(path, "rb").read()
    entries += kind + struct.pack(">I", len(data) + 8) + data
open(sys.argv[3], "wb").write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)
PY
