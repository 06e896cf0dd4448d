/*
 * Makes and reads the TLS identity that the HTTPS listener serves: a PEM certificate, its PEM
 * private key, and a description of the certificate. makeSelfSignedIdentity generates an ECDSA
 * P-256 key, builds a self-signed version-3 server certificate for the given DNS names and IP
 * addresses, and exports both halves as PEM. readIdentity takes a certificate and key supplied as
 * text and checks that the key is the private half of the first certificate. Both fill the
 * fingerprint, names and expiry through describe. GnuTLS handles are held by unique_ptr deleters
 * and GnuTLS-allocated buffers by Datum, so every early return frees what was made so far, and
 * failures report their reason through fail.
 */
#include "weblyn/tls_identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <sys/random.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>

namespace vantry::weblyn {

namespace {

// Lets unique_ptr release a GnuTLS certificate with GnuTLS's own deinit call instead of delete;
// KeyDeleter below does the same for private keys, and the two aliases pair each handle with its
// deleter.
struct CertificateDeleter {
    void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using Certificate = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;
using PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// A datum that GnuTLS allocated.
struct Datum {
    // Stays null and empty until an export call fills it; the destructor then hands whatever it
    // holds back to gnutls_free.
    gnutls_datum_t value { nullptr, 0 };
    ~Datum() { gnutls_free(value.data); }
    // Copies exactly size bytes, so the exported PEM need not end in a NUL and no byte of it is
    // lost.
    std::string text() const { return std::string(reinterpret_cast<const char*>(value.data), value.size); }
};

// Always returns false. A code of 0 means no GnuTLS error, and the message is just `what`;
// otherwise a colon and GnuTLS's text for the code follow it. A null error pointer drops the
// message.
bool fail(std::string* error, const std::string& what, int code)
{
    if (error)
        *error = what + (code != 0 ? std::string(": ") + gnutls_strerror(code) : std::string());
    return false;
}

// Upper-case hex pairs joined by colons, the usual spelling of a fingerprint: the bytes 0x0A, 0xFF
// give "0A:FF", and a size of 0 gives an empty string.
std::string colonHex(const unsigned char* bytes, size_t size)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i > 0)
            out += ':';
        // High nibble first, then the low one: 0x3C gives '3' and then 'C'.
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Fingerprint, names and end of validity of a certificate.
void describe(gnutls_x509_crt_t crt, TlsIdentity& identity)
{
    // A SHA-256 digest is 32 bytes, so the buffer fits it. size goes in as the capacity and comes
    // back as the length written. If the call fails, the fingerprint keeps whatever value it had.
    std::array<unsigned char, 32> digest {};
    size_t size = digest.size();
    if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest.data(), &size) == 0)
        identity.fingerprint = colonHex(digest.data(), size);
    identity.expires = static_cast<int64_t>(gnutls_x509_crt_get_expiration_time(crt));
    // Cleared first, so that describing a second certificate into the same identity does not mix
    // the names of both.
    identity.names.clear();
    // Subject alternative names are walked by index until GnuTLS reports that no entry is left.
    // Any other negative result also ends the walk. Entry types other than DNS names and IP
    // addresses are passed over.
    for (unsigned index = 0;; ++index) {
        std::array<char, 512> name {};
        // Reset on every round, because the call overwrites length with the size of the entry it
        // read.
        size_t length = name.size();
        unsigned critical = 0;
        const int type = gnutls_x509_crt_get_subject_alt_name(crt, index, name.data(), &length, &critical);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        if (type == GNUTLS_SAN_DNSNAME) {
            identity.names.emplace_back(name.data(), length);
        } else if (type == GNUTLS_SAN_IPADDRESS) {
            char text[INET6_ADDRSTRLEN] = {};
            // An IP entry holds the raw address: 4 bytes for IPv4 and 16 for IPv6. Any other
            // length leaves text empty, and the entry is then dropped.
            if (length == 4)
                ::inet_ntop(AF_INET, name.data(), text, sizeof text);
            else if (length == 16)
                ::inet_ntop(AF_INET6, name.data(), text, sizeof text);
            if (text[0] != '\0')
                identity.names.emplace_back(text);
        } else if (type < 0) {
            break;
        }
    }
}

} // namespace

