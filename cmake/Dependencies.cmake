# Every library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh>=0.10)
# GCC 12's library has no <format> yet; fmt gives the same syntax.
find_package(fmt 9 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)
# Compressed interface files (encoder at build time, decoder at run time) and the icon.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# Database consoles: libpq and the hiredis reply reader
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# The directory search of the network tools: OpenLDAP's client library.
pkg_check_modules(LDAP REQUIRED IMPORTED_TARGET ldap)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
find_package(PNG REQUIRED)
# The update package is a gzip-compressed tar.
find_package(ZLIB REQUIRED)
