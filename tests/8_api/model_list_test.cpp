// SpecExt_GetModels: the models a host learns from the library agree with
// what the library reports of each of them once it is attached, and the
// argument rules of the list exports.
#include "PrismoraSDK.h"
#include "PrismoraSim.h"
#include "support/log_capture.h"
#include "support/sim_scope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace prismora {
namespace {

std::vector<SpecExtModel> allModels() {
    int count = 0;
    EXPECT_EQ(SpecExt_GetModels(nullptr, 0, &count), SPEC_SUCCESS);
    std::vector<SpecExtModel> models(static_cast<size_t>(count));
    int again = 0;
    EXPECT_EQ(SpecExt_GetModels(models.data(), count, &again), SPEC_SUCCESS);
    EXPECT_EQ(again, count);
    return models;
}

TEST(ModelList, EveryModelAsTheLibraryReportsItWhenAttached) {
    const std::vector<SpecExtModel> models = allModels();
    ASSERT_EQ(models.size(), 13u) << "seven of the maker's models, six Ocean Optics models";
    std::set<std::pair<int, int>> ids;
    for (const SpecExtModel& m : models) {
        SCOPED_TRACE(m.szModelName);
        EXPECT_TRUE(ids.insert({m.nVendorId, m.nProductId}).second);
        EXPECT_EQ(m.nVendorId, m.nKind == SPEC_MODEL_KIND_HID ? 0x1C6B : 0x2457);
        EXPECT_GT(std::strlen(m.szModelName), 0u);

        test::SimScope sim;
        sim.attach(m.nVendorId, m.nProductId);
        void* device = test::discoverDevice(m.nKind == SPEC_MODEL_KIND_OCEAN ? 47056 : 0);
        ASSERT_NE(device, nullptr);
        unsigned short productId = 0;
        EXPECT_EQ(Spec_GetProductID(device, &productId), SPEC_SUCCESS);
        EXPECT_EQ(productId, m.nProductId);
        char name[SPEC_DEVICE_NAME_SIZE] = {};
        EXPECT_EQ(Spec_GetDeviceName(device, name), SPEC_SUCCESS);
        EXPECT_STREQ(name, m.szDisplayName);
        int fullScale = -1;
        EXPECT_EQ(SpecExt_GetDetectorFullScale(device, &fullScale), SPEC_SUCCESS);
        EXPECT_EQ(fullScale, m.nDetectorFullScale);
        EXPECT_EQ(Spec_TerminateDevice(device), SPEC_SUCCESS);
    }
}

TEST(ModelList, NamesByUsbIdAndByTheLibrary) {
    struct Case {
        int vendorId, productId;
        const char* model;
        const char* display;
    };
    const Case cases[] = {
        {0x1C6B, 9, "Prismora Plus", "Olvanth Prismora Plus"},
        {0x2457, 0x1012, "Ocean Optics HR4000", "Ocean Optics USB4000"},
        {0x2457, 0x101E, "Ocean Optics USB2000+", ""},
        {0x2457, 0x1024, "Ocean Optics USB325", "Olvanth Spectrometer"},
    };
    const std::vector<SpecExtModel> models = allModels();
    for (const Case& c : cases) {
        const SpecExtModel* found = nullptr;
        for (const SpecExtModel& m : models)
            if (m.nVendorId == c.vendorId && m.nProductId == c.productId) found = &m;
        ASSERT_NE(found, nullptr) << c.model;
        EXPECT_STREQ(found->szModelName, c.model);
        EXPECT_STREQ(found->szDisplayName, c.display);
    }
}

TEST(ModelList, ArgumentsCapacityAndNoLog) {
    int count = -1;
    SpecExtModel list[3];
    std::memset(list, 0x5A, sizeof list);
    test::LogCapture log;
    EXPECT_EQ(SpecExt_GetModels(list, 2, &count), SPEC_SUCCESS);
    EXPECT_EQ(count, 13) << "the number of models, beyond the capacity";
    EXPECT_EQ(list[0].nProductId, 6);
    EXPECT_EQ(list[1].nProductId, 9);
    EXPECT_EQ(list[2].nVendorId, 0x5A5A) << "nothing written past the capacity";

    count = -1;
    EXPECT_EQ(SpecExt_GetModels(list, 3, nullptr), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_GetModels(list, -1, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(SpecExt_GetModels(nullptr, 1, &count), SPEC_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(count, -1) << "untouched after a refusal";
    EXPECT_TRUE(log.lines().empty()) << "no log line";
}

}  // namespace
}  // namespace prismora
