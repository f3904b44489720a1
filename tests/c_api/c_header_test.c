/* The public header used from C99: compiles, links the shared library and
 * calls a few exports. */
#include "PrismoraSDK.h"
#include "PrismoraSim.h"

#include <stdio.h>
#include <stdlib.h>

static int failures = 0;

#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,      \
                    __LINE__, #cond);                                    \
            ++failures;                                                  \
        }                                                                \
    } while (0)

static void ignoreLog(const char* line) { (void)line; }

static int sinkLines = 0;
static void countLine(void* context, const char* line) {
    (void)line;
    ++*(int*)context;
}

int main(void) {
    int major = 0, minor = 0;
    SpecDeviceSettings settings = {0};
    SpecHLSampleParams params = {0};
    double values[4];
    int count = -1;
    int64_t timestamp = 0;
    int minTime = 0;

    CHECK(Spec_GetDLLVersion(&major, &minor) == SPEC_SUCCESS);
    CHECK(major == 2 && minor == 5);
    CHECK(Spec_Init() == SPEC_SUCCESS);
    CHECK(Spec_Log_SetFunc(ignoreLog) == NULL);
    CHECK(Spec_GetDeviceSettings(NULL, &settings) == SPEC_ERR_FAILED);
    CHECK(Spec_GetMinSampleTime(NULL, &minTime) == SPEC_ERR_FAILED && minTime == 10);
    CHECK(SpecHL_GetCalibratedSpectraFromStore(NULL, values, &count, &timestamp) == SPEC_SUCCESS);
    CHECK(count == 0);
    params.fWavelengthRangeMin = 400.0;
    params.fWavelengthRangeMax = 700.0;
    CHECK(SpecHL_SetRefSample(NULL, &params, false) != SPEC_SUCCESS);
    CHECK(Spec_StartBluetoothDiscovery() == SPEC_ERR_NOT_SUPPORTED);
    CHECK(Spec_StopBluetoothDiscovery() == SPEC_SUCCESS);
    CHECK(sizeof(SpecHLSampleParams) == 32);
    {
        SpecExtInstrument found[2];
        int fullScale = 0;
        int listed = -1;
        CHECK(SpecExt_SetLogSink(countLine, &sinkLines) == SPEC_SUCCESS);
        CHECK(SpecExt_ListInstruments(0, found, 2, &listed) == SPEC_SUCCESS);
        CHECK(SpecExt_SelectSerialNumber("") == SPEC_SUCCESS);
        CHECK(SpecExt_GetDetectorFullScale(NULL, &fullScale) == SPEC_ERR_FAILED);
        CHECK(SpecExt_SetLogSink(NULL, NULL) == SPEC_SUCCESS);
        CHECK(sinkLines > 0);
        CHECK(sizeof found[0].szSerialNumber == 64);
    }
    {
        SpecExtModel models[16];
        int known = -1;
        CHECK(SpecExt_GetModels(models, 16, &known) == SPEC_SUCCESS);
        CHECK(known > 0 && known <= 16);
        CHECK(models[0].nKind == SPEC_MODEL_KIND_HID && models[0].szModelName[0] != '\0');
        CHECK(models[known - 1].nKind == SPEC_MODEL_KIND_OCEAN);
    }
    {
        double values[4];
        SpecExtStoreRecord record;
        record.nSequence = -1;
        CHECK(SpecExt_ReadStoreRecord(NULL, values, 4, &record) == SPEC_SUCCESS);
        CHECK(record.nSequence == 0 && record.nCount == 0);
        CHECK(SpecExt_ReadStoreRecord(NULL, values, 4, NULL) == SPEC_ERR_INVALID_ARGUMENT);
        CHECK(SpecExt_WaitForStoreRecord(NULL, 0, 10) == SPEC_ERR_NOT_SUPPORTED);
        CHECK(sizeof record == 32);
    }
    free(settings.vLedWavelengths.pBegin);
    CHECK(Spec_Uninit() == SPEC_SUCCESS);
    if (failures == 0) printf("C interface: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
