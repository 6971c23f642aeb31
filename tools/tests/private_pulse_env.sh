# The environment of a runner whose sound server is a private PulseAudio server: its own home,
# runtime and state folders under $work, no saved device overrides, no delivery service, and
# PULSE_SERVER naming the server's socket ($socket). Sourced once $work is set.
export VENLOX_DATA_DIR=$work/data
unset VENLOX_DELIVERY_URL PULSE_SINK PULSE_SOURCE
export HOME=$work/home XDG_RUNTIME_DIR=$work/xdg XDG_CONFIG_HOME=$work/home/.config
export PULSE_RUNTIME_PATH=$work/xdg/pulse PULSE_STATE_PATH=$work/state
mkdir -p "$HOME" "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
socket=$PULSE_RUNTIME_PATH/native
export PULSE_SERVER=unix:$socket
# start_private_pulse <sink>: the server on $socket with one stereo null sink <sink>, the
# default output; sets server_pid, its log in $work/server.log.
start_private_pulse() {
  cat >"$work/server.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=$1 format=s16le rate=48000 channels=2
set-default-sink $1
PA
  pulseaudio -n -F "$work/server.pa" --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    --log-target=stderr 2>>"$work/server.log" 3>&- &
  server_pid=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "the private sound server did not start"; cat "$work/server.log"; exit 1; }
}
