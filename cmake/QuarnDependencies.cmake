# Every third-party library the C++ code links, found once here. The Debian packages that provide
# them are listed in scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
if(QUARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio is header-only; these defines keep its use uniform across targets.
add_library(quarn_asio INTERFACE)
target_link_libraries(quarn_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quarn_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_INVOKE_RESULT)
