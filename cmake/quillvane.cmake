# Everything the tsan preset builds and runs: tests labelled "tsan".
if(NOT TARGET tsan_tests)
  add_custom_target(tsan_tests)
endif()

# Unity builds. Most of a file's compile time here goes in instantiating and
# generating code it shares with the other files of its target: Asio's
# executors, timers and coroutine machinery, GoogleTest, fmt. Compiled as one
# file per batch, a target generates that once per batch: the five files of
# rt_test took 144 CPU-seconds one by one, about 80 as one. Names with
# internal linkage (a file's kTarget, its helpers in an anonymous namespace)
# are unique within each library and test program; a file whose names clash
# with another's of its target sets SKIP_UNITY_BUILD_INCLUSION, and a
# program whose files all share such names sets QV_NO_UNITY.
option(QV_UNITY "Compile the files of each library and test program in batches of QV_UNITY_BATCH" ON)
set(QV_UNITY_BATCH 8 CACHE STRING "Files of one unity batch")

# qv_test(NAME name SOURCES ... LIBS ... [LABELS ...] [SLOW regex seconds ...]
#         [ALSO_OFFLOADS_OFF])
# One GoogleTest executable; its cases are discovered by CTest at test time.
# ALSO_OFFLOADS_OFF: every case also runs with the TUN's segmentation
# offloads forced off (per-packet I/O), as <case>/offloads-off; both forms
# run in one ctest pass, so a long case of one form waits beside the other.
# SLOW: the cases whose names match each regex take about that many seconds
# (in the slowest build they run in). A parallel ctest starts them first, so a
# long case does not begin last and run alone at the end of a stage; ctest
# keeps no timings of its own in a fresh build folder.
function(qv_test)
  cmake_parse_arguments(T "ALSO_OFFLOADS_OFF" "NAME" "SOURCES;LIBS;LABELS;SLOW" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Test sources compile at -O1: they are most of the build's compile time
  # (GoogleTest's macros, fixtures, Asio instantiations) and a third of it
  # goes in -O2's extra passes, while the code they exercise lives in the
  # libraries, which keep the build type's -O2. g++ 12's maybe-uninitialized
  # analysis is unreliable below -O2 (it flags std::function inside
  # <regex>), so test code goes without that one warning.
  target_compile_options(${T_NAME} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-Wno-maybe-uninitialized>")
  if(QV_FUZZ)
    # In the fuzz build the libraries a fuzz target links carry coverage
    # hooks and no engine takes them (fuzz/CMakeLists.txt).
    set_target_properties(${T_NAME} PROPERTIES QV_NO_COVERAGE ON)
    target_link_libraries(${T_NAME} PRIVATE qv_fuzz_nocov)
    # Under ASan the test sources compile at -O0: the code under test is in
    # the libraries (-O1), and ASan's checks cost test objects a third more
    # compile time at -O1 than at -O0. They go without UBSan's checks, which
    # cost them another third: the libraries keep UBSan, and a test's own
    # code is not what the stage looks for undefined behaviour in.
    target_compile_options(${T_NAME} PRIVATE -O0 -fno-sanitize=undefined)
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  set(lists ${T_NAME}_TESTS)
  if(T_ALSO_OFFLOADS_OFF)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_SUFFIX /offloads-off TEST_LIST ${T_NAME}_OFFLOADS_OFF_TESTS
      PROPERTIES ENVIRONMENT QV_TUN_OFFLOAD=off)
    list(APPEND lists ${T_NAME}_OFFLOADS_OFF_TESTS)
  endif()
  if(T_LABELS)
    # Labels are set once the cases are discovered, from the list the
    # discovery leaves (<name>_TESTS): passed through gtest_discover_tests'
    # PROPERTIES, a second label would be read as a property name and the
    # cases would carry the first label only.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    set(script "")
    foreach(l IN LISTS lists)
      string(APPEND script "if(${l})\n  set_tests_properties(\${${l}} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    endforeach()
    file(WRITE ${labels_file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if(T_SLOW)
    set(costs_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_costs.cmake)
    list(JOIN lists " " list_names)
    set(script "foreach(t IN LISTS ${list_names})\n")
    while(T_SLOW)
      list(POP_FRONT T_SLOW pattern seconds)
      if(NOT seconds MATCHES "^[0-9]+$")
        message(FATAL_ERROR "${T_NAME}: SLOW takes a regex and whole seconds, not '${pattern}' '${seconds}'")
      endif()
      string(APPEND script "  if(t MATCHES [=[${pattern}]=])\n    set_tests_properties(\"\${t}\" PROPERTIES COST ${seconds})\n  endif()\n")
    endwhile()
    string(APPEND script "endforeach()\n")
    file(WRITE ${costs_file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${costs_file})
  endif()
endfunction()

# qv_bench(NAME name SOURCES ... LIBS ...)
function(qv_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(qv_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Precompiled headers. Parsing Asio, GoogleTest and the standard headers
# costs several CPU-seconds per translation unit, more than many of our own
# files take to compile; with QV_PCH on, a build parses them once per kind of
# target:
# libraries share qv_pch_lib's header (qv_pch_lib_asio's when they use Asio),
# test programs qv_pch_test's (qv_pch_test_asio's). A target whose flags do
# not match the shared header (its -m options, say) compiles without it and
# the compiler says why.
# Off: with g++ 12 it saves nothing here. Our heavy files spend two thirds of
# their time in instantiation and code generation (coroutines, Asio), and
# loading a 90-190 MB header costs about what it saves in parsing; the same
# files compiled with and without it took the same CPU time.
option(QV_PCH "Precompiled Asio, GoogleTest and standard headers" OFF)

set(QV_PCH_STD ${PROJECT_SOURCE_DIR}/cmake/pch/std.h)
set(QV_PCH_ASIO ${PROJECT_SOURCE_DIR}/cmake/pch/asio.h)
set(QV_PCH_GTEST ${PROJECT_SOURCE_DIR}/cmake/pch/gtest.h)
set(QV_PCH_DONORS qv_pch_lib qv_pch_lib_asio qv_pch_test qv_pch_test_asio)

# Creates the targets whose headers the others reuse.
function(qv_pch_donors)
  if(NOT QV_PCH)
    return()
  endif()
  set(src ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cc)
  add_library(qv_pch_lib STATIC ${src})
  target_precompile_headers(qv_pch_lib PRIVATE ${QV_PCH_STD})
  add_library(qv_pch_lib_asio STATIC ${src})
  target_link_libraries(qv_pch_lib_asio PRIVATE qv_asio)
  target_precompile_headers(qv_pch_lib_asio PRIVATE ${QV_PCH_STD} ${QV_PCH_ASIO})
  add_executable(qv_pch_test ${src})
  target_link_libraries(qv_pch_test PRIVATE GTest::gmock GTest::gtest_main)
  target_precompile_headers(qv_pch_test PRIVATE ${QV_PCH_STD} ${QV_PCH_GTEST})
  add_executable(qv_pch_test_asio ${src})
  target_link_libraries(qv_pch_test_asio PRIVATE qv_asio GTest::gmock GTest::gtest_main)
  target_precompile_headers(qv_pch_test_asio PRIVATE ${QV_PCH_STD} ${QV_PCH_ASIO} ${QV_PCH_GTEST})
  # Built as part of the targets that reuse them, not on their own.
  set_target_properties(${QV_PCH_DONORS} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

# The targets `target` links directly (an interface library's own list).
function(qv_target_links target out)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  set(${out} ${links} PARENT_SCOPE)
endfunction()

# True in `out` when `target` links `wanted`, directly or through its links.
function(qv_links_to target wanted out)
  get_property(known GLOBAL PROPERTY QV_LINKS_${target}_${wanted} SET)
  if(known)
    get_property(r GLOBAL PROPERTY QV_LINKS_${target}_${wanted})
    set(${out} ${r} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY QV_LINKS_${target}_${wanted} OFF)  # a cycle ends here
  set(r OFF)
  qv_target_links(${target} links)
  if(links)
    foreach(l IN LISTS links)
      if(l STREQUAL wanted)
        set(r ON)
        break()
      endif()
      if(TARGET ${l})
        get_target_property(imported ${l} IMPORTED)
        if(NOT imported)
          qv_links_to(${l} ${wanted} sub)
          if(sub)
            set(r ON)
            break()
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY QV_LINKS_${target}_${wanted} ${r})
  set(${out} ${r} PARENT_SCOPE)
endfunction()

# Calls `fn` with each target of `dir` and below, folder by folder.
function(qv_each_target dir fn)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    cmake_language(CALL ${fn} ${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    qv_each_target(${d} ${fn})
  endforeach()
endfunction()

# The number of `target`'s C++ source files, in `out`.
function(qv_cxx_sources target out)
  get_target_property(sources ${target} SOURCES)
  set(n 0)
  foreach(s IN LISTS sources)
    if(s MATCHES "\\.(cc|cpp|cxx)$")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Every C++ library and test program of `dir` and below takes its kind's
# precompiled header. Called once, after every folder was added, so
# that new folders and targets take part without a line of their own.
function(qv_precompile_headers dir)
  if(NOT QV_PCH)
    return()
  endif()
  qv_each_target(${dir} qv_precompile_header)
endfunction()

function(qv_precompile_header t)
  if(t IN_LIST QV_PCH_DONORS)
    return()
  endif()
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(own ${t} PRECOMPILE_HEADERS)
  get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
  if(own OR reused)
    return()
  endif()
  qv_cxx_sources(${t} n)
  if(n EQUAL 0)
    return()
  endif()
  qv_links_to(${t} qv_asio uses_asio)
  set(donor)
  if(type STREQUAL "EXECUTABLE")
    qv_links_to(${t} GTest::gtest_main is_test)
    if(is_test)
      set(donor qv_pch_test)
    endif()
  else()
    set(donor qv_pch_lib)
  endif()
  if(donor)
    if(uses_asio)
      string(APPEND donor _asio)
    endif()
    target_precompile_headers(${t} REUSE_FROM ${donor})
  endif()
endfunction()

# Every library and test program of `dir` and below with two C++ files or
# more compiles in batches (see QV_UNITY). Called once, after every folder
# was added, so that the flag goes after each target's own.
function(qv_unity_builds dir)
  if(NOT QV_UNITY)
    return()
  endif()
  qv_each_target(${dir} qv_unity_build)
endfunction()

function(qv_unity_build t)
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "EXECUTABLE")
    qv_links_to(${t} GTest::gtest_main is_test)
    if(NOT is_test)
      return()
    endif()
  elseif(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(own_files ${t} QV_NO_UNITY)
  qv_cxx_sources(${t} n)
  if(own_files OR n LESS 2)
    return()
  endif()
  set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  # Types of one file's anonymous namespace look to g++ as if they came
  # from a header once the files are included into one.
  target_compile_options(${t} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

# Coverage hooks in the fuzz build go only where a fuzz target can use them:
# the fuzz targets and the libraries they link, directly or through others.
# Everything else the build makes (the concurrency tests under ASan and the
# libraries only they link) compiles without them, which saves the hooks'
# share of its compile time. Called once, after every folder was added.
function(qv_limit_coverage dir)
  if(NOT QV_FUZZ)
    return()
  endif()
  set_property(GLOBAL PROPERTY QV_COVERED)
  get_property(roots GLOBAL PROPERTY QV_COVERAGE_ROOTS)
  foreach(t IN LISTS roots)
    qv_mark_covered(${t})
  endforeach()
  qv_each_target(${dir} qv_drop_coverage)
endfunction()

# Adds `t` and every target of ours it links to QV_COVERED.
function(qv_mark_covered t)
  get_property(covered GLOBAL PROPERTY QV_COVERED)
  if(t IN_LIST covered)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_COVERED ${t})
  qv_target_links(${t} links)
  foreach(l IN LISTS links)
    # Links made from another folder carry a ::@(folder) marker.
    if(l MATCHES "^::@")
      continue()
    endif()
    if(TARGET ${l})
      get_target_property(imported ${l} IMPORTED)
      get_target_property(aliased ${l} ALIASED_TARGET)
      if(aliased)
        set(l ${aliased})
      endif()
      if(NOT imported)
        qv_mark_covered(${l})
      endif()
    endif()
  endforeach()
endfunction()

function(qv_drop_coverage t)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_property(covered GLOBAL PROPERTY QV_COVERED)
  if(NOT t IN_LIST covered)
    set_target_properties(${t} PROPERTIES QV_NO_COVERAGE ON)
  endif()
endfunction()
