# Compiles kernel sources once per instruction-set tier. Each build gets its own namespace
# (Vek::Kernels::<tier>, through VEK_TIER_NS) so the linker can never hand one tier another
# tier's code, and a check after the build asserts that every external symbol of a tier
# object lives in that tier's namespace.

set(VEK_TIERS avx512 avx2 sse41 sse2 portable)
set(VEK_TIER_FLAGS_avx512 -mavx512f -mavx512cd -mavx512dq -mavx512bw -mavx512vl -mavx2 -mfma)
set(VEK_TIER_FLAGS_avx2 -mavx2 -mfma)
set(VEK_TIER_FLAGS_sse41 -msse4.1)
set(VEK_TIER_FLAGS_sse2 -msse2)
set(VEK_TIER_FLAGS_portable "")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Tier objects: a definition that drifts from its declaration must fail the build, not
# become a new overload that nothing calls.
set(VEK_TIER_WARNINGS -Werror=missing-declarations)

# vek_generate_dispatch(<folder> <out-var>): the dispatcher source of a family folder that has
# no *Dispatch.cpp of its own, written into the build tree: it includes each header of the
# folder that declares a list (a line starting VEK_DECLARE_KERNELS(LIST) or
# VEK_DECLARE_ENTRIES(LIST), see kernels/common/Exports.h) and defines that list's
# dispatchers (nothing when no header declares one). Editing such a header re-runs the
# configure step, so the file follows it.
function(vek_generate_dispatch folder out)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  set(includes "")
  set(definitions "")
  foreach(header IN LISTS headers)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${header} declarations
         REGEX "^VEK_DECLARE_(KERNELS|ENTRIES)\\([A-Za-z0-9_]+\\)")
    if(declarations)
      string(APPEND includes "#include \"${header}\"\n")
    endif()
    foreach(line IN LISTS declarations)
      string(REGEX MATCH "^VEK_DECLARE_(KERNELS|ENTRIES)\\(([A-Za-z0-9_]+)\\)" match "${line}")
      if(CMAKE_MATCH_1 STREQUAL "KERNELS")
        string(APPEND definitions "VEK_DEFINE_DISPATCHERS(${CMAKE_MATCH_2})\n")
      else()
        string(APPEND definitions "VEK_DEFINE_ENTRY_DISPATCHERS(${CMAKE_MATCH_2})\n")
      endif()
    endforeach()
  endforeach()
  if(definitions STREQUAL "")
    # Routines without a dispatcher (the pixel converters, called one tier at a time).
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "/" "_" stem ${folder})
  set(path ${CMAKE_CURRENT_BINARY_DIR}/dispatch/${stem}_Dispatch.cpp)
  file(CONFIGURE OUTPUT ${path}
       CONTENT "// Written by the build from the family's headers: its dispatchers, compiled once.\n#include \"kernels/common/Dispatch.h\"\n${includes}\n${definitions}")
  set(${out} ${path} PARENT_SCOPE)
endfunction()

# vek_tier_objects(<name> <sources> <libs> <includes> <extra definitions> <objects-var> <stamps-var>):
# the five tier builds of the sources as object libraries <name>_<tier>, each with its symbol
# check; answers the objects and the check stamps.
function(vek_tier_objects name sources libs includes definitions objects_out stamps_out)
  set(stamps)
  set(objects)
  foreach(tier IN LISTS VEK_TIERS)
    set(t ${name}_${tier})
    add_library(${t} OBJECT ${sources})
    string(TOUPPER ${tier} TIER)
    target_compile_definitions(${t} PRIVATE VEK_TIER_NS=${tier} VEK_TIER_${TIER}=1 ${definitions})
    target_compile_options(${t} PRIVATE ${VEK_TIER_FLAGS_${tier}} ${VEK_TIER_WARNINGS})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src ${includes})
    if(libs)
      target_link_libraries(${t} PRIVATE ${libs})
    endif()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${t}.symbols-ok)
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_tier_symbols.py
              --namespace "Vek::Kernels::${tier}::" --stamp ${stamp} $<TARGET_OBJECTS:${t}>
      DEPENDS $<TARGET_OBJECTS:${t}> ${PROJECT_SOURCE_DIR}/cmake/check_tier_symbols.py
      COMMENT "Checking that ${t} defines symbols only in its tier namespace"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND stamps ${stamp})
    list(APPEND objects $<TARGET_OBJECTS:${t}>)
  endforeach()
  set(${objects_out} ${objects} PARENT_SCOPE)
  set(${stamps_out} ${stamps} PARENT_SCOPE)
