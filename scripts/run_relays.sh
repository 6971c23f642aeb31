# The run command's relays, sourced by run.sh: the relay directory key of this install (made
# at the first run, kept in .run/relay-directory, pinned by the run build), and a few local
# relay programs listed in the testbed's signed directory, so that Prefer and Strict on the
# Network privacy page route through them. Every address is on 127.0.0.1; the relays carry
# traffic only to 127.0.0.1. A relay extends a circuit only to a public address, so relays on
# loopback never extend to each other: two of them make the program take one-hop circuits
# (below three listed relays it builds no longer ones), each relay an exit.
#
#   run_relay_key <folder>             the public key the run build pins (made once)
#   install_run_relay_key <folder> <testbed folder>
#                                      the testbed signs its directory with that key
#   start_run_relays <relay program> <testbed port file> <folder> <pinned key>
#                                      starts them, lists them, and exports
#                                      VENLOX_RELAY_DIRECTORY_URL; their pids in run_relay_pids
# The relays keep their certificates and addresses in <folder>/relay-<n>, so a later run
# lists the same relays (the program's pinned guards stay valid).

run_relay_count=${VENLOX_RUN_RELAYS:-2}
run_relay_pids=()

run_relay_key() {
  bash "$(dirname "${BASH_SOURCE[0]}")/run_relay_directory_key.sh" "$1"
}

install_run_relay_key() {  # install_run_relay_key <key folder> <testbed folder>
  mkdir -p "$2"
  install -m 600 "$1/relay-directory-key.json" "$2/relay-directory-key.json"
}

# start_one_run_relay <program> <n> <listen> <directory url> <directory key> <folder>
start_one_run_relay() {
  local state=$6/relay-$2
  rm -f "$state-port.json"
  "$1" --state-dir "$state" --listen "$3" --port-file "$state-port.json" --directory "$4" --directory-key "$5" \
    --exit-allow 127.0.0.1 >>"$state.log" 2>&1 &
  run_relay_pids[$2]=$!
  for _ in $(seq 1 100); do
    [ -s "$state-port.json" ] && return 0
    kill -0 "${run_relay_pids[$2]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "run: relay $2 did not start (its log is $state.log)" >&2
  return 1
}

stop_run_relays() {
  local pid
  stop_jobs "${run_relay_pids[@]}"
  for pid in "${run_relay_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  run_relay_pids=()
}

start_run_relays() {  # start_run_relays <relay program> <testbed port file> <folder> <pinned key>
  local program=$1 ports=$2 folder=$3 pinned=$4 http_port key url i listen listed
  http_port=$(jq -r .http_port "$ports")
  key=$(jq -r .relay_directory_key "$ports")
  url="http://127.0.0.1:$http_port/relay/directory.json"
  [ "$key" = "$pinned" ] ||
    { echo "run: the testbed signs its relay directory with a key the run build does not pin" >&2; return 1; }
  mkdir -p "$folder"
  # A relay listens where it listened before, so the directory and the program's pins keep it;
  # a first start takes a free port.
  for ((i = 0; i < run_relay_count; i++)); do
    listen=$(jq -r '.addr // empty' "$folder/relay-$i-addr.json" 2>/dev/null || true)
    start_one_run_relay "$program" "$i" "${listen:-127.0.0.1:0}" "$url" "$key" "$folder" ||
      start_one_run_relay "$program" "$i" 127.0.0.1:0 "$url" "$key" "$folder" || return 1
    jq -c '{addr}' "$folder/relay-$i-port.json" >"$folder/relay-$i-addr.json"
  done
  listed=$(for ((i = 0; i < run_relay_count; i++)); do jq -c '{addr, cert_b64}' "$folder/relay-$i-port.json"; done | jq -sc .)
  curl -sS --max-time 10 -H 'content-type: application/json' \
    -d "{\"relays\":$listed,\"peers\":[],\"ttl_secs\":86400,\"anchor\":{\"seq\":1,\"path\":\"revocations.json\"},\"hybrid\":false}" \
    "http://127.0.0.1:$http_port/_test/relay-directory" | grep -q '"ok"' ||
    { echo "run: the testbed refused the relay directory" >&2; return 1; }
  # Each relay read the directory once as it started, before it was listed; started again on
  # the same address, each finds itself and the others listed.
  stop_run_relays
  for ((i = 0; i < run_relay_count; i++)); do
    start_one_run_relay "$program" "$i" "$(jq -r .addr "$folder/relay-$i-addr.json")" "$url" "$key" "$folder" || return 1
  done
  export VENLOX_RELAY_DIRECTORY_URL=$url
  echo "run: $run_relay_count local relays listed in the testbed's directory ($(jq -r '[.[].addr] | join(", ")' <<<"$listed"))"
}
