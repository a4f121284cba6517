# cmake -DIN=bundle.pem -DOUT=relay_roots.cpp -P relay_roots_gen.cmake
# Keeps only the certificate blocks of the bundle and writes them as one string constant,
# split into pieces so that no single literal grows too long.
set(pem "")
if(EXISTS ${IN})
  file(STRINGS ${IN} lines)
  set(inside OFF)
  foreach(line IN LISTS lines)
    if(line STREQUAL "-----BEGIN CERTIFICATE-----")
      set(inside ON)
    endif()
    if(inside)
      string(APPEND pem "\"${line}\\n\"\n")
    endif()
    if(line STREQUAL "-----END CERTIFICATE-----")
      set(inside OFF)
    endif()
  endforeach()
endif()
file(WRITE ${OUT}.tmp
  "// Generated from ${IN}; do not edit.\n"
  "namespace qx::detail {\n"
  "extern const char kRelayRootsPem[];\n"
  "const char kRelayRootsPem[] =\n"
  "${pem}\"\";\n"
  "}\n")
file(RENAME ${OUT}.tmp ${OUT})
