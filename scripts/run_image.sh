#!/usr/bin/env bash
# Sourced by scripts/run.sh, scripts/run_second_window.sh and scripts/run_release.sh: the run's
# program as a user's install has it, one file the updater may replace (APPIMAGE names it, as an
# AppImage's runtime names its own file), rather than the tree's build output.
#
#   run_image_path <testbed folder>
#     the file the windows of the run on that testbed start: <testbed folder>-install/venlox
#     (.run/testbed-install/venlox)
#   place_run_image <program> <image>
#     copies the tree's program to <image> when the tree's program changed since it was last
#     placed (a release installed over <image> is kept until the tree builds another program)
#   pack_run_image <program> <version> <package>
#     <program> without its symbols, compressed, behind a starter that unpacks it once beside
#     the installed file and starts it with APPIMAGE naming that file: the package a newer
#     release ships, small enough for the testbed's upload limit
#   start_run_image <image> [<program options>...]
#     starts <image> as the file the updater replaces, and returns when it has ended
#   wait_for_restarted_window <image> <data folder>
#     returns once no window started from <image> on <data folder> is left: a window that
#     restarts (after an install, say) starts its successor and ends, and the run's stand-ins
#     must outlive both
# Its full name without links, as the packed starter names itself in APPIMAGE.
run_image_path() { realpath -m "${1%/}-install/venlox"; }

place_run_image() {
  local program=$1 image=$2 stamp=$2.placed digest
  digest=$(sha256sum "$program" | cut -d' ' -f1)
  if [ ! -x "$image" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
    mkdir -p "$(dirname "$image")"
    cp "$program" "$image.placing"
    chmod 755 "$image.placing"
    mv -f "$image.placing" "$image"
    echo "$digest" >"$stamp"
  fi
}

pack_run_image() {
  local program=$1 version=$2 package=$3 stripped=$3.program
  strip --strip-all -o "$stripped" "$program"
  # The starter's lines are counted so that the compressed program follows them exactly.
  cat >"$package" <<'STARTER'
#!/bin/sh
# Venlox @VERSION@, packed by scripts/run_release.sh: unpacked once into <this file>.unpacked/
# (by this file's fingerprint, older unpackings removed) and started with APPIMAGE naming this
# file, so an update replaces this file and a restart starts it.
set -eu
image=$(readlink -f "$0")
digest=$(sha256sum "$image" | cut -c1-32)
folder=$image.unpacked
if [ ! -x "$folder/$digest/venlox" ]; then
  mkdir -p "$folder/$digest"
  part=$(mktemp "$folder/$digest/venlox.XXXXXX")
  tail -n +@SKIP@ "$image" | gzip -dc >"$part"
  chmod 755 "$part"
  mv -f "$part" "$folder/$digest/venlox"
fi
find "$folder" -mindepth 1 -maxdepth 1 ! -name "$digest" -exec rm -rf {} +
APPIMAGE=$image exec "$folder/$digest/venlox" "$@"
STARTER
  local lines
  lines=$(wc -l <"$package")
  sed -i "s/@VERSION@/$version/; s/@SKIP@/$((lines + 1))/" "$package"
  gzip -1 -c "$stripped" >>"$package"
  chmod 755 "$package"
  rm -f "$stripped"
}

start_run_image() {
  local image=$1
  shift
  APPIMAGE=$image "$image" "$@"
}

wait_for_restarted_window() {
  local image=$1 data=$2
  while run_window_alive "$image" "$data"; do sleep 1; done
}

# A process of this user whose environment names <image> as its APPIMAGE and <data> as its data folder.
run_window_alive() {
  local environ
  for environ in $(grep -lzxF -- "APPIMAGE=$1" /proc/[0-9]*/environ 2>/dev/null); do
    grep -qzxF -- "VENLOX_DATA_DIR=$2" "$environ" 2>/dev/null && return 0
  done
  return 1
}
