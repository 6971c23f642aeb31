# The start the window checks share whose arguments are
#   <venlox-invoke> <venlox-testbed> <venlox> <shots dir>
# Sourced with the check's own arguments (`source window_shots_start.sh "$@"`, with "none" after
# them for a check that starts the testbed without a media address): sets venlox and shots (the
# folder is made here) and loads the testbed's session and the window helpers. A check that
# needs more helpers (the private sound servers, an export writer) sources them after.
venlox=$3
shots=$4
mkdir -p "$shots"
set -- "$1" "$2" ${5:+"$5"}
source "$(dirname "${BASH_SOURCE[0]}")/../../../tools/tests/testbed_session.sh"
source "$(dirname "${BASH_SOURCE[0]}")/window_session.sh"
