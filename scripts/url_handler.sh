#!/usr/bin/env bash
# The program's private web-link handler for runs and checks, so that nothing it opens reaches
# Discord. Sourced, it gives install_url_handler; run, it opens one link.
#
#   install_url_handler <folder> <mode: run|check> <relay url> <certificate>
#     writes <folder>/xdg-data/applications/venlox-url-handler.desktop and
#     <folder>/xdg-config/mimeapps.list (http and https to it) and exports XDG_CONFIG_HOME and
#     XDG_DATA_HOME there, for the program started afterwards; the user's own are kept for the
#     links handed on.
#   url_handler.sh open <mode> <relay url> <certificate> <log> <url>
#     a Discord authorisation link becomes the stand-in relay's /_test/discord/authorize (the
#     admin adding the bot to the first seeded server); a 127.0.0.1 address is fetched, with its
#     redirects while they stay on 127.0.0.1; anything
#     else goes to the user's browser in a run and is refused in a check. Each link is one line
#     of <log>.
# One argument of an Exec line, quoted as the Desktop Entry format reads it: inside double
# quotes `"`, `` ` ``, `$` and `\` take a backslash, every backslash is doubled again because
# the line is a string value, and `%` is written `%%` outside the quotes (no field code may
# stand inside them, and GLib's launcher mis-reads one there).
desktop_exec_arg() {
  local arg=$1
  arg=${arg//\\/\\\\\\\\}
  arg=${arg//\"/\\\\\"}
  arg=${arg//\`/\\\\\`}
  arg=${arg//\$/\\\\\$}
  arg=${arg//%/\"%%\"}
  printf '"%s"' "$arg"
}
install_url_handler() {
  local folder=$1 mode=$2 relay=$3 cert=$4 handler exec arg
  handler=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/url_handler.sh
  mkdir -p "$folder/xdg-data/applications" "$folder/xdg-config"
  export VENLOX_USER_XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-$HOME/.config}
  export VENLOX_USER_XDG_DATA_HOME=${XDG_DATA_HOME:-$HOME/.local/share}
  exec=
  # Run through bash: a launcher looks for the program itself by its unexpanded name, which a
  # folder with a `%` in it would spoil.
  for arg in bash "$handler" open "$mode" "$relay" "$cert" "$folder/links.log"; do exec+="$(desktop_exec_arg "$arg") "; done
  printf '[Desktop Entry]\nType=Application\nName=Venlox link handler\nExec=%s%%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n' \
    "$exec" >"$folder/xdg-data/applications/venlox-url-handler.desktop"
  printf '[Default Applications]\nx-scheme-handler/http=venlox-url-handler.desktop\nx-scheme-handler/https=venlox-url-handler.desktop\n' \
    >"$folder/xdg-config/mimeapps.list"
  export XDG_CONFIG_HOME=$folder/xdg-config XDG_DATA_HOME=$folder/xdg-data
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = open ]; then
  set -uo pipefail
  mode=$2 relay=$3 cert=$4 log=$5 url=$6
  case "$url" in
    https://discord.com/oauth2/authorize\?*)
      state=$(python3 -c 'import sys, urllib.parse as u; q = u.parse_qs(u.urlsplit(sys.argv[1]).query); print(q.get("state", [""])[0])' "$url")
      body=$(python3 -c 'import json, sys; print(json.dumps({"state": sys.argv[1]}))' "$state")
      answer=$(curl -sS --cacert "$cert" -H 'content-type: application/json' --data-binary "$body" "$relay/_test/discord/authorize")
      echo "authorized $state: $answer" >>"$log"
      ;;
    http://127.0.0.1[:/]* | https://127.0.0.1[:/]*)
      # Redirects are followed as a browser would, while they stay on this machine: the relay's
      # Discord sign-in ends by sending the browser back to the program's loopback listener.
      next=$url
      for _ in 1 2 3 4 5; do
        case "$next" in
          http://127.0.0.1[:/]* | https://127.0.0.1[:/]*) ;;
          *) echo "refused $next" >>"$log"; exit 1 ;;
        esac
        next=$(curl -sS --max-time 30 --cacert "$cert" -o /dev/null -w '%{redirect_url}' "$next") ||
          { echo "failed $url" >>"$log"; exit 1; }
        [ -n "$next" ] || break
      done
      echo "fetched $url" >>"$log"
      ;;
    *)
      if [ "$mode" = run ]; then
        echo "handed on $url" >>"$log"
        XDG_CONFIG_HOME=${VENLOX_USER_XDG_CONFIG_HOME:-$HOME/.config} XDG_DATA_HOME=${VENLOX_USER_XDG_DATA_HOME:-$HOME/.local/share} \
          exec xdg-open "$url"
      fi
      echo "refused $url" >>"$log"
      exit 1
      ;;
  esac
fi
