# A C library by its pkg-config module, or under MSVC by the CMake package
# vcpkg exports for it: Visual Studio brings no pkg-config, and the one set of
# libraries pkg-config names cannot follow the Debug and Release
# configurations of its generator.
#   dedu_find_c_library(<var> <pkg-config module> <vcpkg package> <vcpkg target>)
# sets <var> to the target to link.
function(dedu_find_c_library var module package target)
  if(MSVC)
    find_package(${package} CONFIG REQUIRED)
    set(${var} ${target} PARENT_SCOPE)
  else()
    find_package(PkgConfig REQUIRED)
    string(MAKE_C_IDENTIFIER ${module} prefix)
    pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
    set(${var} PkgConfig::${prefix} PARENT_SCOPE)
  endif()
endfunction()
