# Sourced by scripts/fuzz and scripts/sanitize: the project built by clang with extra flags, in a venv of its own.
# The caller defines say and has run ensure_clang (scripts/packages.sh).

# clang_venv VENV BUILD_DIR CXX_FLAGS LINK_FLAGS PIP_ARGUMENT...
# Makes VENV from the CPython of .venv, once, and pip-installs the PIP_ARGUMENTs into it, the project built by
# clang in BUILD_DIR with CXX_FLAGS for compiling, LINK_FLAGS for linking the module, and warnings as errors.
# pip's output goes to BUILD_DIR.log and is shown when the install fails.
clang_venv() {
  local venv=$1 build=$2 cxx_flags=$3 link_flags=$4
  shift 4
  if [[ ! -x $venv/bin/python ]]; then
    "$(.venv/bin/python -c 'import sys; print(sys._base_executable)')" -m venv "$venv"
  fi
  CC=clang CXX=clang++ "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    -C build-dir="$build" -C cmake.build-type=RelWithDebInfo -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -C "cmake.define.CMAKE_CXX_FLAGS=$cxx_flags" -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$link_flags" \
    "$@" >"$build.log" 2>&1 || { cat "$build.log" >&2; return 1; }
}
