# Shared by tools/package and packaging/appimage/package (sourced): what makes two builds of one
# commit give the same bytes, whoever builds it, wherever, whenever and on how many cores.

# reproducible_environment SOURCE_DIR: a fixed umask, locale and time zone, and SOURCE_DATE_EPOCH
# (the time every file and archive entry gets; the compiler's __DATE__ and __TIME__ follow it):
# the caller's, else the time of the commit checked out in SOURCE_DIR, else the date of the top
# entry of the Debian changelog (a tree without git data).
reproducible_environment() {
  local source_dir=$1 from="the caller's"
  umask 022
  export LC_ALL=C.UTF-8 TZ=UTC
  unset LANGUAGE
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    # Only the tree's own repository, not one that a copy of the tree happens to lie in.
    local top
    top=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null || true)
    if [ -n "$top" ] && [ "$(realpath "$top")" = "$(realpath "$source_dir")" ]; then
      SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || true)
      from="the commit's time"
    fi
    if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
      local trailer
      trailer=$(sed -n 's/^ -- .*  \(.*\)$/\1/p' "$source_dir/packaging/deb/changelog" | head -n 1)
      SOURCE_DATE_EPOCH=$(date -d "$trailer" +%s 2>/dev/null || true)
      from="the changelog's date (no git commit)"
    fi
  fi
  case "$SOURCE_DATE_EPOCH" in
    '' | *[!0-9]*)
      echo "tools/package: SOURCE_DATE_EPOCH must be a number of seconds (got '$SOURCE_DATE_EPOCH')" >&2
      return 1
      ;;
  esac
  export SOURCE_DATE_EPOCH
  echo "tools/package: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($from)" >&2
}

# prefix_map_flags SOURCE_DIR BUILD_DIR: compiler flags that write both directories as "." into
# __FILE__ and debug data. The build directory's comes last, so it wins where it lies inside the
# source tree.
prefix_map_flags() {
  local source_dir build_dir
  source_dir=$(realpath -m "$1")
  build_dir=$(realpath -m "$2")
  echo "-ffile-prefix-map=$source_dir=. -ffile-prefix-map=$build_dir=."
}
