# Built-in TLS roots of the relay connection: the system's CA bundle, turned at build time
# into a source file of qx_core (in the build folder, never in git).
set(QX_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle compiled in as the relay's TLS roots")
set(QX_RELAY_ROOTS_CPP ${PROJECT_BINARY_DIR}/generated/relay_roots.cpp)
if(NOT EXISTS ${QX_CA_BUNDLE})
  message(WARNING "CA bundle ${QX_CA_BUNDLE} missing: wss:// relays will not verify")
endif()
add_custom_command(
  OUTPUT ${QX_RELAY_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${QX_CA_BUNDLE} -DOUT=${QX_RELAY_ROOTS_CPP} -P ${PROJECT_SOURCE_DIR}/cmake/relay_roots_gen.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/relay_roots_gen.cmake
  COMMENT "Generating built-in TLS roots from ${QX_CA_BUNDLE}"
  VERBATIM)
target_sources(qx_core PRIVATE ${QX_RELAY_ROOTS_CPP})
