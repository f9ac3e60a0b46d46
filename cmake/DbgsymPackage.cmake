# CPack post-build script: finishes the -dbgsym package that CPack's DEB
# generator (CMake 3.25) writes as .ddeb.  Its md5sums name the files by
# their absolute paths in the build tree, and it has no /usr/share/doc.
# Rebuilt here, in place before CPack copies it out, as Debian ships such
# packages: md5sums relative to the root, and the doc folder a link to the
# main package's, on which it depends.

find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(root ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/dbgsym-root)
  file(REMOVE_RECURSE ${root})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package} ${root} COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    file(MD5 ${root}/${file} md5)
    string(APPEND sums "${md5}  ${file}\n")
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${sums}")
  # Debug files are data, not programs.
  list(TRANSFORM files PREPEND ${root}/ OUTPUT_VARIABLE paths)
  file(CHMOD ${paths} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(main ${CPACK_PACKAGE_NAME})
  file(MAKE_DIRECTORY ${root}/usr/share/doc)
  file(CREATE_LINK ${main} ${root}/usr/share/doc/${main}-dbgsym SYMBOLIC)

  file(REMOVE ${package})
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${root} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
endforeach()
