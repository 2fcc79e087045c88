// The client's TLS settings record and its defaults.
#include <corvus/tls.h>

extern "C" CORVUS_TLS_API void
corvus_tls_client_settings_init(corvus_tls_client_settings *settings) {
    *settings = corvus_tls_client_settings{};
    settings->policy = CORVUS_TLS_REQUIRED;
}