// Asks the linked libmicrohttpd whether it was built with TLS; enabling HTTPS is refused when it
// was not.
bool tlsSupported()
{
    return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES;
}

// The key is made first and the certificate is built around it. The certificate is valid from an
// hour ago until validDays after now. Each failure returns nullopt with its reason in error, and
// the unique_ptrs free whatever had been made by then.
std::optional<TlsIdentity> makeSelfSignedIdentity(const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& addresses, int validDays, std::string* error)
{
    gnutls_x509_privkey_t rawKey = nullptr;
    int code = gnutls_x509_privkey_init(&rawKey);
    if (code < 0) {
        fail(error, "cannot make a key", code);
        return std::nullopt;
    }
    PrivateKey key(rawKey);
    // GNUTLS_CURVE_TO_BITS packs the chosen curve into the bits argument, which is how GnuTLS is
    // told to use P-256.
    code = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (code < 0) {
        fail(error, "cannot make an ECDSA P-256 key", code);
        return std::nullopt;
    }
    gnutls_x509_crt_t rawCrt = nullptr;
    code = gnutls_x509_crt_init(&rawCrt);
    if (code < 0) {
        fail(error, "cannot make a certificate", code);
        return std::nullopt;
    }
    Certificate crt(rawCrt);

    // A 16-byte random serial number from the kernel. A short read counts as a failure, so the
    // serial never keeps zero bytes that were not filled.
    std::array<unsigned char, 16> serial {};
    if (::getrandom(serial.data(), serial.size(), 0) != static_cast<ssize_t>(serial.size())) {
        fail(error, "no random serial number", 0);
        return std::nullopt;
    }
    serial[0] &= 0x7F; // a positive number
    serial[0] |= 0x01; // and never a shorter encoding
    const time_t now = std::time(nullptr);
    // The common name is the first DNS name, else the first address, else a fixed name: dnsNames
    // {"cam.local"} gives "cam.local".
    const std::string commonName = !dnsNames.empty() ? dnsNames.front() : (!addresses.empty() ? addresses.front() : "Vantry");

    // From here on, each setter runs only while code is not negative. The first failure therefore
    // skips every later step and is reported once, below. Version 3 is needed for the extensions
    // that are set afterwards.
    code = gnutls_x509_crt_set_version(crt.get(), 3);
    if (code >= 0)
        code = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
    // An hour back, so that a client whose clock is a little behind still accepts it.
    if (code >= 0)
        code = gnutls_x509_crt_set_activation_time(crt.get(), now - 3600);
    if (code >= 0)
        code = gnutls_x509_crt_set_expiration_time(crt.get(), now + static_cast<time_t>(validDays) * 86400);
    if (code >= 0)
        code = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_ORGANIZATION_NAME, 0, "Vantry", 6);
    if (code >= 0)
        code = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(),
                                             static_cast<unsigned>(commonName.size()));
    if (code >= 0)
        code = gnutls_x509_crt_set_key(crt.get(), key.get());
    // Empty DNS names are skipped, and once code is negative all the remaining names are skipped
    // too.
    for (const std::string& name : dnsNames) {
        if (code < 0 || name.empty())
            continue;
        code = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                    static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    for (const std::string& address : addresses) {
        if (code < 0)
            break;
        unsigned char raw[16] = {};
        unsigned size = 0;
        // Each address is tried as IPv4 and then as IPv6. A text that is neither, such as
        // "cam.local", is left out without failing the certificate.
        if (::inet_pton(AF_INET, address.c_str(), raw) == 1)
            size = 4;
        else if (::inet_pton(AF_INET6, address.c_str(), raw) == 1)
            size = 16;
        if (size != 0)
            code = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, raw, size, GNUTLS_FSAN_APPEND);
    }
    // A server certificate, never one that could sign others: trusting it trusts this
    // station and nothing else.
    if (code >= 0)
        code = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1);
    // Only digital signature is set, which is the use an ECDSA server key has in a TLS handshake.
    if (code >= 0)
        code = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (code >= 0)
        code = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (code >= 0) {
        // The subject key id is derived from the public key that set_key placed on the
        // certificate; 64 bytes is room enough for the id.
        std::array<unsigned char, 64> keyId {};
        size_t keyIdSize = keyId.size();
        code = gnutls_x509_crt_get_key_id(crt.get(), 0, keyId.data(), &keyIdSize);
        if (code >= 0)
            code = gnutls_x509_crt_set_subject_key_id(crt.get(), keyId.data(), keyIdSize);
    }
    // The certificate is signed with its own key and names itself as issuer, which makes it
    // self-signed. This must come after every field is set, because the signature covers them all.
    if (code >= 0)
        code = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
    if (code < 0) {
        fail(error, "cannot make the certificate", code);
        return std::nullopt;
    }
    // Both outputs are allocated by GnuTLS, and Datum frees them on every return path.
    Datum certificate;
    Datum privateKey;
    code = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &certificate.value);
    if (code >= 0)
        code = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &privateKey.value);
    if (code < 0) {
        fail(error, "cannot write the certificate", code);
        return std::nullopt;
    }
    TlsIdentity identity;
    identity.certificatePem = certificate.text();
    identity.keyPem = privateKey.text();
    // Described from the certificate object that is already in memory, rather than by reading the
    // PEM text again.
    describe(crt.get(), identity);
    return identity;
}

