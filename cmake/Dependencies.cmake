# Every dependency comes from a Debian package; scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)

# Asio and Beast are header-only; this target carries their settings.
add_library(tp_asio INTERFACE)
target_link_libraries(tp_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tp_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

# Image codecs of the tool server's image tool, linked from their static
# archives: the tool server starts with every agent session, and loading four
# more shared libraries at each start costs more than their code.
foreach(lib IN ITEMS png16 jpeg gif webp z)
  find_library(TP_${lib}_ARCHIVE NAMES lib${lib}.a REQUIRED)
endforeach()
add_library(tp_image_codecs INTERFACE)
target_link_libraries(tp_image_codecs INTERFACE ${TP_png16_ARCHIVE} ${TP_jpeg_ARCHIVE} ${TP_gif_ARCHIVE}
                      ${TP_webp_ARCHIVE} ${TP_z_ARCHIVE} m Threads::Threads)
