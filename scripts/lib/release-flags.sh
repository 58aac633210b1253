# Sourced by the scripts that build the native programs. The release build, which the tests run,
# is built with the flags the Debian package ships with: the programs the tests ran are the
# packaged ones, and the packages' first build finds them made (scripts/package.sh).

# Configures build/ from the release preset with Debian's flags, every hardening feature included.
# dpkg-buildflags also maps the source folder to "." in debug information and __FILE__.
configure_release_build() {
    local options=hardening=+all
    cmake --preset release \
        -DCMAKE_CXX_FLAGS="$(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CPPFLAGS) $(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get CXXFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(DEB_BUILD_MAINT_OPTIONS=$options dpkg-buildflags --get LDFLAGS)" \
        "$@" >/dev/null
}
