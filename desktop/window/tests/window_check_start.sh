# The start the window checks share whose first arguments are
#   <venlox-invoke> <venlox-testbed> <venlox-testbed-sfu> <venlox> ...
# Sourced with the check's own arguments (`source window_check_start.sh "$@"`): sets venlox and
# loads the testbed's session, the private sound servers and the window helpers; the check
# reads its own later arguments (the shots folder, a helper's path) before or after.
venlox=$4
set -- "$1" "$2" "$3"
source "$(dirname "${BASH_SOURCE[0]}")/../../../tools/tests/testbed_session.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../../tools/tests/voice_pulse.sh"
source "$(dirname "${BASH_SOURCE[0]}")/window_session.sh"
# No check reads the windows through the accessibility bus: without the toolkit's bridge to it,
# a window's session bus never starts the bus launcher (and its own bus) at all.
export NO_AT_BRIDGE=1 GTK_A11Y=none
