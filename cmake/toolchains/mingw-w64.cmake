# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need). Libraries are searched only in the mingw sysroot, except the
# header-only ones of the build machine listed below, which serve every target alike.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# The C++ and threading runtimes are linked in, so the programs run without mingw's DLLs beside
# them (under Wine and on a real machine alike).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# zlib likewise: its static library, not the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# nlohmann-json is one set of headers for every target. A small tree in the build folder holds
# links to its headers and its CMake package only, so the build machine's other headers
# (/usr/include) never reach the cross compiler.
set(host_headers_root "${CMAKE_BINARY_DIR}/host-headers")
foreach(entry IN ITEMS include/nlohmann share/cmake/nlohmann_json)
    if(EXISTS /usr/${entry} AND NOT EXISTS ${host_headers_root}/usr/${entry})
        get_filename_component(parent ${host_headers_root}/usr/${entry} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK /usr/${entry} ${host_headers_root}/usr/${entry} SYMBOLIC)
    endif()
endforeach()

# The libraries Debian has no mingw package of (curl, libzip) are built by
# scripts/build-mingw-deps into one prefix, which the build names here.
set(QUORVEL_MINGW_DEPS "" CACHE PATH "Prefix of the libraries built by scripts/build-mingw-deps")
# The Qt kit of the desktop client (Qt 6.4.2 and QCoro for mingw, unpacked by
# scripts/unpack-windows-qt); empty leaves the client out. Its build tools (moc, rcc,
# qmlcachegen) are the build machine's own Qt 6.4.2.
set(QUORVEL_WINDOWS_QT "" CACHE PATH "Qt kit for mingw-w64 (scripts/unpack-windows-qt)")
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${host_headers_root} ${QUORVEL_MINGW_DEPS} ${QUORVEL_WINDOWS_QT})
if(QUORVEL_WINDOWS_QT)
    list(APPEND CMAKE_PREFIX_PATH ${QUORVEL_WINDOWS_QT})
    set(QT_HOST_PATH /usr CACHE PATH "The build machine's Qt, whose tools the cross build runs")
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the build machine's Qt")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GoogleTest is built from Debian's sources in the same build.
set(QUORVEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built with the project")

# Test programs run under Wine on the build machine.
find_program(QUORVEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUORVEL_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_WINE})
endif()
