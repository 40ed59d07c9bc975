#!/bin/sh
# Makes the Ogg test data of the e2e suite with ffmpeg (run from anywhere; writes next to this script):
#   opusChained.ogg  two chained Ogg Opus streams (serials 1001 and 2002), 4 s each, titles "Chain one" and
#                    "Chain two", 24 kbit/s mono
#   vorbis.ogg       one Ogg Vorbis stream, 4 s, 8 kHz mono, title "Vorbis one"
# Bit-exact flags keep the output the same from run to run on one ffmpeg version.
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
opus() {
    ffmpeg -v error -y -f lavfi -i "sine=frequency=$1:duration=4:sample_rate=48000" -ac 1 -c:a libopus \
        -b:a 24k -fflags +bitexact -flags:a +bitexact -serial_offset "$2" -metadata title="$3" "$4"
}
opus 440 1001 "Chain one" "$tmp/one.ogg"
opus 660 2002 "Chain two" "$tmp/two.ogg"
cat "$tmp/one.ogg" "$tmp/two.ogg" > opusChained.ogg
ffmpeg -v error -y -f lavfi -i "sine=frequency=550:duration=4:sample_rate=8000" -ac 1 -c:a libvorbis -q:a 0 \
    -fflags +bitexact -flags:a +bitexact -serial_offset 3003 -metadata title="Vorbis one" vorbis.ogg
