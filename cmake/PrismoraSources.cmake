# The library's sources, listed per part, relative to src/.  The library's
# build (CMakeLists.txt) and the fuzz project (fuzz/CMakeLists.txt) both
# compile from these lists; a new source file is added here.

# The clock facility (the fuzz targets put a virtual clock in its place).
set(PRISMORA_CLOCK_SOURCES
  1_common/clock.cpp)

# Portable code: every platform compiles it.
set(PRISMORA_PORTABLE_SOURCES
  1_common/fork_guard.cpp
  1_common/log.cpp
  1_common/module.cpp
  1_common/olx_mutex.cpp
  1_common/wait_cancel.cpp
  2_device/background_collection.cpp
  2_device/collection_store.cpp
  2_device/device_record.cpp
  2_device/model_tables.cpp
  2_device/settings_access.cpp
  3_transport/backends.cpp
  3_transport/hid_transport.cpp
  3_transport/ocean_transport.cpp
  4_protocol/hid_protocol.cpp
  4_protocol/hid_wavelengths.cpp
  4_protocol/instrument_protocol.cpp
  4_protocol/ocean_protocol.cpp
  4_protocol/ocean_wavelengths.cpp
  4_sim/sim_backends.cpp
  4_sim/sim_env.cpp
  4_sim/sim_kernel.cpp
  4_sim/sim_faults.cpp
  4_sim/sim_hid_instrument.cpp
  4_sim/sim_instrument.cpp
  4_sim/sim_models.cpp
  4_sim/sim_ocean_instrument.cpp
  4_sim/sim_physics.cpp
  4_sim/sim_registry.cpp
  4_sim/sim_trace.cpp
  5_acquisition/channel_state.cpp
  5_acquisition/detector_corrections.cpp
  5_acquisition/device_controls.cpp
  5_acquisition/spectrum_acquisition.cpp
  5_acquisition/spectrum_processing.cpp
  5_acquisition/transfer_timing.cpp
  6_calibration/calibrated_spectra.cpp
  6_calibration/calibrated_values.cpp
  6_calibration/collection.cpp
  6_calibration/one_step_calibration.cpp
  6_calibration/sample_time_search.cpp
  6_calibration/samples.cpp
  7_connection/discovery.cpp
  7_connection/initialisation.cpp
  7_connection/termination.cpp
  8_api/exports_acquisition.cpp
  8_api/exports_calibration.cpp
  8_api/exports_connection.cpp
  8_api/exports_lifecycle.cpp
  8_api/exports_settings.cpp
  8_api/exports_simulator.cpp
  8_api/library_load.cpp)

# The operating-system services of 1_common/platform.h: one file per
# platform.
set(PRISMORA_POSIX_SOURCES 1_common/platform_posix.cpp)
set(PRISMORA_WINDOWS_SOURCES 1_common/platform_windows.cpp)

# The platform backends (3_transport/platform_backends.h): a build holds
# exactly one HID backend and one bulk-USB backend.
set(PRISMORA_HID_HIDAPI_SOURCES 3_transport/hidapi_hid_backend.cpp)
set(PRISMORA_HID_WINDOWS_SOURCES 3_transport/win_hid_backend.cpp)
set(PRISMORA_HID_NULL_SOURCES 3_transport/null_hid_backend.cpp)
set(PRISMORA_USB_LIBUSB_SOURCES 3_transport/libusb_usb_backend.cpp)
set(PRISMORA_USB_WINUSB_SOURCES 3_transport/win_winusb_backend.cpp)
set(PRISMORA_USB_NULL_SOURCES 3_transport/null_usb_backend.cpp)

# Where the shared library starts: an ELF constructor or DllMain; either
# calls the load step of 8_api/library_load.h.
set(PRISMORA_LOAD_POSIX_SOURCES 8_api/library_load_posix.cpp)
set(PRISMORA_LOAD_WINDOWS_SOURCES 8_api/library_load_windows.cpp)

# prismora_source_paths(<var> <list>...): the files of the named lists as
# absolute paths.
function(prismora_source_paths out)
  set(paths)
  foreach(list ${ARGN})
    foreach(file ${${list}})
      list(APPEND paths ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/${file})
    endforeach()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# Stops the configuration when a source file of src/ is in none of the lists
# above: it would not be compiled.
function(prismora_check_source_lists)
  set(listed)
  foreach(list PRISMORA_CLOCK_SOURCES PRISMORA_PORTABLE_SOURCES
               PRISMORA_POSIX_SOURCES PRISMORA_WINDOWS_SOURCES
               PRISMORA_HID_HIDAPI_SOURCES PRISMORA_HID_WINDOWS_SOURCES PRISMORA_HID_NULL_SOURCES
               PRISMORA_USB_LIBUSB_SOURCES PRISMORA_USB_WINUSB_SOURCES PRISMORA_USB_NULL_SOURCES
               PRISMORA_LOAD_POSIX_SOURCES PRISMORA_LOAD_WINDOWS_SOURCES)
    list(APPEND listed ${${list}})
  endforeach()
  set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src)
  file(GLOB_RECURSE present CONFIGURE_DEPENDS RELATIVE ${src} ${src}/*.cpp)
  list(REMOVE_ITEM present ${listed})
  if(present)
    message(FATAL_ERROR "Source files in no list of cmake/PrismoraSources.cmake: ${present}")
  endif()
endfunction()