// Returns an identity that keeps the two texts unchanged. Only the first certificate in the PEM is
// checked and described; any chain after it is imported and then freed. A key protected by a
// passphrase is refused.
std::optional<TlsIdentity> readIdentity(const std::string& certificatePem, const std::string& keyPem, std::string* error)
{
    if (certificatePem.empty() || keyPem.empty()) {
        fail(error, certificatePem.empty() ? "the certificate file is empty" : "the key file is empty", 0);
        return std::nullopt;
    }
    // The datum type has a non-const pointer, and the casts let the string's bytes be passed
    // without copying them.
    const gnutls_datum_t certificateData { reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
                                           static_cast<unsigned>(certificatePem.size()) };
    gnutls_x509_crt_t* list = nullptr;
    unsigned count = 0;
    // Imports every certificate in the text. A count of 0, meaning no certificate block was found,
    // is treated like a read error; code may then be 0, so no GnuTLS text is added to the message.
    int code = gnutls_x509_crt_list_import2(&list, &count, &certificateData, GNUTLS_X509_FMT_PEM, 0);
    if (code < 0 || count == 0) {
        fail(error, "the certificate cannot be read", code);
        return std::nullopt;
    }
    // The first certificate is taken as the server's own. list_import2 allocates both the array
    // and every entry for the caller, so the other entries and the array itself are freed right
    // away.
    Certificate leaf(list[0]);
    for (unsigned i = 1; i < count; ++i)
        gnutls_x509_crt_deinit(list[i]);
    gnutls_free(list);

    gnutls_x509_privkey_t rawKey = nullptr;
    code = gnutls_x509_privkey_init(&rawKey);
    if (code < 0) {
        fail(error, "cannot read the key", code);
        return std::nullopt;
    }
    PrivateKey key(rawKey);
    const gnutls_datum_t keyData { reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                                   static_cast<unsigned>(keyPem.size()) };
    // Imported with no password, so an encrypted key fails at this point.
    code = gnutls_x509_privkey_import2(key.get(), &keyData, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN);
    if (code < 0) {
        fail(error, "the key cannot be read (a key protected by a passphrase is not supported)", code);
        return std::nullopt;
    }
    // The certificate names a public key; the key must be its private half.
    std::array<unsigned char, 64> certificateKeyId {};
    std::array<unsigned char, 64> keyId {};
    size_t certificateKeyIdSize = certificateKeyId.size();
    size_t keyIdSize = keyId.size();
    // The SHA-256 key ids of the two halves are compared. A failure to compute either id, ids of
    // different sizes, and ids with different bytes all end in the same refusal.
    if (gnutls_x509_crt_get_key_id(leaf.get(), GNUTLS_KEYID_USE_SHA256, certificateKeyId.data(), &certificateKeyIdSize) < 0
        || gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA256, keyId.data(), &keyIdSize) < 0
        || certificateKeyIdSize != keyIdSize || std::memcmp(certificateKeyId.data(), keyId.data(), keyIdSize) != 0) {
        fail(error, "the key does not belong to the certificate", 0);
        return std::nullopt;
    }
    TlsIdentity identity;
    identity.certificatePem = certificatePem;
    identity.keyPem = keyPem;
    describe(leaf.get(), identity);
    return identity;
}

} // namespace vantry::weblyn
