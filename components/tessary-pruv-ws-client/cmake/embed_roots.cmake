# Writes a C++ source that holds the PEM bundle of public root certificates
# as one string. Run at build time: cmake -DINPUT=<pem> -DOUTPUT=<cpp> -P embed_roots.cmake
set(pem "")
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" pem)
else()
  message(WARNING "root certificate bundle ${INPUT} not found: wss connections will fail verification")
endif()
if(pem MATCHES "\\)PEM\"")
  message(FATAL_ERROR "the bundle contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.
#include <string_view>

namespace tessary_pruv_ws_client::detail {

std::string_view public_roots_pem() {
  static constexpr char kPem[] = R\"PEM(${pem})PEM\";
  return {kPem, sizeof kPem - 1};
}

}  // namespace tessary_pruv_ws_client::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
