/* Fills the TLS settings with their defaults and prints the policy. */
#include <corvus/tls.h>

#include <stdio.h>

int main(void) {
    corvus_tls_client_settings settings;
    corvus_tls_client_settings_init(&settings);
    printf("policy %d, alpn %s\n", settings.policy, settings.alpn ? settings.alpn : "off");
    return 0;
}
