# Shared by scripts/setup and scripts/test: where the WebRTC stack build for this checkout lives.
cache_root=${TOVRELA_STACK_CACHE:-/var/cache/tovrela/webrtc}

stack_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DTG_OWT_BUILD_AUDIO_BACKENDS=ON
  -DTG_OWT_USE_PROTOBUF=ON
  -DTG_OWT_USE_PIPEWIRE=OFF
  -DBUILD_SHARED_LIBS=OFF
)

# The stack's C++ sources are compiled in unity groups, chosen by the project's own rules.
stack_unity_files=(cmake/stack_unity_build.cmake cmake/unity_build.cmake)

# The cache key covers the source version, the build options, every file of our stack changes and
# the unity rules.
stack_key() {
  local version=$1; shift
  { echo "$version"; printf '%s\n' "$@";
    ( cd "$top" && find src/webrtc_changes -type f -print0 | sort -z | xargs -0 -r sha256sum );
    ( cd "$top" && sha256sum "${stack_unity_files[@]}" );
  } | sha256sum | cut -c1-16
}

stack_source_version() {
  { apt-cache showsrc libtgowt 2>/dev/null || true; } | awk '/^Version:/ {print $2; exit}'
}

stack_dir_for() {
  echo "$cache_root/$(stack_key "$1" "${stack_options[@]}")"
}
