# One INTERFACE target that carries the warnings and strictness flags of every target.
add_library(quorvel_flags INTERFACE)
if(MSVC)
    # /utf-8: the sources and the programs' narrow strings (the Russian texts) are UTF-8.
    target_compile_options(quorvel_flags INTERFACE /W4 /permissive- /utf-8 /Zc:__cplusplus
        $<$<BOOL:${QUORVEL_WERROR}>:/WX>)
else()
    target_compile_options(quorvel_flags INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
        -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
        # g++ 12 reports false -Wrestrict overlaps inside std::string concatenation at -O3.
        $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
        $<$<BOOL:${QUORVEL_WERROR}>:-Werror>)
endif()
if(QUORVEL_SANITIZE)
    target_compile_options(quorvel_flags INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(quorvel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(WIN32)
    target_compile_definitions(quorvel_flags INTERFACE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
