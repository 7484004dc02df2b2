#!/usr/bin/env bash
# The SDK as a module developer gets it, on both targets. Makes the archives
# of both builds with CPack and installs the linux-x86 build into a temporary
# prefix; from then on everything comes from the unpacked archives and the
# prefix, nothing from this tree: every runnable-sdk command of the SDK's own
# docs (as shipped in the archive), run from the directory where the archives
# are unpacked; modules written with the SDK's `sehost new` (revisions 1 and
# 2) and the SDK's example projects, built out of tree for linux-x86 and
# windows-x86 with flags of the project's own; each library's compile
# options, exports and imports; the new projects' unit tests on the SDK's
# test host, run by their ctest (the DLLs' under wine); validate and render with the SDK's sehost
# (the DLLs under wine with sehost.exe from the zip, nothing beside it), the
# same bits on both targets; LV2 and LADSPA bundles made by the SDK's sehost,
# rendered by lv2apply and applyplugin bit for bit as `sehost render` does.
# Also: a module without SE_MODULE_ENTRY fails to link with a message that
# names the macro, and a project that adds a checkout with add_subdirectory
# builds on both targets. Needs build/linux-x86 and build/windows-x86, which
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
# The docs' commands run in $work/docs, where their first block unpacks the archives.
mkdir -p "$work/unpacked" "$work/docs" "$work/build/linux-x86" "$work/build/windows-x86"
for platform in linux-x86 windows-x86; do
  rm -rf "build/$platform/package"
  (cd "build/$platform" && cpack >/dev/null)
  archive=(build/"$platform"/package/se-sdk-"$version"-"$platform".*)
  [ -f "${archive[0]}" ] || {
    fail "cpack made no se-sdk-$version-$platform archive"
    exit 1
  }
  cp "${archive[0]}" "$work/docs/"
  (cd "$work/unpacked" && cmake -E tar xf "$repo/${archive[0]}")
  pass "$(basename "${archive[0]}")"
