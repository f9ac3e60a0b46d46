# cmake -DNPM=npm -DDIR=FOLDER -DDEV=ON|OFF -P NpmCi.cmake
#
# Installs the packages of FOLDER's package-lock.json (npm ci): the chart
# library the station's page and report are built with, and with DEV the
# browser test's driver.  Fails the build, saying why, when npm can't.
set(args ci --no-audit --no-fund --prefer-offline)
if(NOT DEV)
  list(APPEND args --omit=dev)
endif()
execute_process(COMMAND "${NPM}" ${args} WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc}) in ${DIR}: the station's page and the HTML report are built with "
    "the chart library from the npm registry (package-lock.json), so kx40 can't be built without it. "
    "Check that this machine reaches the registry (npm config get registry) or has the packages in "
    "npm's cache, then build again.")
endif()
