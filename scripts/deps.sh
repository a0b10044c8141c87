# Debian packages the project builds, tests and runs with.
QUAYLON_PACKAGES=(cmake g++ make libgtest-dev zlib1g-dev qt6-base-dev python3 curl lftp tnftp inetutils-ftp perl xvfb xauth tzdata)

install_missing_packages() {
  local missing=()
  for pkg in "${QUAYLON_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
