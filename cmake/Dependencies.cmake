# Every outside library the launcher uses, in one place, as hov::NAME.
#
# What a player's machine runs (the targets marked with hov_shipped()) links them so that
# it needs nothing beyond the C runtime and, for the window only, the desktop's GTK 3:
# static archives from Debian's packages, a static libcurl built from Debian's source
# package by scripts/deps, libstdc++ statically, and the two leaf libraries Debian ships
# only as shared objects (ISA-L, zstd for the apply library) carried in
# Contents/Frameworks. Everything else (tests, hov-publish, benchmarks) links the system's
# shared libraries. The choice is made per consuming target through the HOV_SHIPPED
# property, so the core's libraries are compiled once for both.
#
# HOV_PORTABLE=OFF (the default under the sanitizers) links the shipped targets like the rest.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(ZLIB REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

if(HOV_SANITIZE)
  set(_portable_default OFF)
else()
  set(_portable_default ON)
endif()
option(HOV_PORTABLE "Link the shipped launcher to run on any x86-64 Linux with glibc 2.34 or later" ${_portable_default})

set(_shipped "$<BOOL:$<TARGET_PROPERTY:HOV_SHIPPED>>")

# hov_dependency(NAME SHARED target STATIC archives...): hov::NAME links SHARED for most
# targets and the static archives for shipped ones.
function(hov_dependency name)
  cmake_parse_arguments(D "" "SHARED" "STATIC" ${ARGN})
  add_library(hov_dep_${name} INTERFACE)
  add_library(hov::${name} ALIAS hov_dep_${name})
  target_include_directories(hov_dep_${name} INTERFACE "$<TARGET_PROPERTY:${D_SHARED},INTERFACE_INCLUDE_DIRECTORIES>")
  if(HOV_PORTABLE AND D_STATIC)
    string(REPLACE ";" "$<SEMICOLON>" statics "${D_STATIC}")
    target_link_libraries(hov_dep_${name} INTERFACE "$<IF:${_shipped},${statics},${D_SHARED}>")
  else()
    target_link_libraries(hov_dep_${name} INTERFACE ${D_SHARED})
  endif()
endfunction()

if(HOV_PORTABLE)
  # The archives of Debian's -dev packages, by exact name so no shared object is taken.
  foreach(lib crypto ssl z sodium uuid nghttp2)
    find_library(HOV_STATIC_${lib} NAMES lib${lib}.a)
    if(NOT HOV_STATIC_${lib})
      message(FATAL_ERROR "lib${lib}.a not found: run scripts/setup")
    endif()
  endforeach()
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/deps" --print OUTPUT_VARIABLE _deps OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(HOV_DEPS_PREFIX "${_deps}" CACHE PATH "Where scripts/deps put the static libcurl")
  if(NOT EXISTS "${HOV_DEPS_PREFIX}/lib/libcurl.a")
    message(FATAL_ERROR "${HOV_DEPS_PREFIX}/lib/libcurl.a not found: run scripts/setup (it builds it once)")
  endif()
  set(_curl_static "${HOV_DEPS_PREFIX}/lib/libcurl.a" ${HOV_STATIC_nghttp2} ${HOV_STATIC_ssl} ${HOV_STATIC_crypto}
      ${HOV_STATIC_z} Threads::Threads ${CMAKE_DL_LIBS})
endif()

hov_dependency(curl SHARED CURL::libcurl STATIC ${_curl_static})
hov_dependency(crypto SHARED OpenSSL::Crypto STATIC ${HOV_STATIC_crypto} Threads::Threads ${CMAKE_DL_LIBS})
hov_dependency(zlib SHARED ZLIB::ZLIB STATIC ${HOV_STATIC_z})
hov_dependency(uuid SHARED PkgConfig::UUID STATIC ${HOV_STATIC_uuid})
hov_dependency(sodium SHARED PkgConfig::SODIUM STATIC ${HOV_STATIC_sodium})
# Debian ships these two only as shared objects; the shipped ones are carried (below).
hov_dependency(isal SHARED PkgConfig::ISAL)
hov_dependency(zstd SHARED PkgConfig::ZSTD)

# The shared objects a shipped bundle carries in Contents/Frameworks, found there through
# the run path $ORIGIN/../Frameworks.
set(HOV_CARRIED_LIBRARIES)
if(HOV_PORTABLE)
  foreach(pc ISAL ZSTD)
    find_library(_lib_${pc} NAMES ${${pc}_LIBRARIES} HINTS ${${pc}_LIBRARY_DIRS})
    file(REAL_PATH "${_lib_${pc}}" _real)
    execute_process(COMMAND objdump -p "${_real}" OUTPUT_VARIABLE _dyn)
    string(REGEX MATCH "SONAME +([^\n]+)" _ "${_dyn}")
    list(APPEND HOV_CARRIED_LIBRARIES "${_real}=${CMAKE_MATCH_1}")
  endforeach()
endif()

# hov_shipped(TARGET [MODULE]): TARGET runs on players' machines. Executables keep the
# launcher core's symbols exported for the window module but hide every static library's,
# so the desktop libraries GTK loads never bind to the copies inside; a MODULE (a shared
# object) hides all of them.
function(hov_shipped target)
  cmake_parse_arguments(S "MODULE" "" "" ${ARGN})
  if(NOT HOV_PORTABLE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES HOV_SHIPPED ON)
  target_link_options(${target} PRIVATE -static-libstdc++)
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/platform.linux/portable/arc4random.c")
  if(S_MODULE)
    target_link_options(${target} PRIVATE "LINKER:--exclude-libs,ALL")
  else()
    target_link_options(${target} PRIVATE
      "LINKER:--exclude-libs=libstdc++.a:libcurl.a:libssl.a:libcrypto.a:libz.a:libnghttp2.a:libsodium.a:libuuid.a")
  endif()
endfunction()
