#!/bin/sh
# Development stand-in for the phone's image scaling script, over ImageMagick.
#   imageScale.sh INPUT WIDTH HEIGHT OUTPUT MAXBYTES
# Scales INPUT (png, bmp or jpeg) to WIDTH x HEIGHT into OUTPUT, in the input's format,
# and writes the verdict, the word 1 on success and 0 otherwise, to /tmp/imageScale.out.
# Paths are phone paths: on a development machine they lie under $ZAPR_ROOT.
# The file names come from downloads: they are only ever quoted arguments, and the image
# type is taken from the file's first bytes, never from its name, so ImageMagick reads
# nothing but the three picture formats.
set -u
root=${ZAPR_ROOT:-}
root=${root%/}
verdict="$root/tmp/imageScale.out"
convert=/usr/bin/convert
identify=/usr/bin/identify
# Larger pictures than any screen of the phone are refused before they are decoded.
max_side=8192

say() {
  printf '%s\n' "$1" > "$verdict.new" && mv -f "$verdict.new" "$verdict"
  exit 0
}

[ $# -eq 5 ] || say 0
case "$1$4" in *'
'*) say 0 ;; esac
input="$root$1"
output="$root$4"
width=$2
height=$3
max_bytes=$5
for n in "$width" "$height" "$max_bytes"; do
  case "$n" in '' | *[!0-9]*) say 0 ;; esac
  [ ${#n} -le 9 ] || say 0
done
[ "$width" -ge 1 ] && [ "$width" -le "$max_side" ] && [ "$height" -ge 1 ] && [ "$height" -le "$max_side" ] || say 0
[ -f "$input" ] || say 0

magic=$(head -c 4 "$input" | od -An -tx1 | tr -d ' \n')
case "$magic" in
  89504e47) format=PNG ;;
  ffd8ff*) format=JPEG ;;
  424d*) format=BMP ;;
  *) say 0 ;;
esac

limits="-limit memory 256MiB -limit map 512MiB -limit disk 1GiB -limit width $max_side -limit height $max_side"
# shellcheck disable=SC2086
size=$("$identify" $limits -ping -format '%w %h\n' "$format:$input[0]" 2>/dev/null | head -n 1) || say 0
set -- $size
[ $# -eq 2 ] || say 0
[ "$1" -le "$max_side" ] && [ "$2" -le "$max_side" ] || say 0

work="$output.scaling"
rm -f "$work"
# shellcheck disable=SC2086
if ! "$convert" $limits "$format:$input[0]" -resize "${width}x${height}!" "$format:$work" 2>/dev/null; then
  rm -f "$work"
  say 0
fi
bytes=$(wc -c < "$work")
if [ "$bytes" -gt "$max_bytes" ]; then
  rm -f "$work"
  say 0
fi
mv -f "$work" "$output" || say 0
say 1
