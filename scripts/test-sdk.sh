#!/usr/bin/env bash
# The SDK as a module developer gets it, on both targets. Installs the
# linux-x86 build into a temporary prefix and unpacks the archives that CPack
# makes of both builds; writes modules with the SDK's `sehost new` (revisions
# 1 and 2) and copies the SDK's example module; builds each out of tree
# against the SDK for linux-x86 and windows-x86; checks each library's compile
# options, exports and imports; validates and renders it with the SDK's own
# sehost (the DLLs under wine with sehost.exe from the zip, nothing beside
# it). Also: a module without SE_MODULE_ENTRY fails to link with a message
# that names the macro, and a project that adds a checkout with
# add_subdirectory builds. Needs build/linux-x86 and build/windows-x86, which
# scripts/test.sh builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
start=$SECONDS
work=$(mktemp -d -t se-sdk-test.XXXXXX)
source scripts/wine-env.sh
wine_start
trap 'wine_stop; rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/linux-x86/CMakeCache.txt)
echo "== SDK $version: install, archives"
cmake --install build/linux-x86 --prefix "$work/install" >/dev/null
mkdir -p "$work/unpacked" "$work/build/linux-x86" "$work/build/windows-x86"
for platform in linux-x86 windows-x86; do
  rm -rf "build/$platform/package"
  (cd "build/$platform" && cpack >/dev/null)
  archive=(build/"$platform"/package/se-sdk-"$version"-"$platform".*)
  [ -f "${archive[0]}" ] || {
    fail "cpack made no se-sdk-$version-$platform archive"
    exit 1
  }
  (cd "$work/unpacked" && cmake -E tar xf "$repo/${archive[0]}")
  pass "$(basename "${archive[0]}")"
done
linux_sdk=$work/install
windows_sdk=$work/unpacked/se-sdk-$version-windows-x86

