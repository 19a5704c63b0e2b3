# The product libraries and the test programs compile over precompiled headers of the standard and
# third-party headers most of their sources include (asio's coroutines, fmt, JSON): parsing them is
# a good part of each source's cost. Product headers stay out of them, so the layers still decide
# what a source may include.
set(PELMORA_SHARED_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <deque> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)

# pelmora_header_carrier(<name> <flags-library> <header>...): an object library that only carries
# the precompiled header of these headers, made with the flags <flags-library> gives; a target
# reuses it with target_precompile_headers(REUSE_FROM) and links the same <flags-library>.
function(pelmora_header_carrier name flags)
  # GTK's and GLib's flags bring -pthread, which defines _REENTRANT: a header made without it would
  # be refused there, so every user of the header gets it.
  target_compile_options(${flags} INTERFACE -pthread)
  set(_source ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  if(NOT EXISTS ${_source})
    file(WRITE ${_source} "// Only here to carry a precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${_source})
  target_link_libraries(${name} PUBLIC ${flags})
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

add_library(pelmora_product_headers INTERFACE)
target_link_libraries(pelmora_product_headers INTERFACE pelmora_asio fmt::fmt spdlog::spdlog
  nlohmann_json::nlohmann_json)
pelmora_header_carrier(pelmora_product_pch pelmora_product_headers ${PELMORA_SHARED_HEADERS}
  <spdlog/logger.h>)

# pelmora_product_pch(<library>...): the shared header for these libraries, with the flags it was
# made with (a header made with other definitions would be refused, and the source parsed anew).
function(pelmora_product_pch)
  foreach(_lib ${ARGN})
    target_precompile_headers(${_lib} REUSE_FROM pelmora_product_pch)
    target_link_libraries(${_lib} PRIVATE pelmora_product_headers)
  endforeach()
endfunction()
