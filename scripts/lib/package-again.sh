# Sourced by scripts/test.sh and scripts/test-packages.sh.

# The packages' second, independent build: scripts/package.sh from scratch in a clone of commit
# $2 under folder $1, which should be on /dev/shm, so that neither the folder's path nor the file
# system's block sizes can reach the files. The release files land in $1/tree/dist/.
package_again() {
    local folder=$1 commit=$2
    git clone --quiet --shared --no-checkout . "$folder/tree"
    git -C "$folder/tree" checkout --quiet --detach "$commit"
    # The sources of oscpack, fmt and spdlog, which the first build fetched.
    mkdir -p "$folder/tree/build-windows"
    cp -a build-windows/_deps "$folder/tree/build-windows/"
    "$folder/tree/scripts/package.sh"
}
