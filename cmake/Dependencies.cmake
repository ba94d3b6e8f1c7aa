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

# OpenSSL, secp256k1 and libyaml as the components name them: the shared
# libraries, except in a program whose target property TP_STATIC_DEPS is on,
# which links the static archives Debian ships. The command-line client is
# one: loading and relocating those libraries cost it more at every start
# than most of its commands' own work. Test binaries and the long-running
# programs (which also load libcurl and its own OpenSSL) keep them shared.
foreach(dep IN ITEMS "openssl_ssl|OpenSSL::SSL|libssl.a" "openssl_crypto|OpenSSL::Crypto|libcrypto.a"
                     "secp256k1|PkgConfig::SECP256K1|libsecp256k1.a" "yaml|PkgConfig::YAML|libyaml.a")
  string(REPLACE "|" ";" dep "${dep}")
  list(GET dep 0 name)
  list(GET dep 1 shared)
  list(GET dep 2 archive)
  find_library(TP_${name}_ARCHIVE NAMES ${archive} REQUIRED)
  add_library(tp_${name} INTERFACE)
  set(static_wanted "$<BOOL:$<TARGET_PROPERTY:TP_STATIC_DEPS>>")
  target_link_libraries(tp_${name} INTERFACE "$<${static_wanted}:${TP_${name}_ARCHIVE}>"
                                             "$<$<NOT:${static_wanted}>:${shared}>")
  # The headers are the same either way.
  target_include_directories(tp_${name} INTERFACE $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
