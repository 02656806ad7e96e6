# The layers of src/: one static library per folder, ondavel_<folder>, that names the layers it uses.
# A layer's headers are reachable only through an include folder of its own library
# (<build>/layers/<name>/, holding a link <name> -> src/<name>), so a file that includes
# "forward/tcp.hpp" compiles only in a layer that uses forward, directly or through a layer it uses;
# anywhere else the build stops at "No such file or directory". Includes are written "layer/file.hpp":
# a name without the folder would be found next to the including file and slip past this.
#
# Used by the top-level CMakeLists.txt and by tests/fuzz/CMakeLists.txt. Set before including:
#   ONDAVEL_PCH_HEADERS              headers to precompile once for every layer (none: no PCH)
#   ONDAVEL_UNITY_BUILD              compile each layer's files in batches
#   ONDAVEL_LAYERS_EXCLUDE_FROM_ALL  build a layer only when a program links it (the fuzz project)

get_filename_component(ONDAVEL_SRC ${CMAKE_CURRENT_LIST_DIR}/../src ABSOLUTE)
set(ONDAVEL_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

# Every layer compiles with the precompiled header of one small target, so the Asio and standard
# headers are compiled once, not once per layer.
if(ONDAVEL_PCH_HEADERS AND NOT TARGET ondavel_pch)
  file(WRITE ${ONDAVEL_LAYERS_DIR}/pch.cpp "")
  add_library(ondavel_pch OBJECT ${ONDAVEL_LAYERS_DIR}/pch.cpp)
  target_link_libraries(ondavel_pch PRIVATE Threads::Threads)
  target_precompile_headers(ondavel_pch PRIVATE ${ONDAVEL_PCH_HEADERS})
endif()

# Batching, precompiled header and the warning batching needs, for a layer or a program of its files.
function(ondavel_build_options target batch)
  if(TARGET ondavel_pch)
    target_precompile_headers(${target} REUSE_FROM ondavel_pch)
  endif()
  # In a batch each file is an included one, and GCC warns of its types that use its own anonymous
  # namespace as it would of a header's.
  set_target_properties(${target} PROPERTIES UNITY_BUILD "${ONDAVEL_UNITY_BUILD}" UNITY_BUILD_BATCH_SIZE ${batch})
  target_compile_options(${target} PRIVATE $<$<BOOL:${ONDAVEL_UNITY_BUILD}>:-Wno-subobject-linkage>)
endfunction()

# ondavel_layer(<name> [USES <layer>...] [LIBS <library>...] [ROOT_FILES <file>...] [EXCLUDE <file>...])
#   the files of src/<name>/ (if the folder exists) and the ROOT_FILES of src/ itself (a header there
#   is included by its bare name); EXCLUDE leaves out files of the folder (a program's main).
function(ondavel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBS;ROOT_FILES;EXCLUDE")
  set(target ondavel_${name})
  set(include_dir ${ONDAVEL_LAYERS_DIR}/${name})
  file(MAKE_DIRECTORY ${include_dir})
  set(sources "")
  if(IS_DIRECTORY ${ONDAVEL_SRC}/${name})
    file(CREATE_LINK ${ONDAVEL_SRC}/${name} ${include_dir}/${name} SYMBOLIC)
    file(GLOB sources CONFIGURE_DEPENDS ${ONDAVEL_SRC}/${name}/*.cpp)
    foreach(file IN LISTS arg_EXCLUDE)
      list(REMOVE_ITEM sources ${ONDAVEL_SRC}/${name}/${file})
    endforeach()
  endif()
  foreach(file IN LISTS arg_ROOT_FILES)
    if(file MATCHES "\\.cpp$")
      list(APPEND sources ${ONDAVEL_SRC}/${file})
    else()
      file(CREATE_LINK ${ONDAVEL_SRC}/${file} ${include_dir}/${file} SYMBOLIC)
    endif()
  endforeach()
  # "../forward/tcp.hpp" is found next to the including file whatever the include folders are.
  file(GLOB files ${ONDAVEL_SRC}/${name}/*.?pp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} escapes REGEX "^[ \t]*#[ \t]*include[ \t]*\"\\.\\./")
    if(escapes)
      message(FATAL_ERROR "${file}: a header of another layer is included as \"layer/file.hpp\", not through \"..\"")
    endif()
  endforeach()
  # Only layers made before this one: the order of the list below is the layer order, with no cycle.
  foreach(use IN LISTS arg_USES)
    if(NOT TARGET ondavel_${use})
      message(FATAL_ERROR "layer ${name} uses ${use}, which is not a layer listed before it")
    endif()
  endforeach()
  list(TRANSFORM arg_USES PREPEND ondavel_)

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${include_dir})
    target_link_libraries(${target} PUBLIC Threads::Threads ${arg_USES} ${arg_LIBS})
    ondavel_build_options(${target} 6)
    # A static library links nothing, so its files need not wait for the layers it uses to be built:
    # both cores stay busy along the chain of layers.
    set_target_properties(${target} PROPERTIES OPTIMIZE_DEPENDENCIES ON)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_dir})
    target_link_libraries(${target} INTERFACE ${arg_USES} ${arg_LIBS})
  endif()
  if(ONDAVEL_LAYERS_EXCLUDE_FROM_ALL)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The layers, lowest first; each uses only layers above it in this list. A new folder under src/ is
# one line here.
ondavel_layer(runtime)
ondavel_layer(log USES runtime)
ondavel_layer(tasks USES runtime log)
ondavel_layer(net USES runtime)
ondavel_layer(protocol ROOT_FILES protocol.hpp USES net)
# What a forwarder and the host-forward registry agree on: neither sees the other.
ondavel_layer(lease USES net)
ondavel_layer(relay USES runtime net)
ondavel_layer(access_log USES runtime log relay)
ondavel_layer(qemu USES runtime log tasks net protocol lease LIBS nlohmann_json::nlohmann_json PkgConfig::LIBVIRT)
ondavel_layer(forward USES runtime log tasks net protocol lease relay access_log LIBS nlohmann_json::nlohmann_json)
ondavel_layer(metrics USES runtime log tasks net qemu)
ondavel_layer(diag USES runtime log tasks forward LIBS ${CMAKE_DL_LIBS})
ondavel_layer(settings USES runtime net protocol)
# The one place that turns settings into a running service.
ondavel_layer(app USES runtime log tasks protocol lease qemu forward access_log metrics diag settings)
# The client's files (its main is the program's).
ondavel_layer(connect EXCLUDE main.cpp USES runtime tasks net protocol)
