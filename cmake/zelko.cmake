# Adds every listed folder, in the order given. A listed folder without a CMakeLists.txt stops the
# configure step: a misspelt or unbuilt folder would otherwise drop out of the build unnoticed.
function(zelko_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "zelko_add_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# zelko_program(<var> <target>): the command a test runs <target>'s program by. In the 32-bit build
# it is a launcher, launch/<target> in the build folder, which runs the program through
# tools/i686-run.sh: directly, or under the emulator tools/test-i686.sh picked where this kernel runs
# no 32-bit program. Elsewhere it is the program itself.
function(zelko_program var target)
  if(NOT CMAKE_CROSSCOMPILING)
    set(${var} $<TARGET_FILE:${target}> PARENT_SCOPE)
    return()
  endif()
  set(runner ${PROJECT_SOURCE_DIR}/tools/i686-run.sh)
  set(launcher ${CMAKE_BINARY_DIR}/launch/${target})
  get_property(done GLOBAL PROPERTY ZELKO_LAUNCHER_${target})
  if(NOT done)
    set_property(GLOBAL PROPERTY ZELKO_LAUNCHER_${target} TRUE)
    file(GENERATE OUTPUT ${launcher}
         CONTENT "#!/bin/sh\nexec ${runner} --as \"$0\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # What ctest runs of the target itself (test discovery, the tests) goes the same way.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${runner};--as;${launcher}")
  endif()
  set(${var} ${launcher} PARENT_SCOPE)
endfunction()

# zelko_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, discovered by ctest.
function(zelko_test name)
  cmake_parse_arguments(ZT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ZT_SOURCES})
  target_link_libraries(${name} PRIVATE ${ZT_LIBS} zelko_test_headers GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  # In the 32-bit build, discovery and every test go through the program's launcher.
  zelko_program(launcher ${name})
  # A hang is a failure, never a stuck CI run.
  math(EXPR discovery "60 * ${ZELKO_TIMEOUT_FACTOR}")
  math(EXPR limit "300 * ${ZELKO_TIMEOUT_FACTOR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${discovery} PROPERTIES TIMEOUT ${limit})
endfunction()

# Every time limit of the suite is multiplied by ZELKO_TIMEOUT_FACTOR: the 32-bit stage sets it where
# its suite runs under an emulator, many times slower than this processor (tools/test-i686.sh).
set(ZELKO_TIMEOUT_FACTOR 1 CACHE STRING "Multiplies every test's time limit (the emulated 32-bit suite)")
if(NOT ZELKO_TIMEOUT_FACTOR MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "ZELKO_TIMEOUT_FACTOR is '${ZELKO_TIMEOUT_FACTOR}': a whole number from 1 up")
endif()

# zelko_scaled_seconds(<var> <seconds>): a bound in seconds scaled as above, into <var>, for a test
# that bounds its own steps.
function(zelko_scaled_seconds var seconds)
  math(EXPR scaled "${seconds} * ${ZELKO_TIMEOUT_FACTOR}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# zelko_test_timeout(<test> <seconds>): the test's time limit, scaled as above. A hang is a failure.
function(zelko_test_timeout test seconds)
  zelko_scaled_seconds(limit ${seconds})
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
endfunction()

# zelko_folder_library(<name> [INCLUDE <dir>] [LIBS ...]): one static library from every .cpp below
# the current folder. A folder without sources yet becomes an interface target, so dependents link.
function(zelko_folder_library name)
  cmake_parse_arguments(ZL "" "INCLUDE" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
  if(ZL_INCLUDE)
    target_include_directories(${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/${ZL_INCLUDE})
  endif()
  if(ZL_LIBS)
    target_link_libraries(${name} ${scope} ${ZL_LIBS})
  endif()
endfunction()

# zelko_folder_test(<name> LIBS ...): one test executable from every .cpp in the current folder.
function(zelko_folder_test name)
  cmake_parse_arguments(ZF "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    zelko_test(${name} SOURCES ${srcs} LIBS ${ZF_LIBS})
  endif()
endfunction()

# The library targets defined in `dir` and below it.
function(zelko_collect_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "LIBRARY$")
      list(APPEND found ${target})
    endif()
  endforeach()
  foreach(sub IN LISTS subdirs)
    zelko_collect_libraries(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# zelko_write_link_graph(<file>): one line per library of the project, "target: what it links"
# (its own and its interface links), for tools/check_layers.py. Call it once every folder is added.
function(zelko_write_link_graph file)
  zelko_collect_libraries(${PROJECT_SOURCE_DIR} libraries)
  set(text "")
  foreach(target IN LISTS libraries)
    get_target_property(type ${target} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(own ${target} LINK_LIBRARIES)
      if(own)
        list(APPEND links ${own})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    list(REMOVE_DUPLICATES links)
    string(JOIN " " joined ${links})
    string(APPEND text "${target}: ${joined}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

# zelko_leave_out(<what> <why>): a part this build leaves out, named in left_out.txt of the build folder.
function(zelko_leave_out what why)
  set_property(GLOBAL APPEND PROPERTY ZELKO_LEFT_OUT "${what}: ${why}")
endfunction()

function(zelko_write_left_out file)
  get_property(parts GLOBAL PROPERTY ZELKO_LEFT_OUT)
  list(JOIN parts "\n" text)
  file(WRITE ${file} "${text}")
endfunction()

# zelko_folder_test_with_peers(<name> PEERS <library>... [HEADERS <header>...] LIBS ...): a folder
# test that also links test-only peer libraries and sees their headers. The 32-bit build has only
# the peers it could unpack (tools/test-i686.sh); there a test whose peer is missing is left out.
function(zelko_folder_test_with_peers name)
  cmake_parse_arguments(ZP "" "" "PEERS;HEADERS;LIBS" ${ARGN})
  set(paths)
  set(dirs)
  set(missing)
  foreach(lib IN LISTS ZP_PEERS)
    find_library(ZELKO_PEER_${lib} ${lib})
    if(ZELKO_PEER_${lib})
      list(APPEND paths ${ZELKO_PEER_${lib}})
    else()
      list(APPEND missing lib${lib})
    endif()
  endforeach()
  foreach(header IN LISTS ZP_HEADERS)
    string(MAKE_C_IDENTIFIER ${header} id)
    find_path(ZELKO_PEER_${id} ${header})
    if(ZELKO_PEER_${id})
      list(APPEND dirs ${ZELKO_PEER_${id}})
    else()
      list(APPEND missing ${header})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " named)
    if(CMAKE_CROSSCOMPILING)
      zelko_leave_out(${name} "test-only peers missing: ${named}")
    else()
      zelko_missing(tests "${named}" ${name})
    endif()
    return()
  endif()
  zelko_folder_test(${name} LIBS ${ZP_LIBS})
  target_link_libraries(${name} PRIVATE ${paths})
  target_include_directories(${name} SYSTEM PRIVATE ${dirs})
endfunction()

# zelko_missing(<group> <packages> <parts>): <parts> are left out for want of <packages>. Each becomes
# a line "<group>: <packages> (<parts>)" of missing.txt in the build folder, by which tools/build.sh
# knows to install them and configure again (tests, qt, bench: what needs them).
function(zelko_missing group packages parts)
  set_property(GLOBAL APPEND PROPERTY ZELKO_MISSING "${group}: ${packages} (${parts})")
  zelko_leave_out("${parts}" "missing ${packages}")
endfunction()

function(zelko_write_missing file)
  get_property(lines GLOBAL PROPERTY ZELKO_MISSING)
  list(JOIN lines "\n" text)
  file(WRITE ${file} "${text}")
endfunction()
