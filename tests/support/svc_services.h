// Pieces of service routines that server-side tests share.
#ifndef CORVUS_TESTS_SUPPORT_SVC_SERVICES_H
#define CORVUS_TESTS_SUPPORT_SVC_SERVICES_H

#include <corvus/corvus.h>

namespace corvus::test {

// Decodes one long argument and answers with it plus one; answers GARBAGE_ARGS when
// the argument does not decode. Releases the argument either way.
void answer_long_plus_one(svc_transport *transport);

// A dispatch routine: procedure 0 answers with nothing, every other procedure with its
// long argument plus one.
void serve_null_or_plus_one(svc_request *request, svc_transport *transport);

} // namespace corvus::test

#endif
