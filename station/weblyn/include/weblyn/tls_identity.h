// The certificate and key the web server proves itself with over HTTPS: one the user names,
// or one the station makes for itself (ECDSA P-256, signed by itself, its host names and
// addresses in the subject alternative names). A browser trusts the latter once its user has
// compared the SHA-256 fingerprint the station shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantry::weblyn {

struct TlsIdentity {
    std::string certificatePem; // the server's certificate first, then any chain
    std::string keyPem;
    std::string fingerprint;        // SHA-256 of the server certificate, "AB:CD:..."
    std::vector<std::string> names; // DNS names and addresses of its subject alternative names
    int64_t expires = 0;            // seconds since 1970
};

// Whether this build of the HTTP library can serve TLS at all.
bool tlsSupported();

// A new self-signed certificate for the DNS names and addresses (literals; others are left
// out), valid from an hour ago for `validDays`. Nothing with the reason when it cannot be made.
std::optional<TlsIdentity> makeSelfSignedIdentity(const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& addresses, int validDays, std::string* error);

// Reads a certificate (or chain) and a private key in PEM form and checks that the key is
// the certificate's. Nothing with the reason otherwise.
std::optional<TlsIdentity> readIdentity(const std::string& certificatePem, const std::string& keyPem, std::string* error);

} // namespace vantry::weblyn
