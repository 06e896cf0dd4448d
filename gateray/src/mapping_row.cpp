/*
 * Converts a station's mapping record into the row the utility shows and sends.
 */
#include "gateray/mapping_row.h"

namespace vantry::gateray {

MappingRow rowFromRecord(const common::MappingRecord& record)
{
    MappingRow row;
    row.externalPort = std::to_string(record.externalPort);
    row.internalPort = std::to_string(record.internalPort);
    // Protocol 0 becomes TCP and every other value UDP; externalAddress stays empty, so the row
    // matches any remote host.
    row.protocol = record.protocol == 0 ? "TCP" : "UDP";
    row.internalClient = record.internalClient;
    row.enabled = record.enabled != 0 ? "Yes" : "No";
    row.description = record.description;
    return row;
}

} // namespace vantry::gateray
