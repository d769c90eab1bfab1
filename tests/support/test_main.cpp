#include <gtest/gtest.h>

#include "access/crypto.h"

// The tests' process starts the way the worker's does.
int main(int argc, char** argv) {
  init_crypto_library();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
