// A small, strict reader for the SOAP answers of cameras (WS-Discovery matches, ONVIF media
// replies). It builds a tree of elements by local name (cameras disagree on namespace
// prefixes, never on local names), keeps text and attributes, and refuses what a SOAP answer
// never needs: document types and entities beyond the five predefined ones, so that a hostile
// answer cannot make it expand or fetch anything. Depth and size are bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantry::netcam {

struct XmlElement {
    std::string name; // local name, prefix removed
    std::string prefix;
    std::vector<std::pair<std::string, std::string>> attributes; // local names, values decoded
    std::string text;                                            // character data directly inside, entities decoded, trimmed
    std::vector<XmlElement> children;

    // The first child with this local name, nullptr when none.
    const XmlElement* child(std::string_view localName) const;
    // The first element with this local name anywhere below (depth first), nullptr when none.
    const XmlElement* find(std::string_view localName) const;
    // Every element with this local name below, in document order.
    std::vector<const XmlElement*> findAll(std::string_view localName) const;
    // Follows a path of child names ("Body/GetProfilesResponse"), nullptr when it breaks.
    const XmlElement* path(std::string_view slashSeparated) const;
    std::string attribute(std::string_view localName) const;
};

struct XmlLimits {
    size_t maxBytes = 1 << 20;
    int maxDepth = 64;
    size_t maxElements = 20000;
};

// The document's root element, or nullopt with a reason in *error.
std::optional<XmlElement> parseXml(std::string_view text, std::string* error = nullptr, const XmlLimits& limits = {});

// Text made safe for XML character data and attribute values.
std::string xmlEscape(std::string_view text);

} // namespace vantry::netcam
