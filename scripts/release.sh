#!/usr/bin/env bash
# Builds the gate and the check DLL from a clean copy of the current commit
# and packs them for installer authors: dist/devstudio-gate-VERSION.zip
# holding, flat, what an author's installer build needs and nothing else:
# devstudio-gate.exe, devstudio-check.dll and its 64-bit build
# devstudio-check-x64.dll (for a 64-bit NSIS installer), the include of each
# engine (devstudio-gate.nsh, .iss, .wxi: the commit's include/, which find
# the binaries beside themselves), the WiX step for wixl (build_msi.py with
# the add_custom_actions.py and check_msi.py it runs: the commit's
# examples/wix/), LICENSE, THIRD-PARTY-NOTICES (what the binaries link in
# from mingw-w64 and GCC, and the notices their licences ask for), BUILDINFO
# (the commit and the Debian packages that built them, to rebuild them byte
# for byte and compare) and SHA256SUMS, of every other file in the archive.
# Two runs from one commit give the same archive, byte for byte, unless it is
# signed (a signature holds its time).
#
# Usage: scripts/release.sh [--dist DIR] [--sign] [SIGN OPTIONS]
#   --dist DIR   where the archive goes (default: dist/ in the checkout)
#   --sign       sign the exe and both DLLs with scripts/sign.sh before they
#                are packed; the sums then cover the signed files
#   SIGN OPTIONS scripts/sign.sh's --cert, --key, --pkcs12, --ca,
#                -t/--timestamp, --tsa-ca and --pass-file, handed on to it
#                (any of them means --sign); sign.sh also reads its SIGN_*
#                environment, as ever
# Uncommitted changes never enter a release: commit them first.
set -euo pipefail

usage() {
    sed -n '/^# Usage/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
    exit "${1:-2}"
}
fail() {
    echo "release.sh: $*" >&2
    exit 1
}

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$root/dist
sign=false
sign_options=()
while [[ $# -gt 0 ]]; do
    case $1 in
        --dist) dist=${2:?}; shift 2 ;;
        --sign) sign=true; shift ;;
        --cert|--key|--pkcs12|--ca|-t|--timestamp|--tsa-ca|--pass-file)
            sign=true; sign_options+=("$1" "${2:?}"); shift 2 ;;
        -h|--help) usage 0 ;;
        *) echo "release.sh: unknown argument $1" >&2; usage >&2 ;;
    esac
done

# The gate and the DLL alone are built: the cross compiler, CMake and Ninja.
bash "$root/scripts/deps.sh" release
source "$root/scripts/python.sh"
commit=$(git -C "$root" rev-parse --verify HEAD) || fail "$root is not a git checkout with a commit"
[[ -z $(git -C "$root" status --porcelain --untracked-files=no) ]] ||
    echo "release.sh: uncommitted changes are left out; the release is of commit $commit" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== the sources of commit $commit"
mkdir "$work/src" "$work/pack"
git -C "$root" archive --format=tar "$commit" | tar -x -C "$work/src"
version=$(sed -n 's/^project(devstudio_gate VERSION \([0-9.]*\).*/\1/p' "$work/src/CMakeLists.txt")
[[ -n $version ]] || fail "no version in project() of CMakeLists.txt"
# The files packed as the commit has them: each engine's include, the WiX
# step's scripts, the licences.
includes=(devstudio-gate.nsh devstudio-gate.iss devstudio-gate.wxi)
scripts=(build_msi.py add_custom_actions.py check_msi.py)
notices=(LICENSE THIRD-PARTY-NOTICES)
sources=("${includes[@]/#/include/}" "${scripts[@]/#/examples/wix/}" "${notices[@]}")
for file in "${sources[@]}"; do
    [[ -f $work/src/$file ]] || fail "commit $commit has no $file"
done

