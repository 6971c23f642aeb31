# The stand-in V4L2 cameras the shim (testbed/v4l2-shim) plays: a Motion-JPEG "Fake HD Camera"
# (a red-to-blue gradient) and a YUYV "Fake USB Camera" (grey with a horizontal ramp), each
# answering 640×480 whatever is asked. Sourced after testbed_session.sh; draws both pictures
# into $work, and a check without ImageMagick is skipped.
convert -size 640x480 gradient:red-blue "$work/hd.jpg" || exit 77
python3 - "$work/usb.yuv" <<'PY'
import sys
row = bytearray()
for x in range(0, 640, 2):
    row += bytes([x * 219 // 640 + 16, 128, (x + 1) * 219 // 640 + 16, 128])
open(sys.argv[1], "wb").write(bytes(row) * 480)
PY
# The shim's description of both cameras; the HD camera fails with ENODEV (unplugged) after
# the given number of frames, or never with null.
cameras() {  # cameras <fail_dqbuf_after or null>
  jq -n --arg hd "$work/hd.jpg" --arg usb "$work/usb.yuv" --argjson fail "$1" '{
    dev_entries: ["video0", "video2"],
    devices: {
      video0: ({name: "Fake HD Camera", formats: ["MJPG"], answer: {width: 640, height: 480}, frames: [$hd],
                frame_interval_ms: 33} + (if $fail then {fail_dqbuf_after: $fail, fail_errno: "ENODEV"} else {} end)),
      video2: {name: "Fake USB Camera", formats: ["YUYV"], answer: {width: 640, height: 480}, frames: [$usb],
               frame_interval_ms: 33}}}'
}