endfunction()

# vek_add_tiered_library(<name> [SOURCES <tier sources...>] [FAMILIES <folders...>]
#                        [DISPATCH <sources...>] [LIBS <libs...>] [INCLUDES <dirs...>]
#                        [ROUTINES <routines name>])
# Makes a static library <name> holding the five tier builds of SOURCES plus the DISPATCH
# sources, compiled once without tier flags. A FAMILIES folder (relative to the calling
# CMakeLists.txt) adds its *.cpp files: those whose name ends in Dispatch.cpp, or that are
# listed in DISPATCH, are built once; every other one is a tier source. A folder without a
# *Dispatch.cpp gets its dispatchers generated from its headers (vek_generate_dispatch).
#
# The named routines the tests call tier by tier (a tier source with a line starting
# VEK_DEFINE_KERNELS( or VEK_DEFINE_ROUTINES(, see kernels/common/Exports.h) go into the static
# library ROUTINES names instead, which links <name>: those sources are built a second time per
# tier with VEK_BUILD_ROUTINES defined. A family whose headers declare no dispatcher (routines
# only) is built into that library alone.
function(vek_add_tiered_library name)
  cmake_parse_arguments(A "" "ROUTINES" "SOURCES;FAMILIES;DISPATCH;LIBS;INCLUDES" ${ARGN})
  set(routines_only)
  foreach(folder IN LISTS A_FAMILIES)
    file(GLOB family_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    set(own_dispatch FALSE)
    set(tier_sources)
    foreach(source IN LISTS family_sources)
      if(source MATCHES "Dispatch\\.cpp$")
        list(APPEND A_DISPATCH ${source})
        set(own_dispatch TRUE)
      elseif(NOT source IN_LIST A_DISPATCH)
        list(APPEND tier_sources ${source})
      endif()
    endforeach()
    set(generated)
    if(NOT own_dispatch)
      vek_generate_dispatch(${folder} generated)
      if(generated)
        list(APPEND A_DISPATCH ${generated})
      endif()
    endif()
    if(own_dispatch OR generated)
      list(APPEND A_SOURCES ${tier_sources})
    else()
      list(APPEND routines_only ${tier_sources})
    endif()
  endforeach()

  # Which sources define named routines is read from them, so editing one re-runs the configure
  # step (as editing a family header does).
  set(routine_sources ${routines_only})
  foreach(source IN LISTS A_SOURCES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${source} definitions REGEX "^VEK_DEFINE_(KERNELS|ROUTINES)\\(")
    if(definitions)
      list(APPEND routine_sources ${source})
    endif()
  endforeach()
  if(routine_sources AND NOT A_ROUTINES)
    message(FATAL_ERROR "${name}: ${routine_sources} define named routines; name their library with ROUTINES")
  endif()

  vek_tier_objects(${name} "${A_SOURCES}" "${A_LIBS}" "${A_INCLUDES}" "" objects stamps)
  add_custom_target(${name}_symbols ALL DEPENDS ${stamps})
  add_library(${name} STATIC ${objects} ${A_DISPATCH})
  add_dependencies(${name} ${name}_symbols)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${A_INCLUDES})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()

  if(A_ROUTINES)
    vek_tier_objects(${A_ROUTINES} "${routine_sources}" "${A_LIBS}" "${A_INCLUDES}" VEK_BUILD_ROUTINES=1 objects stamps)
    add_custom_target(${A_ROUTINES}_symbols ALL DEPENDS ${stamps})
    add_library(${A_ROUTINES} STATIC ${objects})
    add_dependencies(${A_ROUTINES} ${A_ROUTINES}_symbols)
    target_link_libraries(${A_ROUTINES} PUBLIC ${name})
  endif()
endfunction()
