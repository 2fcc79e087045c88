/*
 * Checks the handle that authnone_create returns: one shared object whose credential and verifier
 * are both empty AUTH_NULL records. The tests reach its operations through the ops table and
 * marshal into a memory stream, whose bytes a helper turns into hexadecimal. Because the handle is
 * shared, a test must leave it as the others expect to find it.
 */
#include <corvus/corvus.h>

#include "tests/support/hex.h"

#include <gtest/gtest.h>

using corvus::test::to_hex_units;

namespace {

std::string marshal_to_hex(rpc_auth *auth, uint16_t *position) {
    char buffer[64] = {};
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_TRUE(auth->ops->marshal(auth, &s));
    *position = s.ops->get_position(&s);
    return to_hex_units(buffer, *position);
}

} // namespace

TEST(AuthNone, EveryCallReturnsTheSameHandle) {
    rpc_auth *first = authnone_create();
    rpc_auth *second = authnone_create();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->cred.flavor, AUTH_NULL);
    EXPECT_EQ(first->cred.length, 0);
    EXPECT_EQ(first->cred.body, nullptr);
    EXPECT_EQ(first->verf.flavor, AUTH_NULL);
    EXPECT_EQ(first->private_data, nullptr);
    EXPECT_EQ(first->key.words[0], 0u);
    EXPECT_EQ(first->key.words[1], 0u);
}

TEST(AuthNone, MarshalWritesTwoEmptyNullRecords) {
    rpc_auth *auth = authnone_create();
    uint16_t position = 0;
    // A record is a flavor unit and a zero length, 8 bytes, so credential and verifier take 16.
    EXPECT_EQ(marshal_to_hex(auth, &position), "00000000 00000000 00000000 00000000");
    EXPECT_EQ(position, 16);
}

TEST(AuthNone, MarshalFailsWhenTheStreamHasNoRoom) {
    rpc_auth *auth = authnone_create();
    // One byte short of the 16 needed. Three whole units would fit, yet the position must stay 0
    // after the failure.
    char buffer[15];
    xdr_stream s;
    xdrmem_create(&s, buffer, sizeof buffer, XDR_DIR_ENCODE);
    EXPECT_FALSE(auth->ops->marshal(auth, &s));
    EXPECT_EQ(s.ops->get_position(&s), 0);
}

TEST(AuthNone, ValidatesAnyVerifierAndNeverRefreshes) {
    rpc_auth *auth = authnone_create();
    char body[8] = {};
    for (int flavor : {0, 1, 2, 9}) { // AUTH_NULL, AUTH_UNIX, AUTH_SHORT, unknown
        opaque_auth verifier = {static_cast<auth_flavor>(flavor), body, sizeof body};
        EXPECT_TRUE(auth->ops->validate(auth, &verifier)) << flavor;
    }
    EXPECT_FALSE(auth->ops->refresh(auth));
}

TEST(AuthNone, DestroyLeavesTheHandleUsable) {
    rpc_auth *auth = authnone_create();
    auth->ops->next_verifier(auth);
    // Destroy must not end the shared handle's life: the next create returns the same pointer and
    // it still marshals.
    auth->ops->destroy(auth);
    EXPECT_EQ(authnone_create(), auth);
    uint16_t position = 0;
    EXPECT_EQ(marshal_to_hex(auth, &position), "00000000 00000000 00000000 00000000");
}
