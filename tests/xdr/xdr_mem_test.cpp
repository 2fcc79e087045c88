#include <corvus/corvus.h>

#include <gtest/gtest.h>

TEST(MemoryStream, TwoLongsFitEightBytes) {
    char buffer[8];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    int32_t a = 1, b = -2, c = 3;
    EXPECT_TRUE(s.ops->put_long(&s, &a));
    EXPECT_TRUE(s.ops->put_long(&s, &b));
    EXPECT_FALSE(s.ops->put_long(&s, &c));
    EXPECT_EQ(s.ops->get_position(&s), 8);
    ASSERT_TRUE(s.ops->set_position(&s, 0));
    int32_t x = 0, y = 0;
    EXPECT_TRUE(s.ops->get_long(&s, &x));
    EXPECT_TRUE(s.ops->get_long(&s, &y));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, -2);
}