# What every SDK holds, installed or unpacked.
check_layout() {
  local dir=$1 platform=$2 lib=so exe=
  if [ "$platform" = windows-x86 ]; then
    lib=dll
    exe=.exe
  fi
  local missing=()
  for path in include/se_sdk/se_abi.h include/se_sdk/SEModule_base.h include/se_sdk/se_entry.h \
    lib/libse_sdk_r1.a lib/libse_sdk_r2.a lib/cmake/SeSdk/SeSdkConfig.cmake \
    lib/cmake/SeSdk/SeSdkConfigVersion.cmake lib/cmake/SeSdk/SeSdkTargets.cmake \
    lib/cmake/SeSdk/SeModule.cmake lib/cmake/SeSdk/toolchain-"$platform".cmake \
    bin/sehost"$exe" lib/se-modules/se_echoline.$lib lib/se-modules/Module.$lib \
    share/doc/SeSdk/writing-a-module.md share/doc/SeSdk/examples/clipper/CMakeLists.txt; do
    [ -f "$dir/$path" ] || missing+=("$path")
  done
  [ ${#missing[@]} = 0 ] && pass "$3 holds the whole SDK" || fail "$3 lacks ${missing[*]}"
}
check_layout "$linux_sdk" linux-x86 "the linux-x86 install"
check_layout "$work/unpacked/se-sdk-$version-linux-x86" linux-x86 "the linux-x86 archive"
check_layout "$windows_sdk" windows-x86 "the windows-x86 archive"

windows_imports() { i686-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort | xargs; }
[ "$(windows_imports "$windows_sdk/bin/sehost.exe")" = "KERNEL32.dll msvcrt.dll" ] &&
  pass "sehost.exe imports only KERNEL32.dll and msvcrt.dll" ||
  fail "sehost.exe imports $(windows_imports "$windows_sdk/bin/sehost.exe")"
[ "$(ls "$windows_sdk/bin")" = sehost.exe ] || fail "bin/ of the zip holds more than sehost.exe"
linux_version=$("$linux_sdk/bin/sehost" --version)
windows_version=$(cd "$windows_sdk/bin" && wine ./sehost.exe --version | tr -d '\r')
[ "$linux_version" = "sehost $version" ] && [ "$windows_version" = "sehost $version" ] &&
  pass "both sehost programs report $version" ||
  fail "sehost --version: \"$linux_version\" and \"$windows_version\", package $version"

echo "== sehost new"
mkdir -p "$work/src"
sehost=$linux_sdk/bin/sehost
"$sehost" new Gain2 --dir "$work/src" >/dev/null
"$sehost" new Gain1 --revision 1 --dir "$work/src" >/dev/null
cp -r "$linux_sdk/share/doc/SeSdk/examples/clipper" "$work/src/clipper"
# Names it must refuse (usage error, nothing written), and a file it must not overwrite.
mkdir -p "$work/names"
for bad in "9lives" "two words" "_Gain" "Gain__2" "class" "test" "SEPin" "Gain-2" "" \
  "NineteenCharacters1 --revision 1"; do
  # shellcheck disable=SC2086
  if (cd "$work/names" && "$sehost" new $bad >/dev/null 2>&1) || [ -n "$(ls -A "$work/names")" ]; then
    fail "sehost new accepted the name \"$bad\""
  fi
done
failures_before=$failures
before=$(cat "$work/src/Gain2/Gain2.cpp")
if "$sehost" new Gain2 --dir "$work/src" >/dev/null 2>&1 || [ "$before" != "$(cat "$work/src/Gain2/Gain2.cpp")" ]; then
  fail "sehost new overwrote an existing module"
fi
[ $failures = "$failures_before" ] &&
  pass "sehost new writes revision 1 and 2 projects, refuses bad names and existing files"

# Builds one project against one SDK, then checks the library it made.
build_module() {
  local failures=0 platform=$1 sdk=$2 name=$3 project=$work/src/$3 build=$work/build/$1/$3 lib options
  if [ "$platform" = windows-x86 ]; then
    lib=$build/$name.dll
    options="-msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math -mstackrealign"
  else
    lib=$build/$name.so
    options="-msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math"
  fi
  # Warnings are errors here: the scaffold and the example must build clean.
  if ! { CXXFLAGS="-Wall -Wextra" cmake -S "$project" -B "$build" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/SeSdk/toolchain-$platform.cmake" &&
    cmake --build "$build"; } >"$build.log" 2>&1; then
    fail "$platform: $name does not build"
    cat "$build.log"
    return 1
  fi
  for option in $options; do
    if grep '"command"' "$build/compile_commands.json" | grep -qv -- " $option "; then
      fail "$platform: $name compiled without $option"
    fi
  done
  if [ "$platform" = windows-x86 ]; then
    bash tests/hygiene/check_library.sh pe "$lib" i686-w64-mingw32-objdump >"$build.hygiene" ||
      fail "$platform: $name: $(grep FAIL "$build.hygiene")"
    [ "$(windows_imports "$lib")" = "KERNEL32.dll msvcrt.dll" ] ||
      fail "$platform: $name.dll imports $(windows_imports "$lib")"
    (cd "$work" && wine "$windows_sdk/bin/sehost.exe" validate "${lib#"$work"/}" | tr -d '\r') \
      >"$build.validate" || fail "$platform: $name fails validate: $(grep FAIL "$build.validate")"
  else
    bash tests/hygiene/check_library.sh elf "$lib" >"$build.hygiene" ||
      fail "$platform: $name: $(grep FAIL "$build.hygiene")"
    "$sdk/bin/sehost" validate "$lib" >"$build.validate" ||
      fail "$platform: $name fails validate: $(grep FAIL "$build.validate")"
  fi
  [ $failures = 0 ] || return 1
  pass "$platform: $name builds with the frame's options, exports only main, passes validate"
}

# Renders one module on both targets; prints nothing, fails on a difference.
frames=44100
samples_of() { tail -c $((frames * 4)) "$1" | od -An -v -tx4; }
render_both() {
  local name=$1
  shift
  "$linux_sdk/bin/sehost" render "$work/build/linux-x86/$name/$name.so" -i "$work/tone.wav" \
    -o "$work/$name-linux.wav" "$@" >/dev/null || fail "linux-x86: $name does not render"
  (cd "$work" && wine "$windows_sdk/bin/sehost.exe" render "build/windows-x86/$name/$name.dll" \
    -i tone.wav -o "$name-windows.wav" "$@" >/dev/null) || fail "windows-x86: $name does not render"
  [ "$(samples_of "$work/$name-linux.wav")" = "$(samples_of "$work/$name-windows.wav")" ] ||
    fail "$name renders differently on linux-x86 and windows-x86"
}

echo "== modules built out of tree against the SDK"
# Both targets at once; each call prints its own failures. The example is
# built against the unpacked linux-x86 archive, the others against the install.
linux_archive_sdk=$work/unpacked/se-sdk-$version-linux-x86
for name in Gain2 Gain1 clipper; do
  sdk=$linux_sdk
  [ "$name" = clipper ] && sdk=$linux_archive_sdk
  build_module linux-x86 "$sdk" "$name" &
  linux_build=$!
  build_module windows-x86 "$windows_sdk" "$name" || failures=$((failures + 1))
  wait $linux_build || failures=$((failures + 1))
done

echo "== render"
"$sehost" generate sine -o "$work/tone.wav" --length 1 --amp 0.5 >/dev/null
# Out = In x Gain: a gain of 0.5 halves every sample exactly.
"$sehost" generate sine -o "$work/quarter.wav" --length 1 --amp 0.25 >/dev/null
failures_before=$failures
for name in Gain2 Gain1; do
  render_both "$name" --pin Gain=0.5
  [ "$(samples_of "$work/$name-linux.wav")" = "$(samples_of "$work/quarter.wav")" ] ||
    fail "$name with Gain 0.5 does not halve its input"
done
render_both clipper --pin Ceiling=2V --pin Mode=1
[ $failures = "$failures_before" ] && pass "the modules render, the same bits on both targets"

echo "== a module without SE_MODULE_ENTRY"
mkdir -p "$work/src/no_entry"
cp "$work/src/Gain2/Gain2.h" "$work/src/Gain2/Gain2.cpp" "$work/src/no_entry/"
cat >"$work/src/no_entry/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(no_entry LANGUAGES CXX)
find_package(SeSdk REQUIRED)
se_add_module(no_entry REVISION 2 SOURCES Gain2.cpp)
EOF
for platform in linux-x86 windows-x86; do
  sdk=$linux_sdk
  [ "$platform" = windows-x86 ] && sdk=$windows_sdk
  build=$work/build/$platform/no_entry
  if { cmake -S "$work/src/no_entry" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/SeSdk/toolchain-$platform.cmake" &&
    cmake --build "$build"; } >"$build.log" 2>&1; then
    fail "$platform: a module without SE_MODULE_ENTRY links"
  elif ! grep -q "required symbol \`_*se_module_entry_missing__add_SE_MODULE_ENTRY' not defined" "$build.log"; then
    fail "$platform: the link error does not name SE_MODULE_ENTRY:"
    cat "$build.log"
  else
    pass "$platform: $(grep -o "required symbol.*not defined" "$build.log")"
  fi
done

echo "== a checkout added with add_subdirectory"
mkdir -p "$work/src/subdirectory"
cat >"$work/src/subdirectory/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(from_checkout LANGUAGES CXX)
add_subdirectory("$repo" se_sdk)
se_add_module(clipper REVISION 2 SOURCES ../clipper/Clipper.cpp ../clipper/entry.cpp)
EOF
build=$work/build/linux-x86/subdirectory
if { cmake -S "$work/src/subdirectory" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-linux-x86.cmake" &&
  cmake --build "$build"; } >"$build.log" 2>&1 &&
  "$linux_sdk/bin/sehost" validate "$build/clipper.so" >"$build.validate"; then
  pass "linux-x86: a module built with the checkout's se_add_module passes validate"
else
  fail "linux-x86: the project that adds the checkout does not build or validate"
  cat "$build.log" "$build.validate" 2>/dev/null || true
fi

echo "sdk: $((SECONDS - start)) s, $failures failures"
[ $failures = 0 ]
