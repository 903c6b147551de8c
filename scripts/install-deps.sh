#!/usr/bin/env bash
# Installs everything needed to build, run and test both programs on Debian 12.
# Idempotent: packages already present are not touched, and a second run changes nothing.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
apt_get=(apt-get -o DPkg::Lock::Timeout=300 -y -q)
if [ "$(id -u)" -ne 0 ]; then
    apt_get=(sudo "${apt_get[@]}")
fi

build_packages=(
    build-essential cmake ninja-build pkg-config ccache git
    qt6-base-dev qt6-websockets-dev libqt6opengl6-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
    libssl-dev libaom-dev libdav1d-dev libpipewire-0.3-dev libspa-0.2-dev
    libx11-dev libxtst-dev libxrandr-dev libxext-dev libxdamage-dev libsystemd-dev
    libspdlog-dev libfmt-dev nlohmann-json3-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
    libnice-dev
)
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
    clang libclang-rt-14-dev
    openssl curl python3-cryptography
    xvfb xauth x11-xkb-utils xkb-data libxkbcommon-dev mesa-utils dbus-daemon python3-dbus python3-gi python3-dbusmock
    pipewire pipewire-bin wireplumber libspa-0.2-modules
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    gstreamer1.0-nice gstreamer1.0-pipewire
    iproute2 util-linux systemd
    xterm passwd xclip
)

missing=()
for pkg in "${build_packages[@]}" "${test_packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    "${apt_get[@]}" update
    "${apt_get[@]}" install --no-install-recommends "${missing[@]}"
fi

# libei/libeis are only in the next Debian release. Fetch exactly these four packages from it with a
# private apt state, so nothing else on the machine is upgraded.
if ! pkg-config --exists 'libei-1.0 >= 1.3' || ! pkg-config --exists 'libeis-1.0 >= 1.3'; then
    . /etc/os-release
    next_suite=trixie
    uri=""
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        # First deb822 stanza whose suites list this release's codename.
        uri=$(awk -v suite="$VERSION_CODENAME" '
            BEGIN { RS = ""; FS = "\n" }
            {
                uris = ""; hit = 0
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/)   { sub(/^URIs:[ \t]*/, "", $i); split($i, u, /[ \t]+/); uris = u[1] }
                    if ($i ~ /^Suites:/) { n = split($i, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] == suite) hit = 1 }
                }
                if (hit && uris != "") { print uris; exit }
            }' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk -v suite="$VERSION_CODENAME" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file|mirror):/ && $(i+1) == suite) { print $i; exit } }' /etc/apt/sources.list)
    fi
    if [ -z "$uri" ]; then
        echo "install-deps: no Debian source entry for $VERSION_CODENAME found; cannot fetch libei" >&2
        exit 1
    fi

    state=$(mktemp -d)
    trap 'rm -rf "$state"' EXIT
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/debs"
    chmod -R 0755 "$state"  # apt drops to its sandbox user for downloads
    echo "deb [signed-by=$keyring] $uri $next_suite main" >"$state/sources.list"
    apt_private=(-o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts=/dev/null
                 -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache"
                 -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="")
    "${apt_get[@]}" "${apt_private[@]}" update
    (cd "$state/debs" && "${apt_get[@]}" "${apt_private[@]}" download libei1 libei-dev libeis1 libeis-dev)
    if [ "$(id -u)" -ne 0 ]; then
        sudo dpkg -i "$state"/debs/*.deb
    else
        dpkg -i "$state"/debs/*.deb
    fi
    pkg-config --exists 'libei-1.0 >= 1.3'
fi

echo "install-deps: all dependencies present"
