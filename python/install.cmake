# Installs the prismora Python package beside the library, into the folder
# the system's Python (Debian's /usr/bin/python3 when present) searches
# under the install prefix: lib/python3.X/dist-packages on Debian, so
# `cmake --install build` (prefix /usr/local) and --prefix /usr both give a
# package that `python3 -c "import prismora"` finds.  With any other prefix,
# put <prefix>/${PRISMORA_PYTHON_INSTALL_DIR} on PYTHONPATH.
#
# The installed package records where the installed library is, relative
# to itself (prismora/_install.py), so it finds it without PRISMORA_LIBRARY
# and after the installed tree is moved as a whole.
option(PRISMORA_INSTALL_PYTHON "Install the prismora Python package" ON)
if(NOT PRISMORA_INSTALL_PYTHON)
  return()
endif()

if(NOT DEFINED PRISMORA_PYTHON_INSTALL_DIR)
  set(python_for_install "")
  if(EXISTS /usr/bin/python3)
    set(python_for_install /usr/bin/python3)
  else()
    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_FOUND)
      set(python_for_install ${Python3_EXECUTABLE})
    endif()
  endif()
  set(folder "lib/python3/site-packages")
  if(python_for_install)
    execute_process(
      COMMAND ${python_for_install} -c
        "import sys; kind = 'dist-packages' if any(p.endswith('dist-packages') for p in sys.path) else 'site-packages'; print('lib/python%d.%d/%s' % (sys.version_info[0], sys.version_info[1], kind))"
      OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed)
      set(folder "lib/python3/site-packages")
    endif()
  endif()
  set(PRISMORA_PYTHON_INSTALL_DIR "${folder}" CACHE STRING
      "Folder under the install prefix that receives the prismora Python package")
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/prismora
  DESTINATION ${PRISMORA_PYTHON_INSTALL_DIR}
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
  PATTERN "__pycache__" EXCLUDE
  PATTERN "_install.py" EXCLUDE)

# prismora/_install.py: the installed library's path relative to the package.
install(CODE "
  set(package \"\${CMAKE_INSTALL_PREFIX}/${PRISMORA_PYTHON_INSTALL_DIR}/prismora\")
  set(library \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:PrismoraSDK>\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(library \"${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:PrismoraSDK>\")
  endif()
  file(RELATIVE_PATH relative \"\${package}\" \"\${library}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${package}/_install.py\")
  file(WRITE \"\$ENV{DESTDIR}\${package}/_install.py\"
\"\\\"\\\"\\\"Written by cmake --install: the installed library, relative to this package.\\\"\\\"\\\"

LIBRARY = \\\"\${relative}\\\"
\")
")
