# Build-time settings of the service: the only place its domains, hosts, collector and update key
# are chosen. Written into one generated header, build_settings.h. No secret has a default.
#
# PELMORA_TEST_SERVICE names the service under the reserved .test domain, for the test and demo
# builds that talk to the stand-ins in tests/support.
option(PELMORA_TEST_SERVICE "Name the service under the reserved .test domain (tests, demo)" OFF)

if(PELMORA_TEST_SERVICE)
  set(_first_domain "pelmora.test")
  set(_second_domain "pelmora-alt.test")
else()
  set(_first_domain "pelmora.app")
  set(_second_domain "pelmora.jp")
endif()

set(PELMORA_FIRST_WEB_DOMAIN "${_first_domain}" CACHE STRING "The service's first web domain")
set(PELMORA_SECOND_WEB_DOMAIN "${_second_domain}" CACHE STRING "The service's second web domain")
set(PELMORA_FIRST_SIGN_IN_HOST "auth.${_first_domain}" CACHE STRING "Sign-in host of the first web domain")
set(PELMORA_SECOND_SIGN_IN_HOST "auth.${_second_domain}" CACHE STRING "Sign-in host of the second web domain")
set(PELMORA_FIRST_API_HOST "api.${_first_domain}" CACHE STRING "Host of the service's API origin")
set(PELMORA_WEB_ORIGIN "https://${_first_domain}" CACHE STRING "The service's web origin (https://host[:port])")
set(PELMORA_API_ORIGIN "https://api.${_first_domain}" CACHE STRING "The service's API origin")
set(PELMORA_COLLECTOR_URL "https://collector.${_first_domain}/collect" CACHE STRING "Telemetry collector endpoint")
set(PELMORA_COLLECTOR_KEY "" CACHE STRING "Telemetry collector API key: 16 ASCII letters; no default")
set(PELMORA_UPDATE_PUBKEY "" CACHE STRING
  "Update public key: Base64 of a minisign public-key file. Empty: a test build makes its own key pair, other builds use a key whose secret was destroyed")

# Domains and hosts end up inside quoted script strings and the content policy.
foreach(_name PELMORA_FIRST_WEB_DOMAIN PELMORA_SECOND_WEB_DOMAIN PELMORA_FIRST_SIGN_IN_HOST
              PELMORA_SECOND_SIGN_IN_HOST PELMORA_FIRST_API_HOST)
  if(NOT "${${_name}}" MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    message(FATAL_ERROR "${_name} must be a plain host name, not '${${_name}}'")
  endif()
endforeach()
foreach(_name PELMORA_WEB_ORIGIN PELMORA_API_ORIGIN)
  if(NOT "${${_name}}" MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${_name} must be https://host[:port] with no quote, backslash, path or line break, not '${${_name}}'")
  endif()
endforeach()
if(NOT "${PELMORA_COLLECTOR_URL}" MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/collect$")
  message(FATAL_ERROR "PELMORA_COLLECTOR_URL must be an https URL whose path is /collect")
endif()

if(PELMORA_COLLECTOR_KEY STREQUAL "")
  message(STATUS "PELMORA_COLLECTOR_KEY is not set: this build cannot authenticate to the telemetry collector")
elseif(NOT PELMORA_COLLECTOR_KEY MATCHES "^[A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z][A-Za-z]$")
  message(FATAL_ERROR "PELMORA_COLLECTOR_KEY must be exactly 16 ASCII letters")
endif()

# Update key. The built-in default's secret key was destroyed when it was made, so nobody can sign
# an update for a default build. Test builds sign their own fixtures with a pair made here.
set(PELMORA_DESTROYED_SECRET_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjNEMDA0N0IwRDEwNzRDQQpSV1RLZEJBTmV3VFFJeWJvVGowemxSdjU3YzNwVzhtUTd0RmpaVitVN21CU2k3SXZ5Ym4zV1ZQUwo=")
set(_pubkey "${PELMORA_UPDATE_PUBKEY}")
if(_pubkey STREQUAL "" AND PELMORA_TEST_SERVICE)
  set(PELMORA_TEST_KEY_DIR "${CMAKE_BINARY_DIR}/update-key")
  if(NOT EXISTS "${PELMORA_TEST_KEY_DIR}/update.pub")
    find_program(MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY "${PELMORA_TEST_KEY_DIR}")
    execute_process(
      COMMAND ${MINISIGN} -G -W -p "${PELMORA_TEST_KEY_DIR}/update.pub" -s "${PELMORA_TEST_KEY_DIR}/update.key"
      INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key pair")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${PELMORA_TEST_KEY_DIR}/update.pub" OUTPUT_VARIABLE _pubkey
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
elseif(_pubkey STREQUAL "")
  set(_pubkey "${PELMORA_DESTROYED_SECRET_PUBKEY}")
endif()
# 152 Base64 characters: a two-line minisign public-key file of 113 bytes.
if(NOT _pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "PELMORA_UPDATE_PUBKEY is not Base64")
endif()
string(LENGTH "${_pubkey}" _len)
if(NOT _len EQUAL 152)
  message(FATAL_ERROR "PELMORA_UPDATE_PUBKEY must be 152 Base64 characters (a minisign public-key file)")
endif()
set(PELMORA_UPDATE_PUBKEY_EFFECTIVE "${_pubkey}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings/pelmora/build_settings.h @ONLY)
add_library(pelmora_build_settings INTERFACE)
target_include_directories(pelmora_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated/build_settings)
