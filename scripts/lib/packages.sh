# Sourced by the setup scripts: finds and installs missing Debian packages.
# TAG names the calling script in what it prints.

# missing_packages PACKAGE...: sets the array `missing` to those not installed.
missing_packages() {
  missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

# install_packages TAG PACKAGE...: installs them from the machine's own apt
# sources (through sudo when not root); quiet but for one line.
install_packages() {
  local tag=$1
  shift
  [ $# -gt 0 ] || return 0
  local sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "$tag: $* must be installed; run this as root, or install sudo" >&2
      return 1
    fi
    sudo_cmd=(sudo)
  fi
  echo "$tag: installing $*"
  "${sudo_cmd[@]}" apt-get update -qq
  # Through env: sudo resets the environment, and debconf must not ask.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "$@" >/dev/null
}
