# Sourced by the scripts: system packages installed with apt-get only when missing. The caller defines say.

# Installs those of the named Debian packages that are not installed yet.
ensure_packages() {
  local missing=() p sudo=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  ((EUID == 0)) || sudo=(sudo)
  say "installing system packages: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# clang with its sanitizer and libFuzzer runtimes (Debian 12: clang 14, Debian 13: clang 19); sets clang_major.
ensure_clang() {
  command -v clang++ >/dev/null 2>&1 || ensure_packages clang
  clang_major=$(clang++ -dumpversion | cut -d. -f1)
  ensure_packages "libclang-rt-$clang_major-dev"
}
