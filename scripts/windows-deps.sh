#!/usr/bin/env bash
# Installs what the Windows cross-build needs on a Debian 12 machine and
# prints nothing when everything is in place:
#  - the MinGW-w64 compiler (posix threads) and Wine, from Debian's packages;
#  - OpenSSL 3, the QR code library, expat and libzip built for MinGW once,
#    into .tools/mingw-<name>, from the upstream tarballs in Debian's own
#    source archive. apt fetches them through a
#    private configuration whose deb-src entries are made from this machine's
#    own Debian entries, and each tarball is checked against the archive's
#    signed Sources index; nothing comes from anywhere else.
# Idempotent: a finished build is kept (remove its folder to build the
# archive's newest version again).
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/fail.sh"
tools="$root/.tools"
jobs=${PELLIO_JOBS:-$(nproc)}

packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev cmake ninja-build libz-mingw-w64-dev
  libboost1.81-dev libstb-dev googletest)
source "$root/scripts/lib/packages.sh"
missing_packages "${packages[@]}"
install_packages windows-deps "${missing[@]}"

ssl_prefix="$tools/mingw-openssl"
qr_prefix="$tools/mingw-qrcodegen"
expat_prefix="$tools/mingw-expat"
zip_prefix="$tools/mingw-libzip"
built() { compgen -G "$1/.built-*" >/dev/null; }
if built "$ssl_prefix" && built "$qr_prefix" && built "$expat_prefix" && built "$zip_prefix"; then
  exit 0
fi

work="$tools/mingw-src"
rm -rf "$work"
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" \
  "$work/apt/preferences.d"
: >"$work/apt/sources.list"
trap 'rm -rf "$work"' EXIT

# deb-src entries from the machine's own Debian entries: the deb822 files
# keep their signing keys; one-line entries are turned over the same way.
n=0
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -q 'debian' "$f" || continue
  n=$((n + 1))
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/sources.list.d/$n.sources"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^deb\s' "$f" | grep 'debian' | sed -E 's/^deb\s/deb-src /' >>"$work/apt/sources.list" || true
done
if [ "$n" -eq 0 ] && [ ! -s "$work/apt/sources.list" ]; then
  echo "windows-deps: no Debian entry found in the apt sources" >&2
  exit 1
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::Etc::Preferences=$work/apt/preferences"
  -o "Dir::Etc::PreferencesParts=$work/apt/preferences.d"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "APT::Get::Only-Source=true"
)
# Downloads run as the unprivileged _apt user where there is one; it must be
# able to write the private folders.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown -R _apt "$work"; fi
apt-get "${apt_opts[@]}" -qq update

# fetch PACKAGE: unpacks the upstream tarball of the newest PACKAGE source
# the archive offers (security updates included) into $work/PACKAGE and
# prints its version. Only that tarball is needed; the archive may no longer
# hold the Debian parts of that version, so apt's overall verdict is not the
# test: the tarball is checked against the signed index's own checksum.
fetch() {
  local pkg=$1 tarball name want got
  (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "$pkg" >/dev/null 2>&1) || true
  tarball=$(ls "$work/$pkg"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  if [ -z "$tarball" ]; then
    echo "windows-deps: the archive gave no upstream tarball for $pkg" >&2
    return 1
  fi
  name=$(basename "$tarball")
  want=$(apt-cache "${apt_opts[@]}" showsrc "$pkg" |
    awk -v f="$name" '/^Checksums-Sha256:/ {c = 1; next} /^[^ ]/ {c = 0} c && $3 == f {print $1; exit}')
  got=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ -z "$want" ] || [ "$want" != "$got" ]; then
    echo "windows-deps: $name does not match the archive's signed index" >&2
    return 1
  fi
  mkdir -p "$work/$pkg"
  tar -xf "$tarball" -C "$work/$pkg" --strip-components=1
  name=${name#"$pkg"_}
  echo "${name%.orig.tar.*}"
}

# What the connector never uses, left out of the OpenSSL build (some 15%
# less to compile): it needs SHA-256, HMAC, HKDF, AES-GCM, P-256 keys, RSA and
# X.509, and TLS 1.2/1.3 over TCP. Only the libraries are built (no
# programs, tests or manuals).
ssl_unused=(no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-des
  no-dsa no-dtls no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-psk no-rc2 no-rc4
  no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp
  no-ts no-whirlpool no-ui-console)
if ! built "$ssl_prefix"; then
  version=$(fetch openssl)
  echo "windows-deps: building OpenSSL $version for MinGW into .tools/mingw-openssl"
  rm -rf "$ssl_prefix"
  # No configuration file, engine or module is ever read at run time: a
  # folder baked in from this machine would name a path on the user's
  # current drive that anyone could create. The device path below opens
  # nothing; the program supplies its trust store itself.
  (
    cd "$work/openssl"
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests no-module \
      no-legacy no-engine "${ssl_unused[@]}" --prefix="$ssl_prefix" --libdir=lib \
      --openssldir=//./NUL >"$work/openssl.log" 2>&1
    make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1
    make install_dev >>"$work/openssl.log" 2>&1
  ) || {
    tail -n 30 "$work/openssl.log" >&2
    echo "windows-deps: the OpenSSL build failed" >&2
    exit 1
  }
  touch "$ssl_prefix/.built-$version"
fi

if ! built "$qr_prefix"; then
  version=$(fetch qr-code-generator)
  echo "windows-deps: building qrcodegen $version for MinGW into .tools/mingw-qrcodegen"
  rm -rf "$qr_prefix"
  mkdir -p "$qr_prefix/include" "$qr_prefix/lib"
  src="$work/qr-code-generator/c"
  x86_64-w64-mingw32-gcc-posix -std=c99 -O2 -c "$src/qrcodegen.c" -o "$work/qrcodegen.o"
  x86_64-w64-mingw32-ar rcs "$qr_prefix/lib/libqrcodegen.a" "$work/qrcodegen.o"
  cp "$src/qrcodegen.h" "$qr_prefix/include/"
  touch "$qr_prefix/.built-$version"
fi

# cmake_build NAME PREFIX OPTION...: builds the CMake project unpacked in
# $work/NAME with the project's own MinGW toolchain, static, into PREFIX.
cmake_build() {
  local name=$1 prefix=$2
  shift 2
  cmake -S "$work/$name" -B "$work/$name-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name-build" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1 || {
    tail -n 30 "$work/$name.log" >&2
    echo "windows-deps: the $name build failed" >&2
    exit 1
  }
}

if ! built "$expat_prefix"; then
  version=$(fetch expat)
  echo "windows-deps: building expat $version for MinGW into .tools/mingw-expat"
  rm -rf "$expat_prefix"
  # The archive's tarball holds the whole repository; the library is in expat/.
  src=expat
  [ -f "$work/expat/CMakeLists.txt" ] || src=expat/expat
  cmake_build "$src" "$expat_prefix" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF \
    -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=OFF
  touch "$expat_prefix/.built-$version"
fi

if ! built "$zip_prefix"; then
  version=$(fetch libzip)
  echo "windows-deps: building libzip $version for MinGW into .tools/mingw-libzip"
  rm -rf "$zip_prefix"
  # Reading documents needs deflate only (zlib, Debian's MinGW package): no
  # other compression, no encryption, no tools.
  cmake_build libzip "$zip_prefix" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_OSSFUZZ=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include
  touch "$zip_prefix/.built-$version"
fi
