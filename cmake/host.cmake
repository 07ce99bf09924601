# Host build: the same modules for x86_64 Linux, unit-tested against the fake firmware.
include(CTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

option(TRELVEX_SANITIZE "Build host tests with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
set(TRELVEX_SAN_FLAGS "")
if(TRELVEX_SANITIZE)
    set(TRELVEX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
endif()

function(trelvex_core_library name)
    # The source list is relative to the top of the tree; flavours are also made in subdirectories.
    set(sources "")
    foreach(src ${TRELVEX_CORE_SOURCES})
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
        list(APPEND sources ${src})
    endforeach()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${TRELVEX_INCLUDE_DIRS})
    target_compile_options(${name} PUBLIC ${TRELVEX_COMMON_FLAGS} -g -O1 ${ARGN})
    target_compile_definitions(${name} PUBLIC TRELVEX_VERSION="${TRELVEX_VERSION}")
    target_link_options(${name} PUBLIC ${ARGN})
endfunction()

trelvex_core_library(trelvex_core ${TRELVEX_SAN_FLAGS})

add_subdirectory(test/fake)
add_subdirectory(test/unit)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND EXISTS ${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
    add_subdirectory(fuzz)
endif()

find_package(benchmark QUIET)
if(benchmark_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
    add_subdirectory(bench)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/test/e2e/CMakeLists.txt)
    add_subdirectory(test/e2e)
endif()

if(EXISTS ${CMAKE_SOURCE_DIR}/test/tools/CMakeLists.txt)
    add_subdirectory(test/tools)
endif()
