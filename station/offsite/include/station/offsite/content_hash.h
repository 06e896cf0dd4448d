// SHA-256 of what goes to the store, as the two forms S3 wants: hex for the signed payload hash
// (x-amz-content-sha256) and base64 for the store's own check (x-amz-checksum-sha256).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::station::offsite {

class TransferBudget;

struct Sha256Digest {
    std::array<uint8_t, 32> bytes {};
    std::string hex() const;
    std::string base64() const;
};

Sha256Digest sha256Of(std::string_view data);
// length bytes of a file from offset; false when the file cannot be read that far. The
// processor time goes through the budget (may be null), a piece at a time.
bool sha256OfFile(const std::string& path, uint64_t offset, uint64_t length, Sha256Digest& digest,
                  TransferBudget* budget = nullptr);

} // namespace vantry::station::offsite