done
[ "$(ls "$work/unpacked")" = "se-sdk-$version-linux-x86
se-sdk-$version-windows-x86" ] || fail "the archives unpack to more than their one directory each: $(ls "$work/unpacked" | xargs)"
linux_install=$work/install
linux_sdk=$work/unpacked/se-sdk-$version-linux-x86
windows_sdk=$work/unpacked/se-sdk-$version-windows-x86
sehost=$linux_sdk/bin/sehost

# What every SDK holds, installed or unpacked.
check_layout() {
  local dir=$1 platform=$2 lib=so exe= more=()
  if [ "$platform" = windows-x86 ]; then
    lib=dll
    exe=.exe
  else
    more=(bin/se_bridge.so bin/se-bridge-helper)
    # The 64-bit face is built where a native g++ is.
    [ "$(uname -m)" = x86_64 ] && more+=(bin/se_bridge64.so)
  fi
  local missing=()
  for path in include/se_sdk/se_abi.h include/se_sdk/SEModule_base.h include/se_sdk/se_entry.h \
    include/se_sdk/se_assertions.h \
    include/host/se_host.h include/host/test_host.h lib/libse_host.a \
    share/doc/SeSdk/api/classsehost_1_1TestHost.html \
    lib/libse_sdk_r1.a lib/libse_sdk_r2.a lib/cmake/SeSdk/SeSdkConfig.cmake \
    lib/cmake/SeSdk/SeSdkConfigVersion.cmake lib/cmake/SeSdk/SeSdkTargets.cmake \
    lib/cmake/SeSdk/SeModule.cmake lib/cmake/SeSdk/toolchain-"$platform".cmake \
    bin/sehost"$exe" lib/se-modules/se_echoline.$lib lib/se-modules/Module.$lib \
    share/doc/SeSdk/README.md share/doc/SeSdk/writing-a-module.md share/doc/SeSdk/LICENSE \
    share/doc/SeSdk/patch.md share/doc/SeSdk/examples/patches/pluck-echo-drive.json \
    share/doc/SeSdk/api/index.html share/doc/SeSdk/api/classSEModule__base.html \
    share/doc/SeSdk/examples/{clipper,tremolo,delay,waveshaper}/CMakeLists.txt "${more[@]}"; do
    [ -f "$dir/$path" ] || missing+=("$path")
  done
  [ ${#missing[@]} = 0 ] && pass "$3 holds the whole SDK" || fail "$3 lacks ${missing[*]}"
}
check_layout "$linux_install" linux-x86 "the linux-x86 install"
check_layout "$linux_sdk" linux-x86 "the linux-x86 archive"
check_layout "$windows_sdk" windows-x86 "the windows-x86 archive"
# An archive's top holds a pointer to the SDK's README; a prefix does not.
for sdk in "$linux_sdk" "$windows_sdk"; do
  grep -q "(share/doc/SeSdk/README.md)" "$sdk/README.md" 2>/dev/null ||
    fail "$(basename "$sdk") has no README.md at its top that points to share/doc/SeSdk/README.md"
done
[ ! -e "$linux_install/README.md" ] || fail "cmake --install puts a README.md into the prefix's top"
for doc in README.md writing-a-module.md; do
  cmp -s "$linux_sdk/share/doc/SeSdk/$doc" "$windows_sdk/share/doc/SeSdk/$doc" ||
    fail "the two archives ship different $doc"
done

windows_imports() { i686-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | sort | xargs; }
[ "$(windows_imports "$windows_sdk/bin/sehost.exe")" = "KERNEL32.dll msvcrt.dll" ] &&
  pass "sehost.exe imports only KERNEL32.dll and msvcrt.dll" ||
  fail "sehost.exe imports $(windows_imports "$windows_sdk/bin/sehost.exe")"
[ "$(ls "$windows_sdk/bin")" = sehost.exe ] || fail "bin/ of the zip holds more than sehost.exe"
linux_version=$("$sehost" --version)
windows_version=$(cd "$windows_sdk/bin" && wine ./sehost.exe --version | tr -d '\r')
[ "$linux_version" = "sehost $version" ] && [ "$windows_version" = "sehost $version" ] &&
  pass "both sehost programs report $version" ||
  fail "sehost --version: \"$linux_version\" and \"$windows_version\", package $version"
if message=$(wine "$windows_sdk/bin/sehost.exe" lv2 x.dll -o x.lv2 2>&1 | tr -d '\r'); then
  fail "sehost.exe lv2 succeeded"
elif [[ $message != *"plugin bundles are made on Linux"* ]]; then
  fail "sehost.exe lv2 does not say that bundles are made on Linux: $message"
fi

echo "== the SDK's docs, every runnable-sdk command, from the archive's copy"
# Every link of the shipped docs leads to a file of the SDK (the
# repository's other docs are not shipped).
for doc in "$linux_sdk/README.md" "$linux_sdk/share/doc/SeSdk/README.md" \
  "$linux_sdk/share/doc/SeSdk/writing-a-module.md" "$linux_sdk/share/doc/SeSdk/patch.md"; do
  for target in $(grep -o '](\([^)#]*\)[)#]' "$doc" | sed 's/^](//; s/[)#]$//' | grep -v '^[a-z]*:'); do
    [ -e "$(dirname "$doc")/$target" ] || fail "${doc#"$linux_sdk"/} links to $target, which the SDK lacks"
  done
done
# The README names the archive files, so its version must be the archives'.
grep -q "se-sdk-$version-linux-x86.tar.gz" "$linux_sdk/share/doc/SeSdk/README.md" ||
  fail "the SDK's README names another version than $version"
if SE_SDK_LINUX=$work/docs/se-sdk-$version-linux-x86 SE_SDK_WINDOWS=$work/docs/se-sdk-$version-windows-x86 \
  python3 "$repo/scripts/doc-commands.py" runnable-sdk --dir "$work/docs" \
  --path "$work/docs/se-sdk-$version-linux-x86/bin" \
  "$linux_sdk/share/doc/SeSdk/README.md" "$linux_sdk/share/doc/SeSdk/writing-a-module.md" \
  >"$work/docs.log" 2>&1; then
  pass "$(tail -1 "$work/docs.log")"
else
  fail "a command of the SDK's docs fails:"
  tail -20 "$work/docs.log"
fi

echo "== sehost new"
mkdir -p "$work/src"
"$sehost" new Gain2 --dir "$work/src" >/dev/null
"$sehost" new Gain1 --revision 1 --dir "$work/src" >/dev/null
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
# The guide shows the whole CMakeLists.txt that `sehost new Gain` writes.
"$sehost" new Gain --dir "$work/guide" >/dev/null
awk '/^The whole `CMakeLists.txt` of a module:/ { found = 1; next }
  found && /^```cmake$/ { inside = 1; next } inside && /^```$/ { exit } inside' \
  "$linux_sdk/share/doc/SeSdk/writing-a-module.md" | diff - "$work/guide/Gain/CMakeLists.txt" >&2 ||
  fail "the guide's CMakeLists.txt is not the one sehost new writes"
# ... and the test of Gain_test.cpp.
guide_test=$work/guide/Gain/Gain_test.cpp
python3 - "$linux_sdk/share/doc/SeSdk/writing-a-module.md" "$guide_test" <<'PY' || fail "the guide's unit test is not the one sehost new writes"
import sys
guide, test = (open(path).read() for path in sys.argv[1:])
shown = guide.split("Its one test:\n\n```cpp\n", 1)[1].split("```\n", 1)[0]
sys.exit(0 if shown in test else 1)
PY
[ $failures = "$failures_before" ] &&
  pass "sehost new writes revision 1 and 2 projects, refuses bad names and existing files"

# Builds one project (a directory of $work/src, or an example of the SDK)
# against one SDK, then checks the library it made. LIBNAME is the file's stem.
build_module() {
  local failures=0 platform=$1 sdk=$2 name=$3 libname=$4 project build=$work/build/$1/$3 lib options
  project=$work/src/$name
  [ -d "$project" ] || project=$sdk/share/doc/SeSdk/examples/$name
  if [ "$platform" = windows-x86 ]; then
    lib=$build/$libname.dll
    options="-msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math -mstackrealign"
  else
    lib=$build/$libname.so
    options="-m32 -msse2 -mfpmath=sse -ffp-contract=off -fno-fast-math"
  fi
  # Flags of the project's own replace the toolchain's defaults: the SDK's
  # options must survive them. Warnings are errors: every project builds clean.
  if ! { cmake -S "$project" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra" -DCMAKE_SHARED_LINKER_FLAGS=-Wl,-O1 \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/SeSdk/toolchain-$platform.cmake" &&
    cmake --build "$build" -j 3; } >"$build.log" 2>&1; then
    fail "$platform: $name does not build"
    cat "$build.log"
    return 1
  fi
  # A new project's unit test: its one test runs (the DLL's under wine) and passes.
  if [ "$project" = "$work/src/$name" ] &&
    ! { WINEDEBUG=-all ctest --test-dir "$build" --output-on-failure >"$build.ctest" 2>&1 &&
      grep -q "^100% tests passed, 0 tests failed out of 1$" "$build.ctest"; }; then
    fail "$platform: $name's unit test does not run and pass:"
    cat "$build.ctest"
  fi
  # GoogleTest's sources, which a new project builds for its test on
  # windows-x86, are not the module's and keep their own options.
  for option in $options; do
    if grep '"command"' "$build/compile_commands.json" | grep -v ' /usr/src/googletest/' |
      grep -qv -- " $option "; then
      fail "$platform: $name compiled without $option"
    fi
  done
  if [ "$platform" = windows-x86 ]; then
    bash "$repo/tests/hygiene/check_library.sh" pe "$lib" i686-w64-mingw32-objdump >"$build.hygiene" ||
      fail "$platform: $name: $(grep FAIL "$build.hygiene")"
    [ "$(windows_imports "$lib")" = "KERNEL32.dll msvcrt.dll" ] ||
      fail "$platform: $name.dll imports $(windows_imports "$lib")"
    (cd "$work" && wine "$windows_sdk/bin/sehost.exe" validate "${lib#"$work"/}" $checks | tr -d '\r') \
      >"$build.validate" || fail "$platform: $name fails validate: $(grep FAIL "$build.validate")"
  else
    bash "$repo/tests/hygiene/check_library.sh" elf "$lib" >"$build.hygiene" ||
      fail "$platform: $name: $(grep FAIL "$build.hygiene")"
    "$sdk/bin/sehost" validate "$lib" $checks >"$build.validate" ||
      fail "$platform: $name fails validate: $(grep FAIL "$build.validate")"
  fi
  # A new project's one WARN is its unique id, the scaffold's placeholder.
  if [ "$project" = "$work/src/$name" ] && ! placeholder_only "$build.validate"; then
    fail "$platform: $name, as sehost new wrote it, gets more or less than the placeholder id's WARN:"
    grep -A1 -E '^  (WARN|FAIL)' "$build.validate"
  fi
  [ $failures = 0 ] || return 1
  local tested=
  [ "$project" = "$work/src/$name" ] && tested=", passes its unit test"
  pass "$platform: $name builds with the frame's options, exports only main$tested, passes validate"
}

# placeholder_only REPORT: validate's one WARN or FAIL in REPORT is the
# identity check's on the scaffold's placeholder id.
placeholder_only() {
  [ "$(grep -cE '^  (WARN|FAIL)' "$1")" = 1 ] &&
    grep -A1 '^  WARN  identity texts' "$1" | grep -qF \
      "hint: the unique id is the scaffold's placeholder: give the module an id of its own"
}

# Every check but the real-time budget (level 5), which the builds running
# beside these validations would upset on a small machine; the docs' own
# validate commands, run alone, take the default level.
checks="--level 4"
echo "== modules built out of tree against the SDK"
# Both targets at once; each call prints its own failures. The scaffolds are
# built against the install, the examples against the unpacked archive.
modules=(Gain2:Gain2 Gain1:Gain1 clipper:clipper tremolo:Tremolo delay:se_echoline waveshaper:Module)
for entry in "${modules[@]}"; do
  name=${entry%%:*}
  sdk=$linux_sdk
  [ -d "$work/src/$name" ] && sdk=$linux_install
  build_module linux-x86 "$sdk" "$name" "${entry#*:}" &
  linux_build=$!
  build_module windows-x86 "$windows_sdk" "$name" "${entry#*:}" || failures=$((failures + 1))
  wait $linux_build || failures=$((failures + 1))
done

echo "== a DLL's unit test without wine"
# ctest reports it as not run, and fails: never as passed.
mkdir -p "$work/no-wine"
ln -sf "$(command -v ctest)" "$work/no-wine/ctest"
if message=$(PATH=$work/no-wine ctest --test-dir "$work/build/windows-x86/Gain2" 2>&1); then
  fail "without wine, ctest passes the DLL's unit test"
elif ! grep -q "Gain2 (Not Run)" <<<"$message"; then
  fail "without wine, ctest does not report the DLL's unit test as not run: $message"
else
  pass "without wine, ctest reports the DLL's unit test as not run"
fi

echo "== a new project without GoogleTest"
# It configures and builds the module, says why its test is missing, and
# ctest finds no test rather than a passing one.
build=$work/build/linux-x86/Gain2-no-gtest
if { cmake -S "$work/src/Gain2" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_TOOLCHAIN_FILE="$linux_install/lib/cmake/SeSdk/toolchain-linux-x86.cmake" &&
  cmake --build "$build"; } >"$build.log" 2>&1 &&
  grep -q "GoogleTest not found (README.md): Gain2 is built without its test" "$build.log" &&
  [ -f "$build/Gain2.so" ] && [ ! -e "$build/Gain2_test" ] &&
  ctest --test-dir "$build" 2>&1 | grep -q "No tests were found"; then
  pass "without GoogleTest a new project builds its module, says so, and has no test"
else
  fail "a new project without GoogleTest:"
  cat "$build.log"
fi

echo "== a new project's own unique id"
# Given one, the scaffolds validate without a WARN; they keep it from here on.
failures_before=$failures
for name in Gain2 Gain1; do
  sed -i "s/\"change-me\"/\"se-sdk test $name\"/" "$work/src/$name/$name.cpp"
  for platform in linux-x86 windows-x86; do
    build=$work/build/$platform/$name
    cmake --build "$build" >>"$build.log" 2>&1 || fail "$platform: $name does not build with its own id"
  done
  "$linux_install/bin/sehost" validate "$work/build/linux-x86/$name/$name.so" --check identity \
    >"$work/$name.identity" || true
  (cd "$work" && wine "$windows_sdk/bin/sehost.exe" validate "build/windows-x86/$name/$name.dll" \
    --check identity | tr -d '\r') >>"$work/$name.identity" || true
  [ "$(grep -c "^  PASS  identity texts.*unique id \"se-sdk test $name\"" "$work/$name.identity")" = 2 ] &&
    ! grep -qE '^  (WARN|FAIL)' "$work/$name.identity" ||
    fail "$name with an id of its own: $(cat "$work/$name.identity")"
done
[ $failures = "$failures_before" ] &&
  pass "the scaffolds' one WARN is their placeholder id; with ids of their own, none"

# same_audio A B [SHIFT]: the samples of A from frame SHIFT on are those of
# B, bit for bit, in the same format and channels (B's last SHIFT frames
# aside). Prints what differs.
same_audio() {
  python3 - "$@" <<'PY'
import struct, sys
def read(path):
    data = open(path, "rb").read()
    at, fmt, body = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", data[at + 8:at + 24])
        elif kind == b"data":
            body = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return fmt, body
(fa, a), (fb, b) = read(sys.argv[1]), read(sys.argv[2])
shift = int(sys.argv[3]) if len(sys.argv) > 3 else 0
if fa[1:] != fb[1:] and (fa[1], fa[2], fa[5]) != (fb[1], fb[2], fb[5]):
    sys.exit("%s and %s differ in format: %s, %s" % (sys.argv[1], sys.argv[2], fa, fb))
frame = fa[1] * fa[5] // 8
a, b = a[shift * frame:], b[:len(b) - shift * frame]
if len(a) != len(b) or len(a) == 0:
    sys.exit("%s: %d frames against %d" % (sys.argv[1], len(a) // frame, len(b) // frame))
differ = sum(1 for k in range(0, len(a), frame) if a[k:k + frame] != b[k:k + frame])
if differ:
    sys.exit("%s: %d of %d frames differ from %s" % (sys.argv[1], differ, len(a) // frame, sys.argv[2]))
PY
}

echo "== render, on both targets"
mkdir -p "$work/wav"
wav=$work/wav
"$sehost" generate sine -o "$wav/tone.wav" --length 1 --amp 0.5 >/dev/null
"$sehost" generate sine -o "$wav/quarter.wav" --length 1 --amp 0.25 >/dev/null
"$sehost" generate pluck -o "$wav/pluck.wav" --length 1 >/dev/null
# render_both NAME LIBNAME OUT [render options]: the module of each target,
# built above, renders $wav/OUT-linux.wav and OUT-windows.wav from files in
# $wav; the two must agree.
render_both() {
  local name=$1 libname=$2 out=$3
  shift 3
  (cd "$wav" && "$sehost" render "$work/build/linux-x86/$name/$libname.so" -o "$out-linux.wav" \
    "$@" >/dev/null) || fail "linux-x86: $name does not render"
  (cd "$wav" && wine "$windows_sdk/bin/sehost.exe" render \
    "../build/windows-x86/$name/$libname.dll" -o "$out-windows.wav" "$@" >/dev/null) ||
    fail "windows-x86: $name does not render"
  same_audio "$wav/$out-linux.wav" "$wav/$out-windows.wav" ||
    fail "$name renders differently on linux-x86 and windows-x86"
}
failures_before=$failures
# Out = In x Gain: a gain of 0.5 halves every sample exactly.
for name in Gain2 Gain1; do
  render_both "$name" "$name" "$name" -i tone.wav --pin Gain=0.5
  same_audio "$wav/$name-linux.wav" "$wav/quarter.wav" ||
    fail "$name with Gain 0.5 does not halve its input"
done
render_both clipper clipper clipper -i tone.wav --pin Ceiling=2V --pin Mode=1
render_both delay se_echoline delay -i pluck.wav --pin Feedback=0.6 --pin Cut=6.5V
render_both waveshaper Module waveshaper -i tone.wav --pin Shape=8V
# The stereo module in one call: a two-channel file in, a two-channel file out.
"$sehost" generate sine -o "$wav/stereo.wav" --length 1 --channels 2 --amp 0.5 >/dev/null
render_both tremolo Tremolo tremolo -i stereo.wav --output-pin "Left Out,Right Out" \
  --pin Depth=1 --pin Rate=3
# Each channel as the tremolo's formula has it, on both targets: Depth 1 at
# Rate 3 Hz, the triangle t of frame n from the phase n x floor(3/44100 x 2^32).
python3 - "$wav/stereo.wav" "$wav/tremolo-linux.wav" <<'PY' || fail "the tremolo's channels are not its formula's"
import struct, sys
def frames(path):
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            channels = struct.unpack("<H", data[at + 10:at + 12])[0]
        if kind == b"data":
            values = struct.unpack("<%df" % (size // 4), data[at + 8:at + 8 + size])
            return channels, values
        at += 8 + size + (size & 1)
f32 = lambda x: struct.unpack("<f", struct.pack("<f", x))[0]
(ci, i), (co, o) = frames(sys.argv[1]), frames(sys.argv[2])
assert ci == 2 and co == 2 and len(i) == len(o), (ci, co, len(i), len(o))
step = int(3.0 / 44100.0 * 4294967296.0)
for n in range(len(i) // 2):
    rising = ((n * step) % 4294967296 >> 8) / 8388608.0
    t = rising if rising < 1.0 else 2.0 - rising
    left, right = f32(i[2 * n] * f32(1.0 - t)), f32(i[2 * n + 1] * f32(1.0 - f32(1.0 - t)))
    assert (o[2 * n], o[2 * n + 1]) == (left, right), (n, o[2 * n], o[2 * n + 1], left, right)
PY
# The examples are the shipped modules' sources: built from the SDK, they
# render what the shipped libraries render.
"$sehost" render "$linux_sdk/lib/se-modules/se_echoline.so" -i "$wav/pluck.wav" \
  -o "$wav/delay-shipped.wav" --pin Feedback=0.6 --pin Cut=6.5V >/dev/null
"$sehost" render "$linux_sdk/lib/se-modules/Module.so" -i "$wav/tone.wav" \
  -o "$wav/waveshaper-shipped.wav" --pin Shape=8V >/dev/null
for name in delay waveshaper; do
  same_audio "$wav/$name-linux.wav" "$wav/$name-shipped.wav" ||
    fail "the example $name does not render as the shipped library"
done
[ $failures = "$failures_before" ] &&
  pass "the modules render, the same bits on both targets; the examples as the shipped modules"

# The SDK's example patch, from the SDK's own layout, with each SDK's sehost.
failures_before=$failures
patch=share/doc/SeSdk/examples/patches/pluck-echo-drive.json
"$sehost" patch "$linux_sdk/$patch" -o "out=$wav/patch-linux.wav" >/dev/null ||
  fail "linux-x86: the SDK's example patch does not run"
(cd "$windows_sdk" && wine bin/sehost.exe patch "$patch" -o "out=../patch-windows.wav" >/dev/null) ||
  fail "windows-x86: the SDK's example patch does not run"
same_audio "$wav/patch-linux.wav" "$windows_sdk/../patch-windows.wav" ||
  fail "the SDK's example patch renders differently on linux-x86 and windows-x86"
[ $failures = "$failures_before" ] &&
  pass "the SDK's example patch runs from the SDK's layout, the same bits on both targets"

echo "== plugin bundles from the SDK's sehost, in lv2apply and applyplugin"
# The bridge renders in blocks of 64 frames: a host's output is sehost's, 64 frames later.
bundles=$work/bundles
mkdir -p "$bundles/lv2" "$bundles/x86-64"
failures_before=$failures
if "$sehost" lv2 "$work/build/linux-x86/Gain2/Gain2.so" -o "$bundles/lv2/Gain2.lv2" \
  --uri urn:se-sdk-test:gain2 >"$work/lv2.log" &&
  "$sehost" lv2 "$work/build/linux-x86/Gain2/Gain2.so" -o "$bundles/x86-64/Gain2.lv2" \
    --arch x86-64 >>"$work/lv2.log" &&
  "$sehost" ladspa "$work/build/linux-x86/Gain2/Gain2.so" -o "$bundles/ladspa" >"$work/ladspa.log"; then
  [ -x "$bundles/x86-64/Gain2.lv2/se-bridge-helper" ] || fail "the x86-64 bundle lacks its helper"
  label=$(sed -n 's/^label\t//p' "$bundles/ladspa/Gain2_bridge.bridge")
  gain=$work/build/linux-x86/Gain2/Gain2.so
  "$sehost" render "$gain" -i "$wav/pluck.wav" -o "$wav/gain.ref.wav" --pin Gain=0.5 >/dev/null
  "$sehost" render "$gain" -i "$wav/pluck.wav" -o "$wav/gain.ref16.wav" --pin Gain=0.5 \
    --format pcm16 >/dev/null
  LV2_PATH=$bundles/lv2 lv2apply -i "$wav/pluck.wav" -o "$wav/gain.lv2apply.wav" -c gain 0.5 \
    urn:se-sdk-test:gain2 || fail "lv2apply does not run the SDK's bundle"
  same_audio "$wav/gain.lv2apply.wav" "$wav/gain.ref.wav" 64 || fail "lv2apply renders otherwise"
  LADSPA_PATH=$bundles/ladspa applyplugin "$wav/pluck.wav" "$wav/gain.applyplugin.wav" \
    Gain2_bridge.so "$label" 0.5 >/dev/null || fail "applyplugin does not run the SDK's plugin"
  same_audio "$wav/gain.applyplugin.wav" "$wav/gain.ref16.wav" 64 ||
    fail "applyplugin renders otherwise"
  # The stereo module, with no options: two audio inputs and two audio
  # outputs, which lv2apply feeds from and writes to two-channel files.
  tremolo=$work/build/linux-x86/tremolo/Tremolo.so
  "$sehost" lv2 "$tremolo" -o "$bundles/lv2/Tremolo.lv2" --uri urn:se-sdk-test:tremolo >>"$work/lv2.log" ||
    fail "the SDK's sehost makes no bundle of the tremolo"
  audio_ports=$(awk '$1 == "port" && $2 ~ /^audio-(in|out)$/ {print $2}' \
    "$bundles/lv2/Tremolo.lv2/Tremolo_bridge.bridge" | sort | uniq -c | xargs)
  [ "$audio_ports" = "2 audio-in 2 audio-out" ] ||
    fail "the tremolo's bundle has these audio ports: $audio_ports (two in, two out wanted)"
  "$sehost" render "$tremolo" -i "$wav/stereo.wav" -o "$wav/tremolo.ref.wav" \
    --output-pin "Left Out,Right Out" --pin Depth=1 --pin Rate=3 >/dev/null
  LV2_PATH=$bundles/lv2 lv2apply -i "$wav/stereo.wav" -o "$wav/tremolo.lv2apply.wav" -c depth 1 \
    -c rate 3 urn:se-sdk-test:tremolo || fail "lv2apply does not run the tremolo's bundle"
  same_audio "$wav/tremolo.lv2apply.wav" "$wav/tremolo.ref.wav" 64 ||
    fail "lv2apply renders the stereo tremolo otherwise"
else
  fail "the SDK's sehost makes no bundle:"
  cat "$work/lv2.log" "$work/ladspa.log"
fi
[ $failures = "$failures_before" ] &&
  pass "lv2apply and applyplugin render the bundles (the stereo one in stereo) bit for bit as sehost render, 64 frames later"

echo "== a module without SE_MODULE_ENTRY"
mkdir -p "$work/src/no_entry"
cp "$work/src/Gain2/Gain2.h" "$work/src/Gain2/Gain2.cpp" "$work/src/no_entry/"
cat >"$work/src/no_entry/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(no_entry LANGUAGES CXX)
find_package(SeSdk REQUIRED)
se_add_module(no_entry REVISION 2 SOURCES Gain2.cpp)
CMAKE
for platform in linux-x86 windows-x86; do
  sdk=$linux_install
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
# The one route that uses this tree: a project of the developer's own adds it.
mkdir -p "$work/src/subdirectory"
cat >"$work/src/subdirectory/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(from_checkout LANGUAGES CXX)
add_subdirectory("$repo" se_sdk)
se_add_module(clipper REVISION 2 SOURCES
  "$linux_sdk/share/doc/SeSdk/examples/clipper/Clipper.cpp"
  "$linux_sdk/share/doc/SeSdk/examples/clipper/entry.cpp")
CMAKE
subdirectory_build() {
  local platform=$1 build=$work/build/$1/subdirectory lib
  if ! { cmake -S "$work/src/subdirectory" -B "$build" -DCMAKE_CXX_FLAGS=-Wall \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-$platform.cmake" &&
    cmake --build "$build"; } >"$build.log" 2>&1; then
    fail "$platform: the project that adds the checkout does not build"
    cat "$build.log"
    return 1
  fi
  if [ "$platform" = windows-x86 ]; then
    (cd "$work" && wine "$windows_sdk/bin/sehost.exe" validate "build/$platform/subdirectory/clipper.dll" $checks |
      tr -d '\r') >"$build.validate"
  else
    "$sehost" validate "$build/clipper.so" $checks >"$build.validate"
  fi || {
    fail "$platform: the module built with the checkout's se_add_module fails validate"
    cat "$build.validate"
    return 1
  }
  pass "$platform: a module built with the checkout's se_add_module passes validate"
}
subdirectory_build linux-x86 &
linux_build=$!
subdirectory_build windows-x86 || failures=$((failures + 1))
wait $linux_build || failures=$((failures + 1))

echo "sdk: $((SECONDS - start)) s, $failures failures"
[ $failures = 0 ]
