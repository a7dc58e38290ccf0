# quorvel_add_utf8_manifest(<target>): embeds the application manifest that makes UTF-8 the
# program's active code page. MSVC's linker embeds a manifest listed among the sources; with
# mingw-w64 the manifest goes in through a resource script.
set(QUORVEL_UTF8_MANIFEST ${CMAKE_CURRENT_LIST_DIR}/windows/utf8-code-page.manifest)

function(quorvel_add_utf8_manifest target)
    if(NOT WIN32)
        return()
    endif()
    if(MSVC)
        target_sources(${target} PRIVATE ${QUORVEL_UTF8_MANIFEST})
    else()
        set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}_manifest.rc)
        configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/windows/utf8-code-page.rc.in ${resource} @ONLY)
        target_sources(${target} PRIVATE ${resource})
        set_source_files_properties(${resource} PROPERTIES OBJECT_DEPENDS ${QUORVEL_UTF8_MANIFEST})
    endif()
endfunction()
