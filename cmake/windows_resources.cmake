# The resources of the Windows program file: version information, the
# manifest and the icon (share/windows/ve-reraraded.rc).
include(${CMAKE_CURRENT_LIST_DIR}/icons.cmake)

function(dedu_add_windows_resources target)
  set(rc ${CMAKE_SOURCE_DIR}/share/windows/ve-reraraded.rc)
  target_sources(${target} PRIVATE ${rc})
  # The script finds icon.ico, the manifest and config/identity.hpp on these paths.
  set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES
               ${DEDU_ICON_DIR} ${CMAKE_SOURCE_DIR}/share/windows ${CMAKE_BINARY_DIR}/generated)
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
               ${DEDU_ICON_DIR}/icon.ico ${CMAKE_SOURCE_DIR}/share/windows/ve-reraraded.exe.manifest
               ${CMAKE_BINARY_DIR}/generated/config/identity.hpp)
  add_dependencies(${target} dedu_icons)
  if(MSVC)
    target_link_options(${target} PRIVATE /MANIFEST:NO)  # the script brings its own
  endif()
endfunction()
