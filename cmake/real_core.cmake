# Where scripts/build-real-cores puts the real tunnel programs of the tests, read from the pins in
# scripts/lib/real-cores.sh so that the versions are named in one place. Sets
# QUORVEL_REAL_CORE_DEFINITIONS: compile definitions naming each program and version.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/lib/real-cores.sh real_core_pins REGEX "^[A-Z_]+=[^ ]+$")
foreach(pin IN LISTS real_core_pins)
    string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${pin}")
    set(real_core_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(real_core_dir ${PROJECT_SOURCE_DIR}/build/real-core)
set(QUORVEL_REAL_CORE_DEFINITIONS
    QUORVEL_SING_BOX_NEWEST_VERSION="${real_core_SING_BOX_NEWEST}"
    QUORVEL_SING_BOX_OLDEST_VERSION="${real_core_SING_BOX_OLDEST}"
    QUORVEL_SING_BOX_NEWEST_PATH="${real_core_dir}/sing-box-${real_core_SING_BOX_NEWEST}-linux/sing-box"
    QUORVEL_SING_BOX_OLDEST_PATH="${real_core_dir}/sing-box-${real_core_SING_BOX_OLDEST}-linux/sing-box"
    QUORVEL_SING_BOX_WINDOWS_PATH="${real_core_dir}/sing-box-${real_core_SING_BOX_NEWEST}-windows/sing-box.exe"
    QUORVEL_XRAY_PATH="${real_core_dir}/xray-${real_core_XRAY_RELEASE}-linux/xray")
