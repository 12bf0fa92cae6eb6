#!/bin/sh
# Makes the interface's images, its video and the application icons from nothing but
# ImageMagick 6 and ffmpeg (Debian packages). The results are committed; run this again only
# to change them:  sh app/tools/make-web-assets.sh
set -eu
here=$(cd "$(dirname "$0")/../web/static" && pwd)
icons="$here/../config/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Logo, 512 x 512 RGBA: an accent disc with a soft rim and a dark V cut into it.
convert -size 512x512 xc:none \
    -fill '#00A8FF' -draw 'circle 256,256 256,24' \
    -fill '#0A63B8' -draw 'circle 256,256 256,60' \
    -fill '#00A8FF' -draw 'circle 256,256 256,72' \
    -fill '#060B18' -draw 'polygon 140,150 206,150 256,300 306,150 372,150 284,380 228,380' \
    -fill '#E7EAF2' -draw 'polygon 232,150 280,150 256,222' \
    -depth 8 -define png:color-type=6 "$tmp/logo.png"
cp "$tmp/logo.png" "$here/logo.png"

# Favicon, 128 x 128, grey with alpha.
convert "$tmp/logo.png" -resize 128x128 -colorspace Gray \
    -depth 8 -define png:color-type=4 "$here/favicon.png"

# The loading video: the logo turning once in 2 s, 256 x 256, VP9 with an alpha channel.
mkdir -p "$here/uploads"
ffmpeg -hide_banner -loglevel error -y -loop 1 -framerate 25 -t 2 -i "$tmp/logo.png" \
    -vf "scale=256:256,rotate=2*PI*t/2:c=none:ow=256:oh=256,format=yuva420p" \
    -c:v libvpx-vp9 -b:v 200k -auto-alt-ref 0 -an "$here/uploads/load.webm"

# Application icons: PNG sizes, the Windows icon file (seven sizes, 32-bit) and an ICNS
# container holding PNG images (type ic07 = 128, ic08 = 256, ic09 = 512).
mkdir -p "$icons"
for s in 16 24 32 48 64 128 256 512; do
    convert "$tmp/logo.png" -resize ${s}x${s} -depth 8 -define png:color-type=6 "$tmp/i$s.png"
done
cp "$tmp/i32.png" "$icons/32x32.png"
cp "$tmp/i128.png" "$icons/128x128.png"
cp "$tmp/i256.png" "$icons/128x128@2x.png"
convert "$tmp/i16.png" "$tmp/i24.png" "$tmp/i32.png" "$tmp/i48.png" "$tmp/i64.png" \
    "$tmp/i128.png" "$tmp/i256.png" "$icons/icon.ico"
python3 - "$icons/icon.icns" "$tmp/i128.png" "$tmp/i256.png" "$tmp/i512.png" <<'PY'
import struct, sys
body = b''
for kind, path in zip((b'ic07', b'ic08', b'ic09'), sys.argv[2:]):
    data = open(path, 'rb').read()
    body += kind + struct.pack('>I', len(data) + 8) + data
open(sys.argv[1], 'wb').write(b'icns' + struct.pack('>I', len(body) + 8) + body)
PY
# The window icon: the first image of icon.ico as raw 8-bit RGBA (16 x 16, 1,024 bytes).
convert "$icons/icon.ico[0]" -depth 8 "rgba:$icons/icon-16.rgba"
