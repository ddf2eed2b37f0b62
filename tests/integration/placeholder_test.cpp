/*
 * Registers one empty test, which passes because it asserts nothing.
 */
#include <gtest/gtest.h>
TEST(A,B){}
