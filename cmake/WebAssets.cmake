# The station's page and the HTML report, built into kx40: the files of web/
# and the chart library, which npm installs from the committed lockfile
# (package.json, package-lock.json) into the build folder.  Nothing is
# fetched when the program runs, and no third-party code is kept in the
# repository.  Without npm the build stops, saying so: the page is part of
# the program, never silently left out.
find_program(KX40_NPM npm)
find_program(KX40_NODE node)
if(NOT KX40_NPM OR NOT KX40_NODE)
  message(FATAL_ERROR "kx40 needs Node.js and npm to build: the station's page and the HTML report "
    "embed a chart library from npm. Run scripts/install-deps (it installs Debian's nodejs and npm).")
endif()

set(KX40_NPM_DIR ${PROJECT_BINARY_DIR}/npm)
set(KX40_NODE_MODULES ${KX40_NPM_DIR}/node_modules)
set(chart_js ${KX40_NODE_MODULES}/chart.js/dist/chart.umd.min.js)
# The test build also installs the browser test's driver (devDependencies;
# Linux only).
if(KX40_BUILD_TESTS AND NOT WIN32)
  set(npm_dev ON)
else()
  set(npm_dev OFF)
endif()
add_custom_command(
  OUTPUT ${KX40_NPM_DIR}/npm-ci.stamp ${chart_js}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KX40_NPM_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/package.json
          ${PROJECT_SOURCE_DIR}/package-lock.json ${KX40_NPM_DIR}
  COMMAND ${CMAKE_COMMAND} -DNPM=${KX40_NPM} -DDIR=${KX40_NPM_DIR} -DDEV=${npm_dev}
          -P ${PROJECT_SOURCE_DIR}/cmake/NpmCi.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${KX40_NPM_DIR}/npm-ci.stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/cmake/NpmCi.cmake
  COMMENT "npm ci: the chart library from package-lock.json"
  VERBATIM)
add_custom_target(kx40-npm DEPENDS ${KX40_NPM_DIR}/npm-ci.stamp)

set(web ${PROJECT_SOURCE_DIR}/web)
set(manifest ${PROJECT_BINARY_DIR}/generated/web-assets.txt)
file(WRITE ${manifest}.new
  "index.html text/html;charset=utf-8 ${web}/index.html\n"
  "station.css text/css;charset=utf-8 ${web}/station.css\n"
  "station.js text/javascript;charset=utf-8 ${web}/station.js\n"
  "favicon.svg image/svg+xml ${web}/favicon.svg\n"
  "report.css text/css;charset=utf-8 ${web}/report.css\n"
  "report.js text/javascript;charset=utf-8 ${web}/report.js\n"
  "chart.umd.min.js text/javascript;charset=utf-8 ${chart_js}\n")
file(COPY_FILE ${manifest}.new ${manifest} ONLY_IF_DIFFERENT)
file(REMOVE ${manifest}.new)
set(web_cpp ${PROJECT_BINARY_DIR}/generated/WebAssetsData.cpp)
add_custom_command(
  OUTPUT ${web_cpp}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUT=${web_cpp} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
  DEPENDS ${manifest} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake ${KX40_NPM_DIR}/npm-ci.stamp ${chart_js}
          ${web}/index.html ${web}/station.css ${web}/station.js ${web}/favicon.svg ${web}/report.css ${web}/report.js
  COMMENT "Building the station's page and the chart library into the program"
  VERBATIM)
add_library(kx40-web-assets STATIC ${web_cpp})
target_include_directories(kx40-web-assets PUBLIC ${PROJECT_SOURCE_DIR}/cli)
