# Shared helpers of the project scripts (sourced, not run).

# install_packages PKG...: installs the Debian packages that are missing.
install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "== installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
    # Through env: sudo would drop DEBIAN_FRONTEND from the environment.
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# in_private_netns CMD...: runs CMD in a network namespace with only loopback up,
# so that no packet (a failing name lookup included) can leave the machine.
in_private_netns() {
    if [ "$(id -u)" = 0 ]; then
        unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
    else
        unshare --net --map-root-user -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
    fi
}
