// One port mapping as the utility shows and sends it: seven texts.
#pragma once

#include "common/mapping_record.h"

#include <string>

namespace vantry::gateray {

struct MappingRow {
    std::string externalAddress; // the gateway's remote host filter; empty = any
    std::string externalPort;
    std::string internalPort;
    std::string protocol = "TCP"; // "TCP" or "UDP"
    std::string internalClient;
    std::string enabled = "Yes"; // "Yes" or "No"
    std::string description;

    bool operator==(const MappingRow&) const = default;
};

// A station's mapping record as a row: ports as decimal text, "TCP"/"UDP", "Yes"/"No".
MappingRow rowFromRecord(const common::MappingRecord& record);

} // namespace vantry::gateray
