/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, either of bytes in memory or of a byte
 * range of a file read in pieces, and writes a digest as lowercase hex or as base64. The file
 * variant charges the optional TransferBudget after each piece, so hashing counts against the
 * copies' processor share.
 */
#include "station/offsite/content_hash.h"

#include "station/offsite/transfer_budget.h"

#include "platform/unique_fd.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace vantry::station::offsite {

namespace {

// Size of each pread in sha256OfFile, and so how often processor time is charged to the budget.
constexpr std::size_t kPieceBytes = 1024 * 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

} // namespace

std::string Sha256Digest::hex() const
{
    // Two digits per byte, high nibble first: 0xa5 gives "a5".
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string Sha256Digest::base64() const
{
    // A 32-byte digest encodes to 44 base64 characters and EVP_EncodeBlock adds a NUL after them,
    // so 48 bytes hold it; the length returned excludes the NUL.
    unsigned char out[48] = {};
    const int length = EVP_EncodeBlock(out, bytes.data(), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

Sha256Digest sha256Of(std::string_view data)
{
    Sha256Digest digest;
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.bytes.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// False when the file cannot be opened, the context fails, or the file ends before offset +
// length; length 0 gives the digest of no bytes.
bool sha256OfFile(const std::string& path, uint64_t offset, uint64_t length, Sha256Digest& digest, TransferBudget* budget)
{
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return false;
    const int fd = file.get();
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> piece(kPieceBytes);
    uint64_t done = 0;
    while (done < length) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), length - done));
        const ssize_t got = ::pread(fd, piece.data(), wanted, static_cast<off_t>(offset + done));
        // Zero means the file ended early, so a file that shrank is reported as unreadable rather
        // than hashed short.
        if (got <= 0)
            return false;
        EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
        done += static_cast<uint64_t>(got);
        if (budget)
            budget->chargeCpu();
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(context.get(), digest.bytes.data(), &size) == 1;
}

} // namespace vantry::station::offsite
