# Puts the interpreter that `python3` names first on PATH, found once, for the check and what it
# starts. Where python3 is a version manager's shim, every run of it first runs the manager's
# own scripts to choose the version: about 95 ms of CPU before the interpreter starts, twice
# the interpreter's own start, paid by every tone measured and every small script a check
# runs. The folder put first is the chosen interpreter's own, which is what the shim puts
# on PATH before it runs it, so the scripts run by the same interpreter with the same modules.
# Where python3 already is the interpreter itself, nothing changes.
put_python_on_path() {
  local named interpreter
  named=$(command -v python3) || return 0
  interpreter=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || return 0
  [ "$(readlink -f "$named")" = "$(readlink -f "$interpreter")" ] && return 0
  [ "$(readlink -f "$(dirname "$interpreter")/python3")" = "$(readlink -f "$interpreter")" ] || return 0
  PATH=$(dirname "$interpreter"):$PATH
  export PATH
}
put_python_on_path
