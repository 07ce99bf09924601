# Firmware build: freestanding, no C library, the stack protector bound to the system's guard.
set(TRELVEX_TARGET_FLAGS
    ${TRELVEX_COMMON_FLAGS}
    -ffreestanding -fno-threadsafe-statics -fstack-protector-strong
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -O2 -g0)

add_library(trelvex_core STATIC ${TRELVEX_CORE_SOURCES} src/boot/target-runtime.cpp)
target_include_directories(trelvex_core PUBLIC ${TRELVEX_INCLUDE_DIRS})
target_compile_options(trelvex_core PUBLIC ${TRELVEX_TARGET_FLAGS})
target_compile_definitions(trelvex_core PUBLIC TRELVEX_TARGET=1 TRELVEX_VERSION="${TRELVEX_VERSION}")

# The compiler's stack protector reads __security_cookie and calls __security_check_cookie;
# the cookie is the system's stack_guard.
set(TRELVEX_EFI_LINK_FLAGS
    /subsystem:efi_application /entry:efi_main /nodefaultlib /machine:arm64
    /dynamicbase /opt:ref /debug:none
    /alternatename:__security_cookie=stack_guard)

function(trelvex_efi_application name)
    cmake_parse_arguments(A "" "VERSION" "SOURCES" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE trelvex_core)
    set(flags ${TRELVEX_EFI_LINK_FLAGS})
    if(A_VERSION)
        list(APPEND flags /version:${A_VERSION})
    endif()
    string(JOIN " " flags_str ${flags})
    set_target_properties(${name} PROPERTIES LINK_FLAGS "${flags_str}")
endfunction()

file(GLOB TRELVEX_TARGET_SUBDIRS ${CMAKE_SOURCE_DIR}/test/target/*/CMakeLists.txt)
foreach(f ${TRELVEX_TARGET_SUBDIRS})
    get_filename_component(d ${f} DIRECTORY)
    get_filename_component(n ${d} NAME)
    add_subdirectory(${d} target-${n})
endforeach()
