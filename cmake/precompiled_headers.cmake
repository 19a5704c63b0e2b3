# The product libraries compile over one shared precompiled header of the standard and third-party
# headers most of their sources include (asio's coroutines, fmt, JSON, spdlog): parsing them is a
# good part of each source's cost. Product headers stay out of it, so the layers still decide what
# a source may include.
add_library(pelmora_product_headers INTERFACE)
target_link_libraries(pelmora_product_headers INTERFACE pelmora_asio fmt::fmt spdlog::spdlog
  nlohmann_json::nlohmann_json)
# GTK's and GLib's flags bring -pthread, which defines _REENTRANT: a header made without it would
# be refused there, so every user of the header gets it.
target_compile_options(pelmora_product_headers INTERFACE -pthread)
set(_pch_source ${CMAKE_BINARY_DIR}/generated/product_pch.cpp)
if(NOT EXISTS ${_pch_source})
  file(WRITE ${_pch_source} "// Only here to carry the product's precompiled header.\n")
endif()
add_library(pelmora_product_pch OBJECT ${_pch_source})
target_link_libraries(pelmora_product_pch PUBLIC pelmora_product_headers)
target_precompile_headers(pelmora_product_pch PRIVATE
  <algorithm> <atomic> <chrono> <condition_variable> <deque> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <thread> <unordered_map> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/experimental/awaitable_operators.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/logger.h>)

# pelmora_product_pch(<library>...): the shared header for these libraries, with the flags it was
# made with (a header made with other definitions would be refused, and the source parsed anew).
function(pelmora_product_pch)
  foreach(_lib ${ARGN})
    target_precompile_headers(${_lib} REUSE_FROM pelmora_product_pch)
    target_link_libraries(${_lib} PRIVATE pelmora_product_headers)
  endforeach()
endfunction()
