# The decoders of the content codings: zlib (gzip, deflate) always, brotli (br) and
# zstd when their libraries are found, unless QZHTTP_WITH_BROTLI / QZHTTP_WITH_ZSTD
# turn them off. Defines
#   qzhttp_codings            an INTERFACE target: the libraries and the compile flags
#                             QZHTTP_HAVE_BROTLI / QZHTTP_HAVE_ZSTD
#   QZHTTP_HAVE_BROTLI, QZHTTP_HAVE_ZSTD   whether each is built
#   QZHTTP_CODINGS_LIBS_PRIVATE            their -l flags, for the pkg-config file
option(QZHTTP_WITH_BROTLI "Decode br bodies (libbrotlidec)" ON)
option(QZHTTP_WITH_ZSTD "Decode zstd bodies (libzstd)" ON)

find_package(ZLIB REQUIRED)
find_package(PkgConfig)
add_library(qzhttp_codings INTERFACE)
target_link_libraries(qzhttp_codings INTERFACE ZLIB::ZLIB)
set(QZHTTP_CODINGS_LIBS_PRIVATE "-lz")

set(QZHTTP_HAVE_BROTLI OFF)
if(QZHTTP_WITH_BROTLI AND PKG_CONFIG_FOUND)
  pkg_check_modules(QZ_BROTLIDEC IMPORTED_TARGET libbrotlidec)
  if(QZ_BROTLIDEC_FOUND)
    set(QZHTTP_HAVE_BROTLI ON)
    target_link_libraries(qzhttp_codings INTERFACE PkgConfig::QZ_BROTLIDEC)
    target_compile_definitions(qzhttp_codings INTERFACE QZHTTP_HAVE_BROTLI=1)
    string(APPEND QZHTTP_CODINGS_LIBS_PRIVATE " -lbrotlidec")
  endif()
endif()
if(QZHTTP_WITH_BROTLI AND NOT QZHTTP_HAVE_BROTLI)
  message(WARNING "libbrotlidec not found: built without br (package libbrotli-dev)")
endif()

set(QZHTTP_HAVE_ZSTD OFF)
if(QZHTTP_WITH_ZSTD AND PKG_CONFIG_FOUND)
  pkg_check_modules(QZ_ZSTD IMPORTED_TARGET libzstd)
  if(QZ_ZSTD_FOUND)
    set(QZHTTP_HAVE_ZSTD ON)
    target_link_libraries(qzhttp_codings INTERFACE PkgConfig::QZ_ZSTD)
    target_compile_definitions(qzhttp_codings INTERFACE QZHTTP_HAVE_ZSTD=1)
    string(APPEND QZHTTP_CODINGS_LIBS_PRIVATE " -lzstd")
  endif()
endif()
if(QZHTTP_WITH_ZSTD AND NOT QZHTTP_HAVE_ZSTD)
  message(WARNING "libzstd not found: built without zstd (package libzstd-dev)")
endif()
