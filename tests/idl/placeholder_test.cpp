/*
 * Takes the address of xdr_point, so linking fails without its definition.
 */
#include "corpus.h"

#include <gtest/gtest.h>

TEST(IdlPlaceholder, Links) {
    EXPECT_NE(&xdr_point, nullptr);
}
