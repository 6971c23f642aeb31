# stop_jobs <pid>...: ends with SIGTERM those of the given background processes of this shell
# that still run; empty arguments are skipped. A job that has ended was reaped by the shell
# when it did, so its process id is free again: on a busy machine it soon names another
# process, perhaps another test's, which a plain kill of the saved id would end instead.
stop_jobs() {
  local running pid
  running=" $(jobs -pr | tr '\n' ' ') "
  for pid in "$@"; do
    [[ -n "$pid" && "$running" == *" $pid "* ]] && kill "$pid" 2>/dev/null
  done
  return 0
}
