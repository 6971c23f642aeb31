#!/usr/bin/env bash
# Installs everything a fresh Debian 12 (bookworm) machine needs to build, run and
# test Venlox. Idempotent: safe to run again; it only adds what is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

base_packages=(
  # build tools
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  # libraries of the tree
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libsodium-dev libargon2-dev libgnutls28-dev libbrotli-dev zlib1g-dev
  libhowardhinnant-date-dev libidn2-dev libicu-dev
  # realtime rooms: WebRTC (a static libwebrtc) and the signalling protobufs
  libtgowt-dev protobuf-compiler libprotobuf-dev
  # image thumbnails: PNG, JPEG (libjpeg-turbo), GIF and WebP
  libpng-dev libjpeg62-turbo-dev libgif-dev libwebp-dev
  # EXIF orientation of profile pictures and emoji sources
  libexif-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libxcb1-dev
  # the window's emoji in colour (without a colour emoji font most draw as empty boxes)
  fonts-noto-color-emoji
  # the scripts of the interface's languages (CJK, Devanagari, Bengali, Tamil, Telugu, Gurmukhi,
  # Arabic, Ethiopic): the page names these faces after the platform's own, and a desktop install
  # carries them; without them those languages draw as empty boxes
  fonts-noto-cjk fonts-noto-core
  # the web view's video and audio players: the decoders it recommends for the usual formats
  # (H.264 and AAC from phones), which an install without recommended packages leaves out
  gstreamer1.0-libav gstreamer1.0-gl gstreamer1.0-plugins-bad
  # the capture helper: its command line, X11 screen capture through MIT-SHM and RandR
  libcli11-dev libxcb-shm0-dev libxcb-randr0-dev
  # the capture helper's Wayland path: the desktop portal over sd-bus, PipeWire streams of the
  # screen and of the machine's sound, and the session its tests start (portal frontend,
  # PipeWire with WirePlumber, pw-cli and pw-play)
  libsystemd-dev libpipewire-0.3-dev libspa-0.2-dev xdg-desktop-portal pipewire pipewire-bin wireplumber
  # the tray icon library, loaded at run time
  libayatana-appindicator3-1
  # the audio library's PulseAudio host, and the private sound server its tests start
  libpulse-dev pulseaudio pulseaudio-utils
  # the audio library's ALSA host, and the PulseAudio plugin of ALSA its tests play through
  libasound2-dev libasound2-plugins
  # sound effects: decoding the stored WAV files and converting them to the output's rate
  libsndfile1-dev libsamplerate0-dev
  # the files of picked chat archives (ZIP) that an import unpacks
  libzip-dev
  # the import tests check their ZIP fixtures with the standard tools
  unzip jq
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin strace x11-apps python3-gi
  # the stand-in cameras' pictures and the window checks' screenshots, and the window checks' clicks
  imagemagick xdotool xclip
  # the poster window check encodes its test clip with the media framework's command line
  gstreamer1.0-tools
  # the relay checks run in a network namespace of their own (unshare, ip)
  iproute2 util-linux
  # the media server test fetches over loopback with a plain HTTP client
  curl
  # the updater's tests make their keys and signatures with the reference signing tool
  minisign
  # the secret-timing check of the primitives
  valgrind
  # the fuzz targets (a clang whose C++ front end reads this g++ library headers)
  clang-19 libclang-rt-19-dev
  # the interface's build
  nodejs npm brotli
  # the interface's browser tests (in the headless shell; the benches draw in the full browser)
  chromium chromium-headless-shell
)
backport_packages=(libsqlcipher-dev sqlcipher libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev)

# Whether a package is there. nodejs and npm may come from another source than Debian
# (npm then ships inside that nodejs), so the commands count for them.
present() {
  case "$1" in
    nodejs) command -v node >/dev/null 2>&1 && return 0 ;;
    npm) command -v npm >/dev/null 2>&1 && return 0 ;;
  esac
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${base_packages[@]}" "${backport_packages[@]}"; do
  present "$p" || missing+=("$p")
done

# Backports packages must also be at their backported versions (SQLCipher >= 4.6).
need_bp=0
v=$(dpkg-query -W -f='${Version}' libsqlcipher-dev 2>/dev/null || true)
if [ -z "$v" ] || dpkg --compare-versions "$v" lt 4.6; then need_bp=1; fi

# The quick check: everything below needs root, and a machine that has it all never gets there.
if [ ${#missing[@]} -eq 0 ] && [ $need_bp -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

# SQLCipher 4.6 (with FTS5 and a current SQLite), ngtcp2 and nghttp3 come from backports.
backports=/etc/apt/sources.list.d/venlox-bookworm-backports.sources
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  $SUDO tee "$backports" >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# nodejs may already come from another source at a newer version; keep it.
to_install=()
for p in "${base_packages[@]}"; do
  present "$p" || to_install+=("$p")
done
if [ ${#to_install[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${to_install[@]}"
fi
$SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${backport_packages[@]}"
echo "install-deps: done"
