# Include roots that keep the layers apart. Every library gets a root of its own under
# build/include/<target>/ holding links to its headers only, so a source sees the headers of what
# its target links and nothing else: an include of a layer it does not link fails to compile.
# Headers in a detail/ folder of the library go into a private root that only its own sources see.
# scripts/check adds the folder rule (which folder may include which) on top.

# pelmora_include_root(<target> <folder> [<folder>...])
# <folder> is relative to the project root; its *.h files (and those of its detail/ folder) are
# the target's headers. Re-run at every configure, so a removed header leaves no stale link.
function(pelmora_include_root target)
  set(_root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${_root})
  foreach(_folder ${ARGN})
    file(GLOB _public CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_folder}/*.h)
    file(GLOB _private CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${_folder}/detail/*.h)
    foreach(_header ${_public})
      get_filename_component(_name ${_header} NAME)
      file(MAKE_DIRECTORY ${_root}/public/${_folder})
      file(CREATE_LINK ${_header} ${_root}/public/${_folder}/${_name} SYMBOLIC)
    endforeach()
    foreach(_header ${_private})
      get_filename_component(_name ${_header} NAME)
      file(MAKE_DIRECTORY ${_root}/private/${_folder}/detail)
      file(CREATE_LINK ${_header} ${_root}/private/${_folder}/detail/${_name} SYMBOLIC)
    endforeach()
  endforeach()
  file(MAKE_DIRECTORY ${_root}/public ${_root}/private)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${_root}/public)
  else()
    target_include_directories(${target} PUBLIC ${_root}/public PRIVATE ${_root}/private)
  endif()
endfunction()

# A test of a library's internals also sees the headers of its detail/ folder.
function(pelmora_see_private_headers target library)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/include/${library}/private)
endfunction()

# The root of tests and benchmarks: the whole tests/ folder (fixtures and support), nothing of the
# product; product headers come with the libraries a test links.
set(PELMORA_TESTS_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include/tests)
file(REMOVE_RECURSE ${PELMORA_TESTS_INCLUDE_ROOT})
file(MAKE_DIRECTORY ${PELMORA_TESTS_INCLUDE_ROOT})
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tests ${PELMORA_TESTS_INCLUDE_ROOT}/tests SYMBOLIC)
