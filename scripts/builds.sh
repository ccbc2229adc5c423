# The build trees of the test scripts, sourced by scripts/test.sh and scripts/flake-hunt.sh so
# that both configure and run them alike. Each lives in build/NAME.
#
#   quillcast_configure ROOT NAME     configures ROOT/build/NAME (linux, windows, asan, tsan, fuzz)
#   quillcast_with_env NAME CMD...    runs CMD with the sanitizer settings of that build

quillcast_configure() {
  local root=$1 name=$2
  local dir="$root/build/$name"
  case "$name" in
    linux)
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    windows)
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" ;;
    asan)
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DQUILLCAST_SANITIZE=address,undefined -DQUILLCAST_BENCH=OFF ;;
    tsan)
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DQUILLCAST_SANITIZE=thread -DQUILLCAST_BENCH=OFF ;;
    fuzz)
      CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLCAST_FUZZ=ON -DQUILLCAST_TESTS=OFF -DQUILLCAST_BENCH=OFF ;;
    *)
      echo "builds: no build named $name" >&2
      return 2 ;;
  esac
}

quillcast_with_env() {
  local name=$1
  shift
  case "$name" in
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@" ;;
    tsan)
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$@" ;;
    *)
      "$@" ;;
  esac
}
