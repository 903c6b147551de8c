# Project-wide compile settings and the helpers every folder uses to declare its targets.

if(KIVANTO_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(KIVANTO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

function(kivanto_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wcast-qual -Wformat=2)
    if(KIVANTO_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# kivanto_add_library(<folder> SOURCES ... [PUBLIC_LINKS ...] [PRIVATE_LINKS ...])
# Creates the static library kivanto_<folder>; headers are included as "<folder>/Name.h".
function(kivanto_add_library folder)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
    set(target kivanto_${folder})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
    kivanto_set_warnings(${target})
endfunction()
