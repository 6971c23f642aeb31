# Builds the web interface: installs its npm packages when the lock file changed (or none
# are installed, as on a fresh clone), then runs the production build into OUT_DIR.
# Inputs: NPM, WEB_DIR, OUT_DIR, STAMP, TYPECHECK (OFF bundles without the type check).
set(lock "${WEB_DIR}/package-lock.json")
set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  message(STATUS "ui: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ui: npm ci failed (${rc})")
  endif()
endif()
set(script build)
if(DEFINED TYPECHECK AND NOT TYPECHECK)
  set(script bundle)
endif()
message(STATUS "ui: npm run ${script} -> ${OUT_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "VENLOX_UI_OUT_DIR=${OUT_DIR}" "${NPM}" run ${script}
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ui: the interface build failed (${rc})")
endif()
file(TOUCH "${STAMP}")
