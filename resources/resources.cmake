# The resources of the Windows programs: manifest, version and icon, one
# generated .rc per program (resources/program_resources.rc.in) and one icon
# drawn at build time (resources/draw_icon.py).

enable_language(RC)
find_program(VELMORA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(VELMORA_ICON ${CMAKE_BINARY_DIR}/resources/velmora.ico)
add_custom_command(
  OUTPUT ${VELMORA_ICON}
  COMMAND ${VELMORA_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/draw_icon.py ${VELMORA_ICON}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/draw_icon.py
  COMMENT "Drawing the programs' icon"
  VERBATIM)
add_custom_target(velmora_icon DEPENDS ${VELMORA_ICON})

# Gives `target` (a Windows program written to FILE) its manifest, its
# version resource with DESCRIPTION and the project's version, and the icon.
function(velmora_program_resources target name description file)
  set(VELMORA_RESOURCE_NAME ${name})
  set(VELMORA_RESOURCE_DESCRIPTION ${description})
  set(VELMORA_RESOURCE_FILE ${file})
  set(VELMORA_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(VELMORA_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  set(dir ${CMAKE_BINARY_DIR}/resources)
  set(VELMORA_MANIFEST ${dir}/${target}.manifest)
  configure_file(${VELMORA_RESOURCES_DIR}/program.manifest.in ${VELMORA_MANIFEST} @ONLY)
  configure_file(${VELMORA_RESOURCES_DIR}/program_resources.rc.in ${dir}/${target}_resources.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}_resources.rc)
  set_source_files_properties(${dir}/${target}_resources.rc PROPERTIES
    OBJECT_DEPENDS "${VELMORA_ICON};${VELMORA_MANIFEST}")
  add_dependencies(${target} velmora_icon)
endfunction()
set(VELMORA_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
