// The main function of every test program: the library's load step, as the
// shared library runs it when it loads, then the tests.
#include "8_api/library_load.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    prismora::loadLibrary();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
