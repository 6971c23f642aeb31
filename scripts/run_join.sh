#!/usr/bin/env bash
# Sourced by scripts/run.sh and scripts/run_second_window.sh: makes the running testbed the chosen
# server of the program whose data is in $VENLOX_DATA_DIR, and what its folder for that server
# holds in a run.
#
#   join_run_testbed <run build dir> <testbed port file>
#     a program that has not chosen the testbed joins it with the testbed's join link (the
#     join_server command, as the join screen sends it); later starts find it chosen and join
#     nothing. Exits the calling script when the program cannot join.
join_run_testbed() {
  local build_dir=$1 port_file=$2 invoke https_port join_link chosen http_port server_folder
  invoke="$build_dir/tools/venlox-invoke"
  https_port=$(sed -n 's/.*"https_port":\([0-9]*\).*/\1/p' "$port_file")
  join_link=$(sed -n 's/.*"join_link":"\([^"]*\)".*/\1/p' "$port_file")
  chosen=$("$invoke" get_server '{}')
  case "$chosen" in
    *"\"url\":\"https://127.0.0.1:$https_port\""*) ;;
    *)
      echo "run: joining the testbed at 127.0.0.1:$https_port"
      if ! "$invoke" join_server "{\"link\":\"$join_link\"}" >/dev/null; then
        echo "run: the program could not join the testbed (the reason is above); its data is in $VENLOX_DATA_DIR" >&2
        exit 1
      fi
      ;;
  esac
  # The client policy comes from the maker's content host unless the deployment's
  # administrator names another source; the testbed serves one, so nothing leaves the machine.
  http_port=$(sed -n 's/.*"http_port":\([0-9]*\).*/\1/p' "$port_file")
  server_folder=$VENLOX_DATA_DIR/servers/https_127.0.0.1_$https_port
  mkdir -p "$server_folder"
  printf '{"url":"http://127.0.0.1:%s/dev/client-policy.json"}\n' "$http_port" >"$server_folder/client-policy-override.json"
}
