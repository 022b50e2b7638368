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

# vek_add_tiered_library(<name> [SOURCES <tier sources...>] [FAMILIES <folders...>]
#                        [DISPATCH <sources...>] [LIBS <libs...>] [INCLUDES <dirs...>])
# Makes a static library <name> holding the five tier builds of SOURCES plus the DISPATCH
# sources, compiled once without tier flags. A FAMILIES folder (relative to the calling
# CMakeLists.txt) adds its *.cpp files: those whose name ends in Dispatch.cpp, or that are
# listed in DISPATCH, are built once; every other one is a tier source.
function(vek_add_tiered_library name)
  cmake_parse_arguments(A "" "" "SOURCES;FAMILIES;DISPATCH;LIBS;INCLUDES" ${ARGN})
  foreach(folder IN LISTS A_FAMILIES)
    file(GLOB family_sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(source IN LISTS family_sources)
      if(source MATCHES "Dispatch\\.cpp$")
        list(APPEND A_DISPATCH ${source})
      elseif(NOT source IN_LIST A_DISPATCH)
        list(APPEND A_SOURCES ${source})
      endif()
    endforeach()
  endforeach()
  set(stamps)
  set(objects)
  foreach(tier IN LISTS VEK_TIERS)
    set(t ${name}_${tier})
    add_library(${t} OBJECT ${A_SOURCES})
    string(TOUPPER ${tier} TIER)
    target_compile_definitions(${t} PRIVATE VEK_TIER_NS=${tier} VEK_TIER_${TIER}=1)
    target_compile_options(${t} PRIVATE ${VEK_TIER_FLAGS_${tier}} ${VEK_TIER_WARNINGS})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/src ${A_INCLUDES})
    if(A_LIBS)
      target_link_libraries(${t} PRIVATE ${A_LIBS})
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
  add_custom_target(${name}_symbols ALL DEPENDS ${stamps})
  add_library(${name} STATIC ${objects} ${A_DISPATCH})
  add_dependencies(${name} ${name}_symbols)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${A_INCLUDES})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()
