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
