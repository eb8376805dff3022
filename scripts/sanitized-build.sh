# Sourced by scripts/test and scripts/check-sanitizers: sanitized builds of
# the C++ units, the module and the binding test module, and runs of Python
# against them. The interpreter is not instrumented, so the sanitizer's
# runtime is preloaded into it, with libstdc++: the interpreter does not link
# it, and the runtime's __cxa_throw interceptor needs it in place at start-up.
# REQUIRES: ROOT is the repository root and .venv/bin is first on PATH.

ASAN_FLAGS="-O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
TSAN_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=thread"

# Configures build/NAME as a Debug build with the given sanitizer flags (C
# sources included: SimSIMD's c/lib.c is the module's too).
configure_sanitized() {
  local dir=$ROOT/build/$1 flags=$2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DORRIMUND_BUILD_MODULE=ON -DORRIMUND_BUILD_TESTS=ON -DORRIMUND_WERROR=ON \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags -Wno-maybe-uninitialized" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

# Copies the package sources and the _native built in build/NAME into
# build/NAME/pkg, an importable package that stands in for the installed one.
stage_sanitized_package() {
  local dir=$ROOT/build/$1
  local package=$dir/pkg/orrimund_graph
  rm -rf "$dir/pkg"
  mkdir -p "$package"
  cp "$ROOT"/src/orrimund_graph/*.py "$ROOT"/src/orrimund_graph/*.pyi \
    "$ROOT/src/orrimund_graph/py.typed" "$dir"/native/_native*.so "$package/"
}

# Runs "$@" with the runtime of SANITIZER (asan or tsan) preloaded and the
# package staged in build/NAME first on the path (and its binding test module
# for the tests), after checking that the staged package is the one imported
# rather than the copy installed in .venv.
with_sanitized_package() {
  local sanitizer=$1 name=$2
  shift 2
  local dir=$ROOT/build/$name runtime
  case $sanitizer in
    asan) runtime=libasan.so ;;
    tsan) runtime=libtsan.so ;;
    *) echo "unknown sanitizer '$sanitizer'" >&2; return 2 ;;
  esac
  local preload
  preload="$(gcc -print-file-name=$runtime) $(gcc -print-file-name=libstdc++.so)"
  LD_PRELOAD=$preload PYTHONPATH=$dir/pkg ASAN_OPTIONS=detect_leaks=0 \
    "$ROOT/.venv/bin/python" -c "import orrimund_graph._native as native, sys
sys.exit(not native.__file__.startswith('$dir/pkg/'))" ||
    { echo "the package staged in $dir/pkg is not the one imported" >&2; return 1; }
  LD_PRELOAD=$preload PYTHONPATH=$dir/pkg ORRIMUND_TEST_MODULE_DIR=$dir/tests "$@"
}
