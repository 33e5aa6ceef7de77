# Cross builds: the header-only dependencies come from the build machine's
# Debian packages. Each gets a folder of its own on the include path (a link
# to /usr/include/<name>), so no other host header reaches the target build.
set(DEDU_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the host's Boost and nlohmann-json headers are")
set(dedu_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${dedu_host_headers})
foreach(name boost nlohmann)
  if(NOT EXISTS ${DEDU_HOST_INCLUDE_DIR}/${name})
    message(FATAL_ERROR "${DEDU_HOST_INCLUDE_DIR}/${name} not found (libboost1.81-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK ${DEDU_HOST_INCLUDE_DIR}/${name} ${dedu_host_headers}/${name} SYMBOLIC)
endforeach()

file(STRINGS ${DEDU_HOST_INCLUDE_DIR}/boost/version.hpp dedu_boost_version REGEX "^#define BOOST_LIB_VERSION ")
if(NOT dedu_boost_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 headers needed, found ${dedu_boost_version}")
endif()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${dedu_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${dedu_host_headers})
