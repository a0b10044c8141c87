# Debian packages the project builds, tests and runs with.
QUAYLON_PACKAGES=(cmake g++ make libgtest-dev zlib1g-dev qt6-base-dev python3 curl lftp tnftp inetutils-ftp perl xvfb xauth tzdata nodejs npm)

# Installed, or provided by an installed package (a nodejs from another
# source carries npm and names it in its Provides).
package_present() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
  dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
    awk -F'|' -v want="$1" '$1 ~ /^ii/ {
      n = split($2, provided, /, */)
      for (i = 1; i <= n; i++) { split(provided[i], name, " "); if (name[1] == want) found = 1 }
    } END { exit !found }'
}

install_missing_packages() {
  local missing=()
  for pkg in "${QUAYLON_PACKAGES[@]}"; do
    package_present "$pkg" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