echo "== building devstudio-gate $version"
# By the preset of the gate and the DLL alone: no test and no example
# installer; the build needs neither Wine nor Python.
shipped=(devstudio-gate.exe devstudio-check.dll devstudio-check-x64.dll)
preset=windows-x86-product
(cd "$work/src" &&
    cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset")
build=$work/src/build/$preset
for file in "${shipped[@]}"; do
    if [[ $sign == true ]]; then
        bash "$work/src/scripts/sign.sh" "${sign_options[@]}" -o "$work/pack/$file" "$build/$file"
    else
        cp "$build/$file" "$work/pack/$file"
    fi
done
cp "${sources[@]/#/$work/src/}" "$work/pack/"

# The Debian package that holds a file, and its version.
package_of() {
    local owner
    owner=$(dpkg -S "$(realpath "$1")" | head -1) || fail "no Debian package holds $1"
    owner=${owner%%: *}
    echo "$owner $(dpkg-query -W -f '${Version}' "$owner")"
}
# The programs the toolchain file found, in the build's cache or (FOLDER)
# in that of the build within it.
cached() {
    sed -n "s/^$1:FILEPATH=//p" "$build/${2:-.}/CMakeCache.txt"
}
# What made each part of the files, for each machine (SUFFIX after the
# part's name): the compiler; linked in, its own runtime and mingw-w64's C
# runtime and import libraries; the linker; the resource compiler; and the
# build. The 64-bit DLL is built in check-x64/.
parts=()
for machine in ":." "-x64:check-x64"; do
    suffix=${machine%%:*} folder=${machine#*:}
    compiler=$(cached MINGW_CXX "$folder")
    windres=$(cached MINGW_WINDRES "$folder")
    [[ -x $compiler && -x $windres ]] ||
        fail "no compiler or windres in $build/$folder/CMakeCache.txt"
    parts+=("compiler$suffix" "$compiler"
            "libgcc$suffix" "$("$compiler" -print-libgcc-file-name)"
            "mingw-w64-runtime$suffix" "$("$compiler" -print-file-name=libmsvcrt.a)"
            "binutils$suffix" "$(command -v "$("$compiler" -print-prog-name=ld)")"
            "windres$suffix" "$windres")
done
parts+=(cmake "$(command -v cmake)")
{
    echo "devstudio-gate $version"
    echo "commit $commit"
    echo "# The Debian packages that built devstudio-gate.exe, devstudio-check.dll and"
    echo "# devstudio-check-x64.dll (the -x64 parts)"
    echo "# (what, package, version); with the same ones, cmake --preset $preset &&"
    echo "# cmake --build --preset $preset in a checkout of the commit builds them"
    echo "# byte for byte in build/$preset (before they were signed, if they were)."
    for ((i = 0; i < ${#parts[@]}; i += 2)); do
        package=$(package_of "${parts[i + 1]}")
        echo "${parts[i]} $package"
    done
} >"$work/pack/BUILDINFO"
# The archive's entries in order; SHA256SUMS covers every other one.
entries=("${shipped[@]}" "${includes[@]}" "${scripts[@]}" "${notices[@]}" BUILDINFO)
(cd "$work/pack" && sha256sum "${entries[@]}" >SHA256SUMS)

# Fixed order, modes and times (the commit's), so the same files make the
# same archive.
mkdir -p "$dist"
archive=$dist/devstudio-gate-$version.zip
"$GATE_PYTHON" - "$work/pack" "$archive.part" "$(git -C "$root" log -1 --format=%ct "$commit")" \
    "${entries[@]}" SHA256SUMS <<'EOF'
import sys
import time
import zipfile
from pathlib import Path

pack, archive, stamp = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
when = time.gmtime(max(stamp, 315532800))[:6]  # a zip's times begin in 1980
with zipfile.ZipFile(archive, "w") as out:
    for name in sys.argv[4:]:
        entry = zipfile.ZipInfo(name, when)
        entry.create_system = 3  # Unix, so that the mode below counts
        # The gate runnable where the archive is unpacked on Unix; the DLLs,
        # which nothing runs on their own, and the rest not.
        mode = 0o755 if name.endswith(".exe") else 0o644
        entry.external_attr = (0o100000 | mode) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        out.writestr(entry, (pack / name).read_bytes())
EOF
mv -f "$archive.part" "$archive"
echo "== $archive"
cat "$work/pack/SHA256SUMS"
