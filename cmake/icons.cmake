# The program icon in its seven sizes, drawn at build time by
# tools/make_icons.py: ${DEDU_ICON_DIR}/NxN.png (N = 16 24 32 48 64 128 256)
# and ${DEDU_ICON_DIR}/icon.ico. Targets that use them depend on dedu_icons.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(DEDU_ICON_DIR ${CMAKE_BINARY_DIR}/generated/icons)
set(DEDU_ICON_SIZES 16 24 32 48 64 128 256)
set(dedu_icon_files ${DEDU_ICON_DIR}/icon.ico)
foreach(n ${DEDU_ICON_SIZES})
  list(APPEND dedu_icon_files ${DEDU_ICON_DIR}/${n}x${n}.png)
endforeach()
add_custom_command(
  OUTPUT ${dedu_icon_files}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/make_icons.py ${DEDU_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_icons.py
  COMMENT "Drawing the program icons")
add_custom_target(dedu_icons DEPENDS ${dedu_icon_files})
