# Header dependencies: CMake treats clang aimed at a Windows triple as MSVC-like and asks it for
# none, so a changed header would not rebuild the objects that include it.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)

# Firmware build: freestanding, no C library, the stack protector bound to the system's guard.
# The target is passed explicitly: for a Windows-like target CMake's Clang support adds no
# --target= of its own on a Generic system, and the objects would come out for the build host.
# Each function and datum in a section of its own, so that the linker drops what nothing uses.
# Optimised for size: the stub must stay within 64 KiB, and its bulk copies and fills go through
# the firmware's CopyMem and SetMem and its hashing through the TPM's, so -Os costs no boot time
# that can be measured against -O2.
set(TRELVEX_TARGET_FLAGS
    --target=${CMAKE_CXX_COMPILER_TARGET}
    ${TRELVEX_COMMON_FLAGS}
    -ffreestanding -fno-threadsafe-statics -fstack-protector-strong
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections
    -Os -g0)

# The boot road is the stub's own executable, not part of the library the test applications link.
set(TRELVEX_TARGET_CORE_SOURCES ${TRELVEX_CORE_SOURCES})
list(REMOVE_ITEM TRELVEX_TARGET_CORE_SOURCES src/boot/stub.cpp)
add_library(trelvex_core STATIC ${TRELVEX_TARGET_CORE_SOURCES} src/boot/target-runtime.cpp)
target_include_directories(trelvex_core PUBLIC ${TRELVEX_INCLUDE_DIRS})
target_compile_options(trelvex_core PUBLIC ${TRELVEX_TARGET_FLAGS})
target_compile_definitions(trelvex_core PUBLIC TRELVEX_TARGET=1 TRELVEX_VERSION="${TRELVEX_VERSION}")

# The compiler's stack protector reads __security_cookie and calls __security_check_cookie;
# the cookie is the system's stack_guard. Unused sections are dropped and identical code merged;
# /Brepro puts a hash of the image where the link time would go, so that the same sources give
# the same bytes.
set(TRELVEX_EFI_LINK_FLAGS
    /subsystem:efi_application /nodefaultlib /machine:arm64
    /dynamicbase /opt:ref /opt:icf /debug:none /Brepro
    /alternatename:__security_cookie=stack_guard)

function(trelvex_efi_application name)
    cmake_parse_arguments(A "" "VERSION;ENTRY" "SOURCES" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE trelvex_core)
    set(flags ${TRELVEX_EFI_LINK_FLAGS})
    if(NOT A_ENTRY)
        set(A_ENTRY efi_main)
    endif()
    list(APPEND flags /entry:${A_ENTRY})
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

# The stub: a PE32+ EFI application with relocations, ready for sections to be appended.
trelvex_efi_application(trelvexaa64 SOURCES ${CMAKE_SOURCE_DIR}/src/boot/stub.cpp ENTRY stub_entry)
set_target_properties(trelvexaa64 PROPERTIES SUFFIX ".efi.stub")
