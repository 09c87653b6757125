# Shared by tools/package and packaging/appimage/package (sourced): the program's trust root for
# updates, and the check that a signing key can sign before the long build starts.

# update_keys_setting BUILD_DIR KEYID [-DNAME=VALUE...]
# Prints the setting that names the program's update signing keys: none when the user's settings
# name them, else the public key of KEYID exported into BUILD_DIR, else (no KEYID) an empty one,
# so that a key left in the build's cache by an earlier signed run does not stay.
update_keys_setting() {
  local build_dir=$1 key=$2 setting
  shift 2
  for setting in "$@"; do
    case "$setting" in
      -DVELTO_UPDATE_SIGNING_KEYS=* | -DVELTO_UPDATE_SIGNING_KEYS:*=*) return 0 ;;
    esac
  done
  if [ -z "$key" ]; then
    echo "-DVELTO_UPDATE_SIGNING_KEYS="
    return 0
  fi
  mkdir -p "$build_dir"
  local keys
  keys=$(realpath -m "$build_dir")/update-signing-keys.asc
  gpg --batch --armor --export -- "$key" >"$keys.new"
  if [ ! -s "$keys.new" ]; then
    rm -f "$keys.new"
    echo "tools/package: gpg has no public key $key" >&2
    return 1
  fi
  # Rewritten only when it changes, so that a rebuild with the same key compiles nothing anew.
  if cmp -s "$keys.new" "$keys"; then rm "$keys.new"; else mv "$keys.new" "$keys"; fi
  echo "-DVELTO_UPDATE_SIGNING_KEYS=$keys"
}

# check_signing_key KEYID: gpg can sign with KEYID, unattended.
check_signing_key() {
  command -v gpg >/dev/null || { echo "tools/package: gpg is missing (packages gpg, gpg-agent)" >&2; return 1; }
  if ! printf 'check' | gpg --batch --armor --detach-sign --local-user "$1" --output - >/dev/null; then
    echo "tools/package: gpg cannot sign with $1 without asking (GNUPGHOME=${GNUPGHOME:-~/.gnupg})" >&2
    return 1
  fi
}

# signing_notice KEYID SETTING: one line on what the package will do with updates.
signing_notice() {
  if [ -z "$1" ] && [ "$2" = "-DVELTO_UPDATE_SIGNING_KEYS=" ]; then
    echo "tools/package: not signed (--sign KEYID signs): the program will install updates unchecked" >&2
  fi
}
