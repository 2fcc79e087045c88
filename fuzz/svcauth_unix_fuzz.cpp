// UNIX credential bodies from anywhere, as the server checks them: _svcauth_unix (and
// _authenticate in front of it) accepts exactly the well-formed bodies, fills the
// decoded-credential area with what the body says, prints the length line exactly when
// the body is too short for its groups, allocates nothing, and reads nothing beyond the
// body. The filter path that serves streams without windows accepts the same bodies.
#include "lib/auth/auth_internal.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/wire_walks.h"

#include <cstring>

namespace corvus::fuzz {
namespace {

void check_area(const authunix_area &area, const UnixCredential &c) {
    const authunix_parms &parms = area.parms;
    FUZZ_CHECK(parms.machinename == area.machinename_buffer);
    FUZZ_CHECK(parms.gids == area.gids_buffer);
    FUZZ_CHECK(parms.stamp == c.stamp);
    FUZZ_CHECK(std::memcmp(area.machinename_buffer, c.name, c.name_length) == 0);
    FUZZ_CHECK(area.machinename_buffer[c.name_length] == '\0');
    FUZZ_CHECK(parms.uid == c.uid && parms.gid == c.gid);
    FUZZ_CHECK(parms.gid_count == c.group_count);
    FUZZ_CHECK(std::memcmp(area.gids_buffer, c.groups, c.group_count * sizeof(int16_t)) == 0);
}

// The filter path on a stream that lends no window, into an area of its own.
void check_filter_path(const ExactBytes &body, bool well_formed, const UnixCredential &c) {
    authunix_area area;
    std::memset(&area, 0xA5, sizeof area);
    xdr_stream s;
    test::windowless_xdrmem_create(&s, body.data(), body.size(), XDR_DIR_DECODE);
    auth_stat result = svcauth_unix_filtered(&s, &area);
    FUZZ_CHECK(result == (well_formed ? AUTH_OK : AUTH_BOGUS_CREDENTIAL));
    if (well_formed)
        check_area(area, c);
}

} // namespace

int fuzz_svcauth_unix(const uint8_t *data, size_t size) {
    ExactBytes body(data, size);
    UnixCredential expected;
    WireWalk walk(body.bytes(), body.size());
    const bool well_formed = walk_unix_credential(walk, expected, body.size()) && walk.accepted();
    const std::string text = input_text(body.bytes(), body.size());

    FakePlatform fake;
    rpc_msg msg{};
    msg.mtype = CALL;
    // A credential of length 0 comes out of the call filter without a body.
    msg.cbody.cred = {AUTH_UNIX, body.size() != 0 ? body.data() : nullptr, body.size()};
    char verifier_body[8] = {};
    svc_transport transport{};
    transport.verifier = {AUTH_SHORT, verifier_body, sizeof verifier_body};
    authunix_area area;
    std::memset(&area, 0x5A, sizeof area);
    svc_request request{};
    request.decoded_credential = &area;
    request.transport = &transport;

    auth_stat result = _authenticate(&request, &msg);
    FUZZ_CHECK_DETAIL(result == (well_formed ? AUTH_OK : AUTH_BOGUS_CREDENTIAL), text);
    FUZZ_CHECK_DETAIL(fake.stdout_text() == expected.length_line, text + "; " + fake.stdout_text());
    FUZZ_CHECK(request.credential.body == msg.cbody.cred.body);
    FUZZ_CHECK(request.credential.length == msg.cbody.cred.length);
    FUZZ_CHECK(transport.verifier.flavor == AUTH_NULL && transport.verifier.length == 0);
    FUZZ_CHECK(transport.verifier.body == verifier_body);
    if (well_formed)
        check_area(area, expected);

    // _svcauth_unix alone leaves the verifier as it is when it refuses the credential.
    transport.verifier = {AUTH_SHORT, verifier_body, sizeof verifier_body};
    result = _svcauth_unix(&request, &msg);
    FUZZ_CHECK_DETAIL(result == (well_formed ? AUTH_OK : AUTH_BOGUS_CREDENTIAL), text);
    FUZZ_CHECK(transport.verifier.flavor == (well_formed ? AUTH_NULL : AUTH_SHORT));

    check_filter_path(body, well_formed, expected);
    FUZZ_CHECK(fake.allocation_count() == 0);
    return 0;
}

} // namespace corvus::fuzz

CORVUS_FUZZ_TARGET(corvus::fuzz::fuzz_svcauth_unix)
