/*
 * PrismoraSim.h - simulated instruments for running and testing without
 * hardware.  Exported from the same library as PrismoraSDK.h.
 *
 * With simulation enabled every transfer of the library goes to simulated
 * instruments instead of the system's USB devices.  Each simulated model
 * answers the real command protocol of its instrument (HID reports of the
 * maker's instruments, bulk pipes of the Ocean Optics instruments) and
 * produces counts from a physical model.  See docs/simulator.md.
 *
 * All functions return 0 (or an id / a character count where stated) on
 * success and a negative SPEC_ERR_ status of PrismoraSDK.h on failure.
 */
#ifndef PRISMORA_SIM_H
#define PRISMORA_SIM_H

#include "PrismoraSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Routes all transport through simulated instruments (1) or the platform
 *  (0).  Default 0, unless PRISMORA_SIMULATE is set when the library loads. */
SPEC_API int SpecSim_Enable(int enable);
/** Detaches all instruments, clears faults and traces, time scale 1.0. */
SPEC_API int SpecSim_Reset(void);
/** Plugs in an instrument; serial may be NULL for a default.  Returns an id
 *  >= 1, or SPEC_ERR_INVALID_ARGUMENT for an unknown model or serial. */
SPEC_API int SpecSim_Attach(unsigned short vendorId, unsigned short productId,
                            const char* serial);
/** Unplugs an instrument. */
SPEC_API int SpecSim_Detach(int id);
/** 1.0 real time, 0.01 a hundred times faster; accepted from 0.001 to 100,
 *  anything else gives -6.  While simulation is enabled it applies to
 *  simulated durations and to every pause, time-out and lock limit of the
 *  library; with simulation off the library runs in real time. */
SPEC_API int SpecSim_SetTimeScale(double scale);
/** "none", "unplug", "no-reply", "short-reply", "stall", "garbage",
 *  "serial-busy N", "leftovers". */
SPEC_API int SpecSim_SetFault(int id, const char* fault);
/** Gaussian absorption band in the light path; peakAbsorbance 0 removes it. */
SPEC_API int SpecSim_SetSample(int id, double centerNm, double fwhmNm, double peakAbsorbance);
/** Keys: "firmware", "serial", "wavelength-max", "coefficients", "hot-pixels",
 *  "trigger-period",
 *  "wavelength-table"; see docs/simulator.md. */
SPEC_API int SpecSim_SetProperty(int id, const char* key, const char* value);
/** Host-to-device traffic of one instrument, one line per transfer.  Returns
 *  the number of characters written (NUL-terminated) or -6 when the buffer
 *  is too small. */
SPEC_API int SpecSim_GetTrace(int id, char* buffer, int capacity);
SPEC_API int SpecSim_ClearTrace(int id);
/** Gives an Ocean Optics instrument one trigger: a spectrum request waiting
 *  in a trigger mode starts its scan now.  A trigger with no request
 *  waiting is lost.  -6 for an unknown id or a maker's instrument. */
SPEC_API int SpecSim_SendTrigger(int id);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PRISMORA_SIM_H */
