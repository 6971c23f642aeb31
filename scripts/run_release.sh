#!/usr/bin/env bash
# The releases the run command's testbed knows of, signed with the run's own release key
# (scripts/run_log_keys.sh) and written in the testbed's stand-in log as a release is written in
# the public one, so the program's own checks pass or fail on them as they would on a real release.
#
#   run_release.sh record <program> <testbed folder> <key folder>
#     records this build's own release: the program's fingerprint in the binaries log under its
#     version's tag (once per fingerprint), and a release document that names that version, so the
#     update check finds the program up to date
#   run_release.sh offer [<program> <testbed folder> <key folder>]
#     offers a newer release under the next patch version: a signed package (the tree's program
#     built under that version, packed by scripts/run_image.sh to fit the testbed's upload limit)
#     in the binaries log and in the release document, so the update page offers it and its
#     install checks it, replaces the run's installed file with it and restarts into it
#     (default: the run command's build-run/desktop/venlox, .run/testbed and .run/log-keys)
#
# The binaries log keeps releases in publish order: once a newer release is offered, a program
# rebuilt under the older version cannot be recorded any more (the record says so and leaves
# the log as it is).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-}
program=${2:-$root/build-run/desktop/venlox}
state_dir=${3:-$root/.run/testbed}
key_dir=${4:-$root/.run/log-keys}
case "$what" in record | offer) ;; *) sed -n '6,14p' "$0" >&2; exit 2 ;; esac
for file in "$program" "$state_dir/ports.json" "$key_dir/release.sec"; do
  [ -s "$file" ] || { echo "run_release: $file is missing (has scripts/run.sh started?)" >&2; exit 1; }
done
ports=$(cat "$state_dir/ports.json")
http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' <<<"$ports")
https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' <<<"$ports")
origin=https://127.0.0.1:$https_port
control() {  # control <path> <json body>
  curl -sSf --max-time 30 "http://127.0.0.1:$http_port$1" -H 'content-type: application/json' --data-binary "$2"
}
# The program's version, as its build was configured.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$(dirname "$(dirname "$program")")/CMakeCache.txt")
[ -n "$version" ] || { echo "run_release: no version in the build of $program" >&2; exit 1; }
records=$state_dir/release-records

# The payload and the program's own fingerprint under the tag, in a bundle of its own so that a
# rebuilt program of the same version is a release beside it rather than a fork of it.
append_release() {  # append_release <tag> <sha256>
  local leaf layer
  for layer in payload exe; do
    leaf=$(jq -cn --arg tag "$1" --arg d "$2" --arg layer "$layer" --arg bundle "run-${2:0:12}" \
      '{release_tag: $tag, commit: "", platform: "linux", arch: "x86_64", bundle: $bundle, artifact_name: "venlox",
        layer: $layer, payload_sha256: $d, artifact_sha256: $d,
        toolchain: {rustc: "", node: "", pnpm: "", runner_image: "", source_date_epoch: 0}, provenance_uri: ""}')
    control /_test/tlog/append "$(jq -cn --arg data "$leaf" '{tree: "binaries", tenant: "binaries", data: $data}')" >/dev/null
  done
  control /_test/tlog/publish '{"tree":"binaries"}' >/dev/null
  echo "$1 $2" >>"$records"
}
store_release() {  # store_release <name> <file>
  python3 -c 'import base64, json, sys; print(json.dumps({"name": sys.argv[1], "body_base64": base64.b64encode(open(sys.argv[2], "rb").read()).decode()}))' \
    "$1" "$2" >"$state_dir/release-upload.json"
  control /_test/releases "@$state_dir/release-upload.json" >/dev/null
  rm -f "$state_dir/release-upload.json"
}
# The release document naming <version>, whose package <file> is signed for that version.
publish_document() {  # publish_document <version> <package file>
  local name=venlox-$1 document=$state_dir/update.json
  minisign -S -s "$key_dir/release.sec" -m "$2" -x "$2.minisig" -t "version:$1" >/dev/null </dev/null
  store_release "$name" "$2"
  jq -n --arg version "$1" --arg url "$origin/releases/$name" --arg sig "$(base64 -w0 "$2.minisig")" \
    '{version: $version, notes: ("## Venlox " + $version + "\n\nA release the run command'"'"'s testbed offers."),
      platforms: {"linux-x86_64": {url: $url, signature: $sig}}}' >"$document"
  store_release update.json "$document"
}

package=$state_dir/release-package
if [ "$what" = record ]; then
  tag=v$version
  digest=$(sha256sum "$program" | cut -d' ' -f1)
  if ! grep -qx "$tag $digest" "$records" 2>/dev/null; then
    last=
    [ ! -s "$records" ] || last=$(tail -n 1 "$records" | cut -d' ' -f1)
    if [ -n "$last" ] && [ "$last" != "$tag" ] && grep -q "^$tag " "$records"; then
      echo "run_release: $tag is not recorded again after the newer ${last}; this build shows as not attested" >&2
    else
      append_release "$tag" "$digest"
    fi
  fi
  # Up to date: the document names this version (its package is a small file; nothing fetches it).
  printf 'Venlox %s\n' "$version" >"$package"
  publish_document "$version" "$package"
  exit 0
fi
# The next patch version: the tree's venlox-next-version program (the same program with only its
# version sources compiled again, so a few compiles and a link), packed as the file a user's
# install replaces (scripts/run_image.sh). Its tag follows this build's in the log; once another
# tag came after it, it cannot be written again.
IFS=. read -r major minor patch <<<"$version"
newer=$major.$minor.$((patch + 1))
last=
[ ! -s "$records" ] || last=$(tail -n 1 "$records" | cut -d' ' -f1)
if grep -q "^v$newer " "$records" 2>/dev/null && [ "v$newer" != "$last" ]; then
  echo "run_release: v$newer is not written again after the newer $last" >&2
  exit 1
fi
tree=$(dirname "$(dirname "$program")")
CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 cmake --build "$tree" --target venlox-next-version -j "${VENLOX_JOBS:-3}" >/dev/null
source "$root/scripts/run_image.sh"
pack_run_image "$tree/desktop/venlox-next-version" "$newer" "$package"
append_release "v$newer" "$(sha256sum "$package" | cut -d' ' -f1)"
publish_document "$newer" "$package"
echo "run_release: Venlox $newer is offered; the update page shows it at its next check"
